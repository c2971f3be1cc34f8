#pragma once

#include "platform/Clock.h"
#include "sources/ChannelProvider.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace kestrovel {

// Test mode's notifications channel. The live reader's source and
// developer-tool filters apply, so the fixture set shows what they drop.
class FixtureNotificationsProvider final : public ChannelProvider {
public:
    explicit FixtureNotificationsProvider(std::shared_ptr<Clock> clock = SystemClock::shared())
        : m_clock(std::move(clock)) {}

    std::string channelId() const override { return "notifications"; }
    std::string displayName() const override { return "Notifications"; }
    std::vector<ChannelMetadataItem> listSince(double since) override;

    // Application name to bundle identifier.
    static const std::unordered_map<std::string, std::string>& appBundleIds();

private:
    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrovel

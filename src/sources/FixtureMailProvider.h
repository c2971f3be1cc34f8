#pragma once

#include "platform/Clock.h"
#include "sources/ChannelProvider.h"

#include <memory>

namespace kestrovel {

// Test mode's mail channel: the fixture mails, dated relative to the call.
class FixtureMailProvider final : public ChannelBodyProviding {
public:
    explicit FixtureMailProvider(std::shared_ptr<Clock> clock = SystemClock::shared()) : m_clock(std::move(clock)) {}

    std::string channelId() const override { return "apple_mail"; }
    std::string displayName() const override { return "Apple Mail"; }
    // Every fixture mail, whatever the watermark.
    std::vector<ChannelMetadataItem> listSince(double since) override;
    std::optional<std::string> fetchBody(const std::string& itemId) override;

private:
    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrovel

#pragma once

#include "platform/Clock.h"
#include "sources/ChannelProvider.h"

#include <memory>

namespace kestrovel {

// Test mode's iMessage channel: the fixture messages, dated relative to the call.
class FixtureIMessageProvider final : public ChannelBodyProviding {
public:
    explicit FixtureIMessageProvider(std::shared_ptr<Clock> clock = SystemClock::shared())
        : m_clock(std::move(clock)) {}

    std::string channelId() const override { return "imessage"; }
    std::string displayName() const override { return "iMessage"; }
    // Every fixture message, whatever the watermark.
    std::vector<ChannelMetadataItem> listSince(double since) override;
    std::optional<std::string> fetchBody(const std::string& itemId) override;

    // The first non-empty line of `body`, or the whole body when it has none.
    static std::string firstLine(const std::string& body);

private:
    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrovel

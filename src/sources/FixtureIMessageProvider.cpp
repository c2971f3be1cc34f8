/*
 * Serves fixture iMessages as channel metadata and bodies, with timestamps offset from the
 * injected clock's current time.
 */
#include "sources/FixtureIMessageProvider.h"

#include "sources/FixtureSet.h"

namespace kestrovel {

std::string FixtureIMessageProvider::firstLine(const std::string& body) {
    std::size_t start = 0;
    // Leading empty lines are skipped. For example, "\n\nHi\nthere" gives "Hi". A CR before an LF
    // stays in the result.
    while (start < body.size()) {
        std::size_t lf = body.find('\n', start);
        if (lf == std::string::npos) lf = body.size();
        if (lf > start) return body.substr(start, lf - start);
        start = lf + 1;
    }
    // An empty body, or one of only line breaks, is returned unchanged.
    return body;
}

std::vector<ChannelMetadataItem> FixtureIMessageProvider::listSince(double) {
    // The since argument is ignored: every fixture message is listed on every call.
    const double now = m_clock->now();
    std::vector<ChannelMetadataItem> items;
    for (const auto& message : FixtureSet::iMessageItems()) {
        ChannelMetadataItem item;
        item.id = message.id;
        item.channel = channelId();
        item.sender = message.sender;
        item.subjectOrFirstLine = firstLine(message.body);
        item.ts = now + message.tsOffset;
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::string> FixtureIMessageProvider::fetchBody(const std::string& itemId) {
    for (const auto& message : FixtureSet::iMessageItems())
        if (message.id == itemId) return message.body;
    return std::nullopt;
}

} // namespace kestrovel

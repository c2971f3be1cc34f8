/*
 * Serves the fixture mails as a mail channel. Listing stamps each record with the clock's time at
 * the call plus the record's offset, and fetchBody scans the same list for a matching id.
 */
#include "sources/FixtureMailProvider.h"

#include "sources/FixtureSet.h"

namespace kestrovel {

std::vector<ChannelMetadataItem> FixtureMailProvider::listSince(double) {
    const double now = m_clock->now();
    std::vector<ChannelMetadataItem> items;
    for (const auto& mail : FixtureSet::mailItems()) {
        ChannelMetadataItem item;
        item.id = mail.id;
        item.channel = channelId();
        item.sender = mail.sender;
        item.subjectOrFirstLine = mail.subject;
        item.ts = now + mail.tsOffset;
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::string> FixtureMailProvider::fetchBody(const std::string& itemId) {
    for (const auto& mail : FixtureSet::mailItems())
        if (mail.id == itemId) return mail.body;
    // An unknown id gets no body.
    return std::nullopt;
}

} // namespace kestrovel

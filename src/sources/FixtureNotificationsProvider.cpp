/*
 * Lists the fixture notifications as a notifications channel, filtered the same way the live
 * reader filters. Each app name is mapped to a bundle id, and any notification whose id is on the
 * live dedupe or developer-tool list is left out. Timestamps are the clock's time at the call plus
 * each record's offset.
 */
#include "sources/FixtureNotificationsProvider.h"

#include "foundation/Text.h"
#include "sources/FixtureSet.h"
#include "sources/NotificationsProvider.h"

namespace kestrovel {

const std::unordered_map<std::string, std::string>& FixtureNotificationsProvider::appBundleIds() {
    static const std::unordered_map<std::string, std::string> table{
        {"iTerm", "com.googlecode.iterm2"}, {"Calendar", "com.apple.iCal"},      {"Reminders", "com.apple.Reminders"},
        {"Mail", "com.apple.mail"},         {"Messages", "com.apple.MobileSMS"},
    };
    return table;
}

std::vector<ChannelMetadataItem> FixtureNotificationsProvider::listSince(double) {
    const double now = m_clock->now();
    const auto& dedupe = NotificationsProvider::defaultDedupeBundleIds();
    const auto& devTools = NotificationsProvider::defaultDevToolBundleIds();
    std::vector<ChannelMetadataItem> items;
    for (const auto& notification : FixtureSet::notificationItems()) {
        auto known = appBundleIds().find(notification.app);
        const std::string bundleId =
            known != appBundleIds().end() ? known->second : "test.fixture." + text::lowercased(notification.app);
        const std::string lowered = text::lowercased(bundleId);
        // Both lists are checked with the lowercased id, so "com.apple.iCal" is looked up as
        // "com.apple.ical".
        if (dedupe.count(lowered) || devTools.count(lowered)) continue;
        ChannelMetadataItem item;
        item.id = notification.id;
        item.channel = channelId();
        item.sender = notification.app;
        // An empty title falls back to the snippet.
        item.subjectOrFirstLine = notification.title.empty() ? notification.snippet : notification.title;
        item.snippet = notification.snippet;
        item.ts = now + notification.tsOffset;
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace kestrovel

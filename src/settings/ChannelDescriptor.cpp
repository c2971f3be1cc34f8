/*
 * Builds the fixed channel catalogue once as a function-local static and derives the free list and
 * display-name lookup from it. Order matters: the local rows come first and freeChannels keeps
 * catalogue order, while channelDisplayName returns the first row whose id matches.
 */
#include "settings/ChannelDescriptor.h"

namespace kestrovel {

namespace {

ChannelDescriptor row(const char* id, const char* name, ChannelTier tier, const char* description) {
    // Display and short name are the same text, and no row carries an icon.
    return ChannelDescriptor{id, name, name, tier, std::nullopt, description};
}

} // namespace

const std::vector<ChannelDescriptor>& ChannelDescriptor::allChannels() {
    using enum ChannelTier;
    static const std::vector<ChannelDescriptor> rows{
        row("apple_mail", "Mail", local, "Reads new mail across every account in Mail.app via Envelope Index."),
        row("imessage", "iMessage", local, "Reads new iMessage and SMS messages from chat.db."),
        row("calendar", "Calendar", local,
            "Uses events in the next 24 hours as context when deciding what needs your attention. Kestrovel never "
            "creates or edits calendar events."),
        row("notifications", "Notifications", local, "Reads recent notifications from any app on your Mac."),
        row("asana", "Asana", hosted, "Reads new task assignments, mentions, and comments."),
        row("github", "GitHub", hosted, "Reads PR review requests, mentions, and assigned issues."),
        row("jira", "Jira", hosted, "Reads new issue assignments and mentions."),
        row("linear", "Linear", hosted, "Reads new issue assignments, mentions, and comments."),
        row("monday", "Monday", hosted, "Reads new item assignments and mentions on your boards."),
        row("notion", "Notion", hosted, "Reads page mentions and comments."),
        row("outlook", "Outlook", hosted, "Reads new mail from your Microsoft 365 account."),
        row("rss", "RSS", hosted, "Reads new entries from feeds you add."),
        row("slack", "Slack", hosted, "Reads new DMs and channel @-mentions."),
        row("telegram", "Telegram", hosted, "Reads new direct messages and group mentions."),
    };
    return rows;
}

std::vector<ChannelDescriptor> ChannelDescriptor::freeChannels() {
    std::vector<ChannelDescriptor> out;
    // Filters on tier alone, so the four local rows come back in the order written above.
    for (const auto& c : allChannels())
        if (c.tier == ChannelTier::local) out.push_back(c);
    return out;
}

std::string channelDisplayName(std::string_view id) {
    // A linear search over the catalogue. For example, "rss" yields "RSS", while an id no row has,
    // such as "fax", comes back unchanged.
    for (const auto& c : ChannelDescriptor::allChannels())
        if (c.id == id) return c.displayName;
    return std::string(id);
}

} // namespace kestrovel

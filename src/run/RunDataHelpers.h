#pragma once

// Stateless helpers of the heartbeat run: the order in which items and flags
// are handled, filters of read results and flags, the deterministic calendar
// lines, and the shaping of texts handed to the models and the brief. No I/O,
// no locks. Every sort is stable.

#include "run/RunRecords.h"
#include "server/HeartbeatApiRecords.h"
#include "sources/CalendarEvent.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovel::rundata {

// "imessage" 0, "apple_mail" 1, "notifications" 2; any other channel 99.
int channelSortPriority(std::string_view channel);

std::vector<ChannelMetadataItem> sortItemsNewestFirst(std::vector<ChannelMetadataItem> items);
// (position in the input, flag) in brief order: by channel priority, then position.
std::vector<std::pair<std::size_t, PendingFlag>> sortPendingFlags(const std::vector<PendingFlag>& flags);
std::vector<std::pair<std::size_t, ModelFlag>> sortModelFlags(const std::vector<ModelFlag>& flags);
std::vector<std::string> sortLongestFirst(std::vector<std::string> texts);

std::vector<ProviderResult> successfulResults(const std::vector<ProviderResult>& results);
std::vector<ProviderResult> failedResults(const std::vector<ProviderResult>& results);
std::vector<PendingFlag> pendingFlags(const std::vector<PendingFlag>& flags, const std::set<std::string>& ids);

// One "calendar" line for each event starting within (-300 s, 1800 s] of `now`.
std::vector<MessagesSender::ComposeBlurb> deterministicBlurbs(const std::vector<CalendarEvent>& events, double now);
// "From: <sender>\nSubject: <subject>", or the subject line alone; nothing for
// an empty subject or "(no subject)".
std::optional<std::string> mailItemText(const ChannelMetadataItem& item);

struct ClippedText {
    std::string text;
    bool truncated = false;
    bool operator==(const ClippedText&) const = default;
};
// Trimmed, at most 50 words, then at most 800 characters.
ClippedText clippedBodyText(std::string_view text);
std::string dedupKey(std::string_view blurb);
// The trimmed subject cut to 120 characters, else the sender, else the channel.
std::string clippedBlurb(const ChannelMetadataItem& item);

// Conversions used by the later stages.
std::vector<HeartbeatRankItem> rankItems(const std::vector<PendingFlag>& flags);
std::vector<MessagesSender::ComposeBlurb> composeBlurbs(const std::vector<PendingFlag>& flags);
std::vector<PendingFlag> flagsInPairOrder(const std::vector<std::pair<std::size_t, PendingFlag>>& pairs);

// A sort item rebuilt around a fuller body for a second look: the item's own
// fields, the new body marked whole, and the mail headers of fresh details
// where they have them, else the ones sent the first time.
HeartbeatSortItem rebuiltSortItem(const ChannelMetadataItem& item, const HeartbeatSortItem& sent, std::string body,
                                  const std::optional<ChannelBodyDetails>& details);

// A lookup by key; the first entry of a key wins.
template <class Value, class KeyOf>
std::map<std::string, Value> tableByKey(const std::vector<Value>& values, KeyOf keyOf) {
    std::map<std::string, Value> table;
    for (const auto& v : values)
        table.emplace(keyOf(v), v);
    return table;
}

} // namespace kestrovel::rundata

/*
 * Pure helpers for the heartbeat run that order, filter and reshape items, flags and texts. Both
 * flag orders use briefOrder, a stable sort by channel priority that carries each flag's input
 * position. dedupKey normalizes blurbs so that equal wording compares equal. Word splitting works
 * on UTF-32 code points and length limits use text::characterCount, with results converted back to
 * UTF-8. deterministicBlurbs builds calendar lines without any model, and rebuiltSortItem prepares
 * an item for a second model look.
 */
#include "run/RunDataHelpers.h"

#include "foundation/DateKit.h"
#include "foundation/Text.h"

#include <algorithm>
#include <cmath>

namespace kestrovel::rundata {

namespace {

// Words of a text: runs of characters that are not white space or line breaks.
std::vector<std::u32string> words(std::u32string_view text) {
    // Each whitespace or newline character ends the current word, and runs of separators yield no
    // empty words, so "a  b\n" gives [a, b].
    std::vector<std::u32string> out;
    std::u32string current;
    for (const char32_t c : text) {
        if (text::isWhitespaceOrNewline(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last word has no separator after it, so it is flushed here.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Joins at most count pieces with single spaces. A count larger than the vector just joins every
// piece.
std::u32string joined(const std::vector<std::u32string>& pieces, std::size_t count) {
    std::u32string out;
    for (std::size_t i = 0; i < count && i < pieces.size(); ++i) {
        if (i) out.push_back(U' ');
        out += pieces[i];
    }
    return out;
}

// Pairs each flag with its input index before sorting, and the index breaks ties. Flags on
// notifications, imessage, notifications come out as (1, imessage), (0, notifications), (2,
// notifications).
template <class Flag> std::vector<std::pair<std::size_t, Flag>> briefOrder(const std::vector<Flag>& flags) {
    std::vector<std::pair<std::size_t, Flag>> pairs;
    pairs.reserve(flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i)
        pairs.emplace_back(i, flags[i]);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        const int ra = channelSortPriority(a.second.item.channel);
        const int rb = channelSortPriority(b.second.item.channel);
        if (ra != rb) return ra < rb;
        return a.first < b.first;
    });
    return pairs;
}

// ISO 8601 with fractional seconds, else without them.
std::optional<double> parseEventStart(const std::string& iso) {
    // The form with fractional seconds is tried first.
    if (auto t = date::parseISO8601(iso)) return t;
    // The whole-second form has its zone designator right after the seconds.
    if (iso.size() >= 20 && iso[10] == 'T' && (iso[19] == 'Z' || iso[19] == '+' || iso[19] == '-')) {
        // In the whole-second form the zone designator sits at index 19, so .000 is inserted there
        // and the same parser reads the result.
        std::string withFraction = iso.substr(0, 19) + ".000" + iso.substr(19);
        return date::parseISO8601(withFraction);
    }
    return std::nullopt;
}

} // namespace

// Lower numbers come first. Channels missing from the table get 99, so they sort after every
// listed one.
int channelSortPriority(std::string_view channel) {
    static const std::map<std::string, int, std::less<>> table{
        {"imessage", 0}, {"apple_mail", 1}, {"notifications", 2}};
    const auto it = table.find(channel);
    return it == table.end() ? 99 : it->second;
}

std::vector<ChannelMetadataItem> sortItemsNewestFirst(std::vector<ChannelMetadataItem> items) {
    // Newest timestamp first; items with equal timestamps keep their input order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
    return items;
}

std::vector<std::pair<std::size_t, PendingFlag>> sortPendingFlags(const std::vector<PendingFlag>& flags) {
    return briefOrder(flags);
}

std::vector<std::pair<std::size_t, ModelFlag>> sortModelFlags(const std::vector<ModelFlag>& flags) {
    return briefOrder(flags);
}

std::vector<std::string> sortLongestFirst(std::vector<std::string> texts) {
    std::vector<std::pair<std::size_t, std::string>> counted;
    counted.reserve(texts.size());
    for (auto& t : texts)
        counted.emplace_back(text::characterCount(t), std::move(t));
    // Longest first by character count, with equal lengths in input order. Each count is taken
    // before its string is moved.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    out.reserve(counted.size());
    for (auto& c : counted)
        out.push_back(std::move(c.second));
    return out;
}

std::vector<ProviderResult> successfulResults(const std::vector<ProviderResult>& results) {
    std::vector<ProviderResult> out;
    for (const auto& r : results)
        if (r.success) out.push_back(r);
    return out;
}

std::vector<ProviderResult> failedResults(const std::vector<ProviderResult>& results) {
    std::vector<ProviderResult> out;
    for (const auto& r : results)
        if (!r.success) out.push_back(r);
    return out;
}

// Keeps, in input order, the flags whose id is in ids. Flags that share an id each pass.
std::vector<PendingFlag> pendingFlags(const std::vector<PendingFlag>& flags, const std::set<std::string>& ids) {
    std::vector<PendingFlag> out;
    for (const auto& f : flags)
        if (ids.count(f.id)) out.push_back(f);
    return out;
}

std::vector<MessagesSender::ComposeBlurb> deterministicBlurbs(const std::vector<CalendarEvent>& events, double now) {
    std::vector<MessagesSender::ComposeBlurb> out;
    for (const auto& event : events) {
        const auto start = parseEventStart(event.startISO);
        if (!start) continue;
        const double d = *start - now;
        // Keeps events that started less than 5 minutes ago up to those starting 30 minutes ahead;
        // events with an unparsable start were already skipped.
        if (!(d > -300 && d <= 1800)) continue;
        MessagesSender::ComposeBlurb line;
        line.channel = "calendar";
        // Within 5 minutes either side counts as starting now. Otherwise the seconds are rounded
        // to whole minutes: d = 330 s gives 6 min (5.5 rounds away from zero) and d = 1800 s gives
        // 30 min.
        if (std::fabs(d) <= 300) {
            line.blurb = event.title + " \u2014 starting now";
        } else {
            const auto minutes = std::max<long long>(1, std::llround(d / 60));
            line.blurb = event.title + " in " + std::to_string(minutes) + " min";
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::optional<std::string> mailItemText(const ChannelMetadataItem& item) {
    const auto subject = text::trimmed(item.subjectOrFirstLine);
    // A blank subject or the literal placeholder gives no text. A blank sender only drops the From
    // line.
    if (subject.empty() || subject == "(no subject)") return std::nullopt;
    const auto sender = text::trimmed(item.sender.value_or(""));
    if (!sender.empty()) return "From: " + sender + "\nSubject: " + subject;
    return "Subject: " + subject;
}

ClippedText clippedBodyText(std::string_view input) {
    auto trimmed = text::trimmed(input);
    // Blank input gives an empty, untruncated result.
    if (trimmed.empty()) return {"", false};
    bool truncated = false;
    const auto pieces = words(text::toUtf32(trimmed));
    // Past 50 words the text is rebuilt from its first 50 words with single spaces, so the
    // original spacing and line breaks are lost.
    if (pieces.size() > 50) {
        trimmed = text::fromUtf32(joined(pieces, 50));
        truncated = true;
    }
    // The character cap applies after the word cap, and the cut is trimmed again. For example, 50
    // long words totalling 900 characters end at 800 characters or fewer.
    if (text::characterCount(trimmed) > 800) {
        trimmed = text::trimmed(text::prefixCharacters(trimmed, 800));
        truncated = true;
    }
    return {std::move(trimmed), truncated};
}

std::string dedupKey(std::string_view blurb) {
    // Lowercased and trimmed, then one trailing . ! ? or , is removed and the words are rejoined
    // with single spaces. So "  Call Mom back!" and "call  mom back" both give "call mom back".
    auto key = text::trimmed(text::lowercased(blurb));
    if (!key.empty()) {
        const char last = key.back();
        if (last == '.' || last == '!' || last == '?' || last == ',') key.pop_back();
    }
    const auto pieces = words(text::toUtf32(key));
    return text::fromUtf32(joined(pieces, pieces.size()));
}

std::string clippedBlurb(const ChannelMetadataItem& item) {
    const auto subject = text::trimmed(item.subjectOrFirstLine);
    if (!subject.empty()) return text::characterCount(subject) <= 120 ? subject : text::prefixCharacters(subject, 120);
    // Only absence is checked here, so a sender that is present but empty is returned as it is.
    if (item.sender) return *item.sender;
    return item.channel;
}

std::vector<HeartbeatRankItem> rankItems(const std::vector<PendingFlag>& flags) {
    std::vector<HeartbeatRankItem> out;
    out.reserve(flags.size());
    for (const auto& f : flags)
        out.push_back({f.id, f.blurb, f.item.channel});
    return out;
}

std::vector<MessagesSender::ComposeBlurb> composeBlurbs(const std::vector<PendingFlag>& flags) {
    std::vector<MessagesSender::ComposeBlurb> out;
    out.reserve(flags.size());
    for (const auto& f : flags)
        out.push_back({f.item.channel, f.item.sender, f.blurb, f.item.ts});
    return out;
}

std::vector<PendingFlag> flagsInPairOrder(const std::vector<std::pair<std::size_t, PendingFlag>>& pairs) {
    std::vector<PendingFlag> out;
    out.reserve(pairs.size());
    for (const auto& p : pairs)
        out.push_back(p.second);
    return out;
}

namespace {

template <class T>
std::optional<T> preferred(const std::optional<ChannelBodyDetails>& details,
                           std::optional<T> ChannelBodyDetails::*field, const std::optional<T>& fallback) {
    // A detail field wins only when it is present; when it is absent, the value sent before is
    // kept.
    if (details && (*details).*field) return (*details).*field;
    return fallback;
}

} // namespace

HeartbeatSortItem rebuiltSortItem(const ChannelMetadataItem& item, const HeartbeatSortItem& sent, std::string body,
                                  const std::optional<ChannelBodyDetails>& details) {
    HeartbeatSortItem r;
    r.id = item.id;
    r.channel = item.channel;
    r.sender = item.sender;
    r.subjectOrFirstLine = item.subjectOrFirstLine;
    r.body = std::move(body);
    // The sourced body is marked whole whatever the truncation flag of the item sent first.
    r.bodyTruncated = false;
    r.ts = item.ts;
    r.threadId = item.threadId;
    r.mailFrom = preferred(details, &ChannelBodyDetails::mailFrom, sent.mailFrom);
    r.mailTo = preferred(details, &ChannelBodyDetails::mailTo, sent.mailTo);
    r.mailCc = preferred(details, &ChannelBodyDetails::mailCc, sent.mailCc);
    r.recipientRole = preferred(details, &ChannelBodyDetails::recipientRole, sent.recipientRole);
    return r;
}

} // namespace kestrovel::rundata

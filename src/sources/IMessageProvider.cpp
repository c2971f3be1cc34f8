/*
 * Reads the Messages SQLite database at Library/Messages/chat.db under the home directory to serve
 * the iMessage channel. It lists recent incoming messages, fetches one message's body, gathers
 * earlier messages of a thread, and finds the latest incoming date and recent sender handles. Each
 * public call runs through withAttempts, which opens a read-only connection per attempt inside
 * withBusyRetry. Most reading goes through replaceable functions in m_deps, whose defaults are the
 * default* statics here. Raw dates pass through rawDate and dateFromRaw in seconds or nanoseconds,
 * chosen from the largest stored date.
 */
#include "sources/IMessageProvider.h"

#include "foundation/DateKit.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "foundation/PhoneHandleNormalizer.h"
#include "foundation/Text.h"
#include "platform/Paths.h"
#include "platform/TaskCancellation.h"
#include "sources/DefaultMentionDetector.h"
#include "sources/MailIndexError.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace kestrovel {

namespace {

// Distinct handles joined to messages with is_from_me = 1; defaultSelfHandlesReader returns them
// as the set that listing hands to the mention detector.
constexpr const char* kSelfHandlesSQL = "SELECT DISTINCT h.id\nFROM handle h\nJOIN message m ON m.handle_id = h.ROWID\n"
                                        "WHERE m.is_from_me = 1";

// Selects incoming messages at or after the bound raw date, newest first, capped at 500 rows. The
// left joins keep messages with no handle or chat, whose columns then read as null; handle_count
// is then 0 because the subquery matches no chat. A message joined to two chats counts two rows
// toward the cap.
constexpr const char* kListSinceSQL =
    "SELECT\n"
    "    m.ROWID            AS rowid,\n"
    "    m.text             AS text,\n"
    "    m.attributedBody   AS attributed_body,\n"
    "    m.service          AS service,\n"
    "    m.date             AS date_raw,\n"
    "    h.id               AS sender_handle,\n"
    "    c.ROWID            AS chat_rowid,\n"
    "    c.display_name     AS chat_display_name,\n"
    "    (SELECT COUNT(*) FROM chat_handle_join chj WHERE chj.chat_id = c.ROWID) AS handle_count\n"
    "FROM message m\n"
    "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
    "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n"
    "LEFT JOIN chat c ON c.ROWID = cmj.chat_id\n"
    "WHERE m.is_from_me = 0\n"
    "  AND m.date >= ?\n"
    "ORDER BY m.date DESC\n"
    "LIMIT 500";

// Binds chat id, from, to, excluded ROWID and limit, in that order. It selects messages in both
// directions within the half-open window [from, to), newest first, so when the window holds more
// than limit messages the latest ones are kept.
constexpr const char* kThreadContextSQL = "SELECT\n"
                                          "    m.ROWID          AS rowid,\n"
                                          "    m.text           AS text,\n"
                                          "    m.attributedBody AS attributed_body,\n"
                                          "    m.date           AS date_raw,\n"
                                          "    m.is_from_me     AS is_from_me,\n"
                                          "    h.id             AS sender_handle\n"
                                          "FROM message m\n"
                                          "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n"
                                          "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
                                          "WHERE cmj.chat_id = ?\n"
                                          "  AND m.date >= ?\n"
                                          "  AND m.date < ?\n"
                                          "  AND m.ROWID != ?\n"
                                          "ORDER BY m.date DESC\n"
                                          "LIMIT ?";

// Distinct non-empty handles of incoming messages, ordered by each handle's latest message date,
// most recent first, and capped by the bound count.
constexpr const char* kRecentSendersSQL = "SELECT h.id AS sender_handle\n"
                                          "FROM message m\n"
                                          "JOIN handle h ON h.ROWID = m.handle_id\n"
                                          "WHERE m.is_from_me = 0\n"
                                          "  AND h.id IS NOT NULL\n"
                                          "  AND h.id != ''\n"
                                          "GROUP BY h.id\n"
                                          "ORDER BY MAX(m.date) DESC\n"
                                          "LIMIT ?";

// True only for an existing path that is not a directory. The error_code overload means a status
// failure, such as denied access, counts as absent instead of throwing.
bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    // digits is what must be all decimal digits; s is what from_chars parses. A leading '+' is
    // removed from both, because from_chars rejects it. A '-' stays in s, because from_chars
    // accepts it. So "+42" gives 42, "-7" gives -7, and "", "-" or "1 " give nothing.
    std::string_view digits = s;
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        digits = s;
    } else if (!s.empty() && s[0] == '-') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Twenty digits pass the digit check but overflow int64, and from_chars then reports an error,
    // so the result is nothing.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Line breaks here are LF, VT, FF and CR, plus NEL and the Unicode line and paragraph separators.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Works on Unicode scalars, so a multi-byte character is never split. Leading breaks are skipped,
// and collection stops at the first break after some text; "\n\nHello\nWorld" gives "Hello". The
// result is cut to firstLineChars characters.
std::string firstLine(const std::string& textValue) {
    const std::u32string scalars = text::toUtf32(textValue);
    std::u32string piece;
    for (char32_t c : scalars) {
        if (isLineBreak(c)) {
            if (!piece.empty()) break;
            continue;
        }
        piece.push_back(c);
    }
    // A text of line breaks only has no piece: it stands for itself.
    const std::string line = piece.empty() ? textValue : text::fromUtf32(piece);
    return text::prefixCharacters(line, IMessageProvider::firstLineChars);
}

// Builds an item from one listing row, or returns nothing when the row is future-dated, is a group
// message that doesn't mention the user, or has no readable text. Null numeric columns read as 0.
std::optional<ChannelMetadataItem> mapRow(const ReadOnlyDatabase::Statement& row, const IMessageListingContext& ctx) {
    const std::int64_t rowid = row.int64("rowid").value_or(0);
    const std::int64_t dateRaw = row.int64("date_raw").value_or(0);
    const auto textValue = row.text("text");
    const auto attributed = row.blob("attributed_body");
    const auto senderHandle = row.text("sender_handle");
    const std::int64_t chatRowid = row.int64("chat_rowid").value_or(0);
    const auto chatDisplayName = row.text("chat_display_name");
    const std::int64_t handleCount = row.int64("handle_count").value_or(0);

    const double ts = IMessageProvider::dateFromRaw(dateRaw, ctx.nanoseconds);
    // Rows dated more than futureTolerance after ctx.now are logged and skipped.
    if (ts - ctx.now > IMessageProvider::futureTolerance) {
        Log::info("[hb] imsg row dropped: id=" + std::to_string(rowid) + " date_raw=" + std::to_string(dateRaw) +
                  " parsed_iso=" + JSONCoders::iso8601String(ts) + " reason=future-dated");
        return std::nullopt;
    }
    // Chats with two or more participants are kept only when the attributed body mentions one of
    // the self handles. A group row with no attributed body, or with no detector set, is dropped
    // even if its plain text names the user.
    if (handleCount >= 2) {
        if (!attributed || !ctx.mentionDetector ||
            !ctx.mentionDetector->mentionsAnyHandle(*attributed, ctx.selfHandles))
            return std::nullopt;
    }
    std::optional<std::string> body;
    // Plain text wins. An empty text falls back to the text extracted from attributedBody, and the
    // row is dropped when neither yields a non-empty string.
    if (textValue && !textValue->empty()) {
        body = textValue;
    } else if (attributed) {
        body = DefaultMentionDetector::plainText(*attributed);
    }
    if (!body || body->empty()) return std::nullopt;

    ChannelMetadataItem item;
    // The id carries the ROWID, so ROWID 812 becomes "imsg:812"; rowID reverses this for fetchBody
    // and fetchThreadContext.
    item.id = "imsg:" + std::to_string(rowid);
    item.channel = "imessage";
    // Sender order: a null handle leaves sender unset, and an empty handle gives an empty sender.
    // Otherwise a non-empty contact name comes first. Failing that, group chats show the raw
    // handle, and other chats show the chat's display name if usableChatDisplayName accepts it,
    // else the handle.
    if (senderHandle) {
        const std::string& h = *senderHandle;
        if (h.empty()) {
            item.sender = std::string();
        } else {
            std::optional<std::string> name;
            // The resolver is a pointer to a function object, so both the pointer and the function
            // it holds must be non-empty before it is called.
            if (ctx.contactNameResolver && *ctx.contactNameResolver) name = (*ctx.contactNameResolver)(h);
            if (name && !name->empty()) {
                item.sender = name;
            } else if (handleCount > 1) {
                item.sender = h;
            } else {
                item.sender = IMessageProvider::usableChatDisplayName(chatDisplayName, h).value_or(h);
            }
        }
    }
    item.subjectOrFirstLine = firstLine(*body);
    // The snippet is the body cut to snippetChars, and defaultListSinceReader normalizes it for
    // twin matching.
    item.snippet = text::prefixCharacters(*body, IMessageProvider::snippetChars);
    item.ts = ts;
    // A chat ROWID of 0 is what a null chat column reads as, and such an item gets no threadId.
    if (chatRowid != 0) item.threadId = std::to_string(chatRowid);
    return item;
}

// Grouping key for dropSMSTwins: the sender (empty when unset) plus the normalized body.
struct TwinKey {
    std::string sender;
    std::string body;
    bool operator==(const TwinKey&) const = default;
};

struct TwinKeyHash {
    std::size_t operator()(const TwinKey& k) const noexcept {
        const std::size_t a = std::hash<std::string>{}(k.sender);
        // The sender hash is mixed into the body hash instead of a plain XOR, so a sender and body
        // with equal strings do not cancel to zero.
        return a ^ (std::hash<std::string>{}(k.body) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

} // namespace

// The live path under the user's home directory.
ChatDBLocator ChatDBLocator::live() {
    return ChatDBLocator{platform::homeDirectory() / "Library/Messages/chat.db"};
}

// Checked on every call, so a database that vanishes later is reported as notFound at the next
// attempt.
std::filesystem::path ChatDBLocator::locate() const {
    if (!fileExists(chatDBURL)) throw MailIndexError::notFound();
    return chatDBURL;
}

// The stored cancellation token is the one current on the constructing thread, for later calls
// from threads without their own. A missing mention detector, clock or sleeper is filled with a
// default; the opener, locator and reader functions are used as given.
IMessageProvider::IMessageProvider(Dependencies deps)
    : m_deps(std::move(deps)), m_cancellation(TaskCancellation::current()) {
    if (!m_deps.mentionDetector) m_deps.mentionDetector = std::make_shared<DefaultMentionDetector>();
    if (!m_deps.clock) m_deps.clock = SystemClock::shared();
    if (!m_deps.sleeper) m_deps.sleeper = SystemSleeper::shared();
}

// Runs op on a newly located and opened connection inside withBusyRetry, passing factories for the
// locked and permission-denied errors. A null connection from the opener becomes a SQLite CANTOPEN
// DatabaseError.
template <typename Operation> auto IMessageProvider::withAttempts(Operation&& op) {
    return withBusyRetry(
        *m_deps.sleeper,
        [&] {
            // A fresh connection per attempt: none is held while waiting.
            std::unique_ptr<ReadOnlyDatabase> db = m_deps.opener(m_deps.locator.locate());
            if (!db) throw DatabaseError(SQLITE_CANTOPEN, "unable to open database file");
            return op(*db);
        },
        [] { return MailIndexError::locked(); }, [] { return MailIndexError::permissionDenied(); });
}

std::vector<ChannelMetadataItem> IMessageProvider::listSince(double since) {
    // A thread that has a task of its own keeps it.
    std::optional<TaskCancellation::Scope> cancellation;
    // The constructor's token is installed for this call only when the current thread's token
    // cannot signal a stop.
    if (!TaskCancellation::current().stop_possible()) cancellation.emplace(m_cancellation);
    return withAttempts([&](ReadOnlyDatabase& db) {
        // The encoding, self handles and since bound are read on each attempt's connection, so the
        // bound uses the same units as that database's m.date.
        IMessageListingContext ctx;
        ctx.nanoseconds = m_deps.encodingDetector(db);
        ctx.selfHandles = m_deps.selfHandlesReader(db);
        ctx.sinceRaw = rawDate(since, ctx.nanoseconds);
        ctx.mentionDetector = m_deps.mentionDetector.get();
        ctx.contactNameResolver = &m_deps.contactNameResolver;
        ctx.now = m_deps.clock->now();
        return m_deps.listSinceReader(db, ctx);
    });
}

std::optional<double> IMessageProvider::latestItemDate() {
    // The clock's time lets the reader skip future-dated rows.
    return withAttempts([&](ReadOnlyDatabase& db) { return m_deps.latestDateReader(db, m_deps.clock->now()); });
}

// Accepts only ids of the form "imsg:<decimal>"; anything else is logged and returns nothing
// without opening the database. Each failing step is logged by name.
std::optional<std::string> IMessageProvider::fetchBody(const std::string& itemId) {
    const auto r = rowID(itemId);
    if (!r) {
        Log::info("[hb] body-fetch nil: id=" + itemId + " step=parseRowID");
        return std::nullopt;
    }
    return withAttempts([&](ReadOnlyDatabase& db) -> std::optional<std::string> {
        auto stmt = db.prepare("SELECT text, attributedBody FROM message WHERE ROWID = ? LIMIT 1");
        stmt.bind(1, *r);
        if (!stmt.step()) {
            Log::info("[hb] body-fetch nil: id=" + itemId + " step=rowLookup");
            return std::nullopt;
        }
        // Non-empty text wins; otherwise the text extracted from attributedBody is used. Both are
        // cut to bodyCharCap characters.
        if (auto t = stmt.text("text"); t && !t->empty()) return text::prefixCharacters(*t, bodyCharCap);
        if (auto a = stmt.blob("attributedBody")) {
            if (auto t = DefaultMentionDetector::plainText(*a)) return text::prefixCharacters(*t, bodyCharCap);
        }
        Log::info("[hb] body-fetch nil: id=" + itemId + " step=textAndAttributedBody");
        return std::nullopt;
    });
}

std::vector<HeartbeatThreadContextPeer> IMessageProvider::fetchThreadContext(const std::string& threadId,
                                                                             const std::string& excludingItemID,
                                                                             double from, double to, int limit) {
    // A non-numeric thread id or a limit below 1 returns an empty list without touching the
    // database. An excluded id that doesn't parse becomes -1 instead of failing the call.
    const auto chat = parseDecimal(threadId);
    if (!chat || limit < 1) return {};
    const std::int64_t excluded = rowID(excludingItemID).value_or(-1);
    return withAttempts([&](ReadOnlyDatabase& db) {
        // The encoding is detected on each attempt, so from and to are bound in the same units as
        // m.date.
        const bool nanoseconds = m_deps.encodingDetector(db);
        auto stmt = db.prepare(kThreadContextSQL);
        stmt.bind(1, *chat);
        stmt.bind(2, rawDate(from, nanoseconds));
        stmt.bind(3, rawDate(to, nanoseconds));
        stmt.bind(4, excluded);
        stmt.bind(5, static_cast<std::int64_t>(limit));
        std::vector<HeartbeatThreadContextPeer> newestFirst;
        while (stmt.step()) {
            std::optional<std::string> body;
            if (auto t = stmt.text("text"); t && !t->empty()) {
                body = std::move(t);
            } else if (auto a = stmt.blob("attributed_body")) {
                body = DefaultMentionDetector::plainText(*a);
            }
            // Messages with no text and no extractable attributed body, or with whitespace-only
            // text, are skipped, so fewer than limit peers can come back.
            if (!body) continue;
            const std::string trimmedBody = text::trimmed(*body);
            if (trimmedBody.empty()) continue;
            HeartbeatThreadContextPeer peer;
            // Length is counted in characters on the trimmed body; a body of exactly
            // threadContextBodyCharCap characters is not marked truncated.
            peer.bodyTruncated = text::characterCount(trimmedBody) > threadContextBodyCharCap;
            peer.body =
                peer.bodyTruncated ? text::prefixCharacters(trimmedBody, threadContextBodyCharCap) : trimmedBody;
            const auto fromMe = stmt.int64("is_from_me");
            peer.isFromMe = fromMe && *fromMe != 0;
            // Only incoming messages carry a sender; the user's own keep nullopt, which serializes
            // as null.
            if (!peer.isFromMe) peer.sender = stmt.text("sender_handle");
            peer.id = "imsg:" + std::to_string(stmt.int64("rowid").value_or(0));
            peer.threadId = threadId;
            peer.ts = dateFromRaw(stmt.int64("date_raw").value_or(0), nanoseconds);
            newestFirst.push_back(std::move(peer));
        }
        // The query returned newest first, so reversing yields the kept messages oldest first, in
        // chronological order.
        return std::vector<HeartbeatThreadContextPeer>(std::make_move_iterator(newestFirst.rbegin()),
                                                       std::make_move_iterator(newestFirst.rend()));
    });
}

std::vector<std::string> IMessageProvider::recentSenderHandles(int limit) {
    // limit goes to the reader unchecked; the default binds it as the SQL LIMIT.
    return withAttempts([&](ReadOnlyDatabase& db) { return m_deps.recentSenderHandlesReader(db, limit); });
}

std::unique_ptr<ReadOnlyDatabase> IMessageProvider::defaultOpener(const std::filesystem::path& path) {
    return ReadOnlyDatabase::open(path);
}

// Guesses the date unit from the largest stored date: a value above nanosecondThreshold means
// nanoseconds. An empty table gives a null MAX, read as seconds.
bool IMessageProvider::defaultEncodingDetector(ReadOnlyDatabase& db) {
    auto stmt = db.prepare("SELECT MAX(date) FROM message");
    if (!stmt.step()) return false;
    const auto v = stmt.int64At(0);
    return v && *v > nanosecondThreshold;
}

std::set<std::string> IMessageProvider::defaultSelfHandlesReader(ReadOnlyDatabase& db) {
    auto stmt = db.prepare(kSelfHandlesSQL);
    std::set<std::string> out;
    while (stmt.step()) {
        // Null handles are skipped; std::set keeps them sorted.
        if (auto s = stmt.textAt(0)) out.insert(std::move(*s));
    }
    return out;
}

std::vector<ChannelMetadataItem> IMessageProvider::defaultListSinceReader(ReadOnlyDatabase& db,
                                                                          const IMessageListingContext& ctx) {
    auto stmt = db.prepare(kListSinceSQL);
    stmt.bind(1, ctx.sinceRaw);
    std::vector<Candidate> candidates;
    // A message joined to two chats comes back once per chat; later stages key
    // items by id, so only its first row counts.
    std::unordered_set<std::int64_t> seen;
    while (stmt.step()) {
        // The rowid is marked seen before mapRow runs. So if a message's first row is rejected,
        // for example for its group chat, its later rows are not tried.
        if (!seen.insert(stmt.int64("rowid").value_or(0)).second) continue;
        auto item = mapRow(stmt, ctx);
        if (!item) continue;
        Candidate c;
        c.service = stmt.text("service");
        // Twin matching uses the snippet, or the first line when there is no snippet.
        c.normalizedBody = normalizedBody(item->snippet ? *item->snippet : item->subjectOrFirstLine);
        c.item = std::move(*item);
        candidates.push_back(std::move(c));
    }
    return dropSMSTwins(std::move(candidates));
}

// Returns the newest incoming date, or nothing for an empty table or a maximum below 1. The unit
// is decided from this maximum alone. If that date lies more than futureTolerance after now, the
// query is repeated with the bound raw date for now + futureTolerance. So one row dated a year
// ahead gives way to the newest row at or before that bound.
std::optional<double> IMessageProvider::defaultLatestDateReader(ReadOnlyDatabase& db, double now) {
    auto stmt = db.prepare("SELECT MAX(date) FROM message WHERE is_from_me = 0");
    if (!stmt.step()) return std::nullopt;
    const auto m = stmt.int64At(0);
    if (!m || *m < 1) return std::nullopt;
    const bool nanoseconds = *m > nanosecondThreshold;
    const double d = dateFromRaw(*m, nanoseconds);
    if (d - now <= futureTolerance) return d;
    auto capped = db.prepare("SELECT MAX(date) FROM message WHERE is_from_me = 0 AND date <= ?");
    capped.bind(1, rawDate(now + futureTolerance, nanoseconds));
    if (!capped.step()) return std::nullopt;
    const auto m2 = capped.int64At(0);
    if (!m2 || *m2 < 1) return std::nullopt;
    return dateFromRaw(*m2, nanoseconds);
}

std::vector<std::string> IMessageProvider::defaultRecentSenderHandlesReader(ReadOnlyDatabase& db, int limit) {
    auto stmt = db.prepare(kRecentSendersSQL);
    stmt.bind(1, static_cast<std::int64_t>(limit));
    std::vector<std::string> out;
    // Null handles are skipped; the query already removes empty and duplicate ones.
    while (stmt.step()) {
        if (auto s = stmt.text("sender_handle")) out.push_back(std::move(*s));
    }
    return out;
}

std::int64_t IMessageProvider::rawDate(double date, bool nanoseconds) {
    // Converts a date to the database's raw count via date::toReferenceDate, truncating toward
    // zero. A reference value of 1.5 gives 1 in seconds or 1500000000 in nanoseconds. NaN fails
    // the first range test and maps to the minimum.
    const double t = date::toReferenceDate(date);
    const double v = std::trunc(nanoseconds ? t * 1e9 : t);
    // Real dates always fit; anything else is held at the ends of the range
    // rather than overflowing.
    if (!(v > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

double IMessageProvider::dateFromRaw(std::int64_t raw, bool nanoseconds) {
    // Reverses rawDate apart from its truncation; large nanosecond counts can lose sub-microsecond
    // precision when converted to double.
    const double v = static_cast<double>(raw);
    return date::fromReferenceDate(nanoseconds ? v / 1e9 : v);
}

// The id must be longer than the prefix, so "imsg:" alone is rejected. The rest must be a plain
// decimal, so "imsg:12" gives 12 and "imsg:12a" gives nothing.
std::optional<std::int64_t> IMessageProvider::rowID(const std::string& itemId) {
    constexpr std::string_view prefix = "imsg:";
    if (itemId.size() <= prefix.size() || itemId.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return parseDecimal(std::string_view(itemId).substr(prefix.size()));
}

// Accepts a display name only if, once trimmed, it is non-empty, differs from the handle and is
// not itself a raw handle by PhoneHandleNormalizer. So a chat named after a phone number never
// stands in for the sender. The trimmed name is returned.
std::optional<std::string> IMessageProvider::usableChatDisplayName(const std::optional<std::string>& name,
                                                                   const std::string& handle) {
    if (!name) return std::nullopt;
    std::string t = text::trimmed(*name);
    if (t.empty() || t == handle || PhoneHandleNormalizer::isLikelyRawHandle(t)) return std::nullopt;
    return t;
}

// Normalizes text for twin matching. It cuts to snippetChars, lowercases, trims, removes one
// trailing . ! ? or , and collapses whitespace runs to single spaces. "  See you at 5! " becomes
// "see you at 5", while "Really?!" loses only the "!".
std::string IMessageProvider::normalizedBody(const std::string& textValue) {
    std::string s = text::trimmed(text::lowercased(text::prefixCharacters(textValue, snippetChars)));
    if (!s.empty()) {
        const char last = s.back();
        if (last == '.' || last == '!' || last == '?' || last == ',') s.pop_back();
    }
    std::string out;
    std::u32string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += text::fromUtf32(word);
        word.clear();
    };
    for (char32_t c : text::toUtf32(s)) {
        if (text::isWhitespaceOrNewline(c)) {
            flush();
        } else {
            word.push_back(c);
        }
    }
    flush();
    return out;
}

// Groups candidates by sender and normalized body. In a group of two or more with at least one row
// whose service is "iMessage", every non-iMessage row is dropped; other groups and single rows are
// kept whole. Survivors keep their input order. An iMessage reading "On my way." and an SMS
// reading "on my way" from the same sender leave only the iMessage.
std::vector<ChannelMetadataItem> IMessageProvider::dropSMSTwins(std::vector<Candidate> candidates) {
    std::unordered_map<TwinKey, std::vector<std::size_t>, TwinKeyHash> groups;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        groups[TwinKey{candidates[i].item.sender.value_or(""), candidates[i].normalizedBody}].push_back(i);
    }
    std::vector<bool> dropped(candidates.size(), false);
    std::size_t droppedCount = 0;
    for (const auto& [key, members] : groups) {
        if (members.size() < 2) continue;
        bool hasIMessage = false;
        for (std::size_t i : members)
            hasIMessage = hasIMessage || candidates[i].service == "iMessage";
        if (!hasIMessage) continue;
        for (std::size_t i : members) {
            if (candidates[i].service == "iMessage") continue;
            dropped[i] = true;
            ++droppedCount;
            const auto& item = candidates[i].item;
            Log::info("[hb] imsg dedup: dropping SMS row id=" + item.id + " sender=" + item.sender.value_or("?") +
                      " (iMessage twin kept)");
        }
    }
    if (droppedCount > 0) {
        Log::info("[hb] imsg dedup: collapsed " + std::to_string(droppedCount) + " SMS row(s) shadowed by iMessage");
    }
    std::vector<ChannelMetadataItem> out;
    // Each candidate is in exactly one group, so droppedCount counts distinct rows and the
    // reserved size is exact.
    out.reserve(candidates.size() - droppedCount);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!dropped[i]) out.push_back(std::move(candidates[i].item));
    }
    return out;
}

} // namespace kestrovel

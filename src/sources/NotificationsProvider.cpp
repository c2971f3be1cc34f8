/*
 * Reads recent notifications from the system notification database and turns each record into a
 * channel item. listSince and latestItemDate both go through guardedRead. It runs, inside
 * withBusyRetry with the shared sleeper, a step that locates the file, opens it through the
 * injected opener and applies a reader. listSince drops rows whose lower-cased bundle id is in one
 * of the three filter sets and rows whose payload fails NotificationRecordDecoder. It also skips
 * records with neither title nor body, builds the rest with makeItem and logs a count per reason.
 * The opener, readers, sets and names are all injected members, so each step can be replaced.
 */
#include "sources/NotificationsProvider.h"

#include "foundation/DateKit.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "platform/Paths.h"

#include <chrono>
#include <system_error>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

// Character count, as text::characterCount reckons it, above which snippet cuts the body.
constexpr std::size_t kNotificationSnippetLimit = 200;

// Newest first and capped at 500 rows, so when more records are newer than the watermark only the
// latest 500 are returned. The single '?' takes the watermark in reference-date seconds.
constexpr const char* kNotificationListSQL = "SELECT\n"
                                             "    r.rec_id          AS rowid,\n"
                                             "    a.identifier      AS bundle_id,\n"
                                             "    r.delivered_date  AS delivered_cocoa,\n"
                                             "    r.data            AS data\n"
                                             "FROM record r\n"
                                             "JOIN app a ON a.app_id = r.app_id\n"
                                             "WHERE r.delivered_date >= ?\n"
                                             "ORDER BY r.delivered_date DESC\n"
                                             "LIMIT 500";

// An ASCII-only id is lower-cased byte by byte, so "Com.Example.App" becomes "com.example.app".
// Any byte of 0x80 or more hands the whole string to text::lowercased instead.
std::string lowercasedBundleId(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return text::lowercased(s);
    std::string out = s;
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Gives the name passed to Error. The trailing return covers a Kind value outside the three
// enumerators, which an enum class can still hold through a cast.
const char* kindName(NotificationsDBError::Kind k) {
    switch (k) {
    case NotificationsDBError::Kind::notFound:
        return "notFound";
    case NotificationsDBError::Kind::locked:
        return "locked";
    case NotificationsDBError::Kind::permissionDenied:
        return "permissionDenied";
    }
    return "notFound";
}

} // namespace

// The kind's integer value is the error code: notFound 0, locked 1, permissionDenied 2.
NotificationsDBError::NotificationsDBError(Kind kind)
    : Error("NotificationsDBError", kindName(kind), static_cast<int>(kind)), m_kind(kind) {}

NotificationsDBLocator NotificationsDBLocator::forHomeDirectory(const fs::path& home) {
    return NotificationsDBLocator(home / "Library" / "Group Containers" / "group.com.apple.usernoted" / "db2" / "db");
}

NotificationsDBLocator NotificationsDBLocator::forCurrentUser() {
    return forHomeDirectory(platform::homeDirectory());
}

// The file is checked afresh on every call. The error_code keeps exists and is_directory from
// throwing, and a failed existence check counts as missing.
fs::path NotificationsDBLocator::locate() const {
    std::error_code ec;
    if (!fs::exists(m_dbURL, ec) || fs::is_directory(m_dbURL, ec)) throw NotificationsDBError::notFound();
    return m_dbURL;
}

NotificationsProvider::Opener NotificationsProvider::defaultOpener() {
    return [](const fs::path& file) { return ReadOnlyDatabase::open(file); };
}

// Columns are read by their SQL aliases. An absent rowid, bundle id or date becomes 0 or empty,
// while an absent data blob stays empty and later counts as a decode failure.
NotificationsProvider::ListSinceReader NotificationsProvider::defaultListSinceReader() {
    return [](ReadOnlyDatabase& db, double sinceCocoa) {
        auto statement = db.prepare(kNotificationListSQL);
        statement.bind(1, sinceCocoa);
        std::vector<RawRow> rows;
        while (statement.step()) {
            RawRow row;
            row.rowid = statement.int64("rowid").value_or(0);
            row.bundleId = statement.text("bundle_id").value_or("");
            row.deliveredCocoa = statement.real("delivered_cocoa").value_or(0);
            row.data = statement.blob("data");
            rows.push_back(std::move(row));
        }
        return rows;
    };
}

// Unlike the list reader, this one converts the date itself, so latestItemDate returns
// date::fromReferenceDate of the newest delivered_date. No row or an absent value gives nullopt.
NotificationsProvider::LatestDateReader NotificationsProvider::defaultLatestDateReader() {
    return [](ReadOnlyDatabase& db) -> std::optional<double> {
        auto statement = db.prepare("SELECT MAX(delivered_date) FROM record");
        if (!statement.step()) return std::nullopt;
        auto value = statement.realAt(0);
        if (!value) return std::nullopt;
        return date::fromReferenceDate(*value);
    };
}

// A function-local static built once and returned by reference; the constructor copies it into its
// own member, as it does the other defaults.
const NotificationsProvider::BundleSet& NotificationsProvider::defaultDedupeBundleIds() {
    static const BundleSet set{"com.apple.mail",          "com.apple.ichat",         "com.apple.mobilesms",
                               "com.apple.ical",          "com.apple.calendaragent", "com.apple.reminders",
                               "com.apple.remindersagent"};
    return set;
}

const NotificationsProvider::BundleSet& NotificationsProvider::defaultDevToolBundleIds() {
    static const BundleSet set{"com.googlecode.iterm2",         "com.apple.terminal",
                               "com.microsoft.vscode",          "com.microsoft.vscodeinsiders",
                               "com.todesktop.230313mzl4w4u92", "com.jetbrains.intellij",
                               "com.jetbrains.webstorm",        "com.jetbrains.pycharm",
                               "com.jetbrains.datagrip",        "com.jetbrains.goland",
                               "com.jetbrains.rubymine",        "com.jetbrains.phpstorm",
                               "com.jetbrains.appcode",         "com.jetbrains.rustrover",
                               "com.jetbrains.clion",           "com.openai.codex"};
    return set;
}

const NotificationsProvider::BundleSet& NotificationsProvider::defaultMissedCallNoiseBundleIds() {
    static const BundleSet set{"com.apple.facetime"};
    return set;
}

// Ids missing here fall back to derivedDisplayName in makeItem, which also logs them.
const NotificationsProvider::BundleNames& NotificationsProvider::defaultBundleNames() {
    static const BundleNames names{
        {"net.whatsapp.WhatsApp", "WhatsApp"},
        {"com.tinyspeck.slackmacgap", "Slack"},
        {"com.hnc.Discord", "Discord"},
        {"com.microsoft.teams2", "Microsoft Teams"},
        {"com.linear", "Linear"},
        {"com.figma.Desktop", "Figma"},
        {"com.openai.codex", "Codex"},
        {"com.anthropic.claudefordesktop", "Claude"},
        {"com.googlecode.iterm2", "iTerm"},
        {"org.qbittorrent.qbittorrent", "qBittorrent"},
    };
    return names;
}

NotificationsProvider::NotificationsProvider(NotificationsDBLocator locator, Opener opener,
                                             ListSinceReader listSinceReader, LatestDateReader latestDateReader,
                                             BundleSet dedupeBundleIds, BundleSet devToolBundleIds,
                                             BundleSet missedCallNoiseBundleIds, BundleNames bundleNames,
                                             std::shared_ptr<Sleeper> sleeper)
    : m_locator(std::move(locator)), m_opener(std::move(opener)), m_listSinceReader(std::move(listSinceReader)),
      m_latestDateReader(std::move(latestDateReader)), m_dedupeBundleIds(std::move(dedupeBundleIds)),
      m_devToolBundleIds(std::move(devToolBundleIds)), m_missedCallNoiseBundleIds(std::move(missedCallNoiseBundleIds)),
      m_bundleNames(std::move(bundleNames)), m_sleeper(std::move(sleeper)) {}

// Locating and opening happen inside the lambda handed to withBusyRetry, so whatever it repeats
// starts from a fresh lookup and a fresh connection. The database handle lives only for the one
// read.
template <typename T, typename Read> T NotificationsProvider::guardedRead(Read&& read) {
    return withBusyRetry(
        *m_sleeper,
        [&]() -> T {
            const fs::path file = m_locator.locate();
            auto db = m_opener(file);
            return read(*db);
        },
        [] { return NotificationsDBError::locked(); }, [] { return NotificationsDBError::permissionDenied(); });
}

std::vector<ChannelMetadataItem> NotificationsProvider::listSince(double since) {
    const auto started = std::chrono::steady_clock::now();
    // The SQL compares delivered_date in reference-date seconds, so the watermark is converted
    // before the query.
    const double sinceCocoa = date::toReferenceDate(since);
    auto rows =
        guardedRead<std::vector<RawRow>>([&](ReadOnlyDatabase& db) { return m_listSinceReader(db, sinceCocoa); });

    std::vector<ChannelMetadataItem> items;
    int deduped = 0, devTool = 0, missedCall = 0, decodeFailed = 0;
    for (const auto& row : rows) {
        // Filters run in this order, and a rejected row is counted under the first set that
        // matches. Decoding happens only for rows that pass all three.
        const std::string lowered = lowercasedBundleId(row.bundleId);
        if (m_dedupeBundleIds.count(lowered)) {
            ++deduped;
            continue;
        }
        if (m_devToolBundleIds.count(lowered)) {
            ++devTool;
            continue;
        }
        if (m_missedCallNoiseBundleIds.count(lowered)) {
            ++missedCall;
            continue;
        }
        // A row without data and a payload that fails to decode are both counted as decode-failed.
        auto content = row.data ? NotificationRecordDecoder::decode(*row.data) : std::nullopt;
        if (!content) {
            ++decodeFailed;
            continue;
        }
        // Records with both title and body empty are dropped without a counter.
        if (content->title.empty() && content->body.empty()) continue;
        items.push_back(makeItem(row, *content));
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    Log::info("[hb] notifications: " + std::to_string(items.size()) + " items in " + std::to_string(elapsedMs) +
              "ms (" + std::to_string(deduped) + " deduped, " + std::to_string(devTool) + " dev-tool-filtered, " +
              std::to_string(missedCall) + " missed-call-filtered, " + std::to_string(decodeFailed) +
              " decode-failed)");
    return items;
}

std::optional<double> NotificationsProvider::latestItemDate() {
    return guardedRead<std::optional<double>>([&](ReadOnlyDatabase& db) { return m_latestDateReader(db); });
}

ChannelMetadataItem NotificationsProvider::makeItem(const RawRow& row,
                                                    const NotificationRecordDecoder::Content& content) const {
    ChannelMetadataItem item;
    // Rowid 42 gives the id "notif:42".
    item.id = "notif:" + std::to_string(row.rowid);
    item.channel = channelId();
    // Names are looked up with the id as stored, not lower-cased. On a miss the name is derived
    // and logged: "org.example.Foo" becomes "Foo".
    auto name = m_bundleNames.find(row.bundleId);
    if (name != m_bundleNames.end()) {
        item.sender = name->second;
    } else {
        item.sender = derivedDisplayName(row.bundleId);
        Log::info("[hb] notifications: unmapped bundle id=" + row.bundleId + " \u2192 derived=" + *item.sender);
    }
    // An empty title falls back to the body, so from listSince this is never empty.
    item.subjectOrFirstLine = content.title.empty() ? content.body : content.title;
    item.snippet = snippet(content.body);
    // The record stores reference-date seconds, which are converted for the item.
    item.ts = date::fromReferenceDate(row.deliveredCocoa);
    item.threadId = content.threadId;
    return item;
}

// An empty body gives no snippet. A body of at most 200 characters is returned whole; a longer one
// is cut to its first 200 with nothing appended.
std::optional<std::string> NotificationsProvider::snippet(const std::string& body) {
    if (body.empty()) return std::nullopt;
    if (text::characterCount(body) <= kNotificationSnippetLimit) return body;
    return text::prefixCharacters(body, kNotificationSnippetLimit);
}

// Keeps the last non-empty dot-separated segment: "com.example.app" gives "app", and "app." still
// gives "app" because the empty piece after the final dot is skipped. An id made only of dots has
// no segment and is returned as is. start climbs past size(), so the loop always ends.
std::string NotificationsProvider::derivedDisplayName(const std::string& bundleId) {
    if (bundleId.empty()) return "Unknown";
    std::string last;
    std::size_t start = 0;
    while (start <= bundleId.size()) {
        std::size_t dot = bundleId.find('.', start);
        if (dot == std::string::npos) dot = bundleId.size();
        if (dot > start) last = bundleId.substr(start, dot - start);
        start = dot + 1;
    }
    return last.empty() ? bundleId : last;
}

} // namespace kestrovel

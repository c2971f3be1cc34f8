/*
 * Reads Mail's data for one channel. listSince and latestItemDate go through guardedRead, which
 * finds the highest-numbered V<n> Envelope Index, opens it with the injected opener and runs the
 * injected reader inside withBusyRetry. The default list reader runs kListSQL and turns each row
 * into an item with mapRow, dropping rows dated too far past the clock. fetchBodyDetails turns an
 * item id "mail:<rowid>" back into a row number and finds "<rowid>.emlx" under the located version
 * folder. It reads the body and headers from that file, logs and reports each failure, and returns
 * whatever it has instead of throwing.
 */
#include "sources/AppleMailProvider.h"

#include "foundation/DateKit.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "platform/Paths.h"
#include "sources/MailIndexError.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

// Snippets and bodies are cut by character count, not bytes, at these limits.
constexpr std::size_t kMailSnippetLimit = 200;
constexpr std::size_t kMailBodyLimit = 50000;
// mapRow drops rows whose date_sent lies more than this many seconds past the clock; with now at
// 1000, a reading of 87400 is kept and 87401 is dropped.
constexpr double kFutureTolerance = 86400;

// The one parameter is the watermark in whole seconds; deleted rows are excluded, and at most 500
// rows come back, newest first.
constexpr const char* kListSQL = "SELECT\n"
                                 "    m.ROWID            AS rowid,\n"
                                 "    a.address          AS address,\n"
                                 "    a.comment          AS comment,\n"
                                 "    s.subject          AS subject_text,\n"
                                 "    su.summary         AS summary_text,\n"
                                 "    m.date_sent        AS date_sent,\n"
                                 "    m.conversation_id  AS conversation_id\n"
                                 "FROM messages m\n"
                                 "LEFT JOIN addresses a  ON a.ROWID = m.sender\n"
                                 "LEFT JOIN subjects  s  ON s.ROWID = m.subject\n"
                                 "LEFT JOIN summaries su ON su.ROWID = m.summary\n"
                                 "WHERE m.date_sent >= ? AND m.deleted = 0\n"
                                 "ORDER BY m.date_sent DESC\n"
                                 "LIMIT 500";

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A lone sign or an empty string is rejected; leading zeros are accepted.
    if (s.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit that would pass the limit. For "9223372036854775808" the last step has a
        // magnitude of 922337203685477580 against a bound of 922337203685477579 and fails. With a
        // leading '-' the limit is one larger, the bound becomes 922337203685477580, and the value
        // is accepted.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The most negative value is returned directly because its magnitude does not fit in int64 and
    // cannot be negated.
    if (negative) return magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::int64_t watermarkSeconds(double since) {
    // NaN binds 0 as the watermark.
    if (std::isnan(since)) return 0;
    // These bounds sit just inside the int64 range, so the cast below only sees values it can
    // represent; for example, 1700000000.9 gives 1700000000 and -1.5 gives -1.
    if (since >= 9.2e18) return INT64_MAX;
    if (since <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(since); // truncates toward zero
}

bool isEdgeChar(char32_t c) {
    return text::isWhitespaceOrNewline(c) || c == '<' || c == '>' || c == '"' || c == '\'';
}

// Trims white space, line breaks, angle brackets and quotes at both ends and
// lower-cases what remains.
std::string normalisedAddress(std::string_view s) {
    std::u32string u = text::toUtf32(s);
    std::size_t b = 0, e = u.size();
    while (b < e && isEdgeChar(u[b]))
        ++b;
    while (e > b && isEdgeChar(u[e - 1]))
        --e;
    return text::lowercased(text::fromUtf32(std::u32string_view(u).substr(b, e - b)));
}

const std::optional<text::Regex>& addressRegex() {
    // Compiled once, on the first call; if compilation fails, the optional stays empty and
    // extractAddresses keeps only the whole entry.
    static const std::optional<text::Regex> regex =
        text::Regex::compile(R"([A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,})", text::Regex::CaseInsensitive);
    return regex;
}

// A row's date as the log shows it. Outside values can lie beyond any
// calendar year; they are shown at the nearest representable instant.
std::string logDate(double t) {
    constexpr double earliest = -62135596800.0; // 0001-01-01
    constexpr double latest = 253402300799.0;   // 9999-12-31T23:59:59
    return JSONCoders::iso8601String(std::clamp(t, earliest, latest));
}

std::optional<ChannelMetadataItem> mapRow(const ReadOnlyDatabase::Statement& row, double now) {
    // A missing rowid or date_sent reads as 0.
    const std::int64_t rowid = row.int64("rowid").value_or(0);
    const std::int64_t dateSent = row.int64("date_sent").value_or(0);
    const double unixReading = static_cast<double>(dateSent);
    const double referenceReading = date::fromReferenceDate(static_cast<double>(dateSent));
    // Both readings of date_sent are logged, but only the Unix reading is checked against now and
    // stored as ts.
    Log::info("[hb] mail row: id=" + std::to_string(rowid) + " date_sent_raw=" + std::to_string(dateSent) +
              " unix_iso=" + logDate(unixReading) + " cocoa_iso=" + logDate(referenceReading));
    if (unixReading - now > kFutureTolerance) {
        Log::info("[hb] mail row dropped: id=" + std::to_string(rowid) + " date_sent_raw=" + std::to_string(dateSent) +
                  " parsed_iso=" + logDate(unixReading) + " reason=future-dated");
        return std::nullopt;
    }
    ChannelMetadataItem item;
    item.id = "mail:" + std::to_string(rowid);
    item.channel = "apple_mail";
    if (auto address = row.text("address")) {
        auto comment = row.text("comment");
        // With a non-empty comment the sender becomes "comment <address>"; with no address the
        // sender stays unset even when a comment exists.
        item.sender = (comment && !comment->empty()) ? *comment + " <" + *address + ">" : *address;
    }
    auto subject = row.text("subject_text");
    item.subjectOrFirstLine = (subject && !subject->empty()) ? *subject : std::string("(no subject)");
    if (auto summary = row.text("summary_text")) {
        // A summary longer than the limit keeps its first 200 characters; with no summary the
        // snippet stays unset.
        item.snippet = text::characterCount(*summary) > kMailSnippetLimit
                           ? text::prefixCharacters(*summary, kMailSnippetLimit)
                           : *summary;
    }
    item.ts = unixReading;
    // A zero conversation id is treated like a missing one and leaves threadId unset.
    if (auto conversation = row.int64("conversation_id"); conversation && *conversation != 0)
        item.threadId = std::to_string(*conversation);
    return item;
}

// What a file read failure says, in the words a user would see.
std::string fileReadFailure(const fs::path& file, int err) {
    return "The file \u201c" + file.filename().string() +
           "\u201d couldn\u2019t be opened: " + std::string(std::strerror(err));
}

std::optional<std::string> readWholeFile(const fs::path& file, std::string& failure) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A zero errno is replaced by EIO so the message always carries an error text.
        failure = fileReadFailure(file, errno ? errno : EIO);
        return std::nullopt;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching end of file is normal here; only a bad stream counts as a failed read.
    if (in.bad()) {
        failure = fileReadFailure(file, errno ? errno : EIO);
        return std::nullopt;
    }
    return data;
}

void reportBodyFetchFailure(const std::string& errorCode, const std::string& itemId, const std::string& reason) {
    Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatBodyFetch, errorCode,
                                         "id=" + itemId + ": " + reason);
}

} // namespace

EnvelopeIndexLocator EnvelopeIndexLocator::forCurrentUser() {
    return EnvelopeIndexLocator(platform::homeDirectory() / "Library" / "Mail");
}

fs::path EnvelopeIndexLocator::locate() const {
    struct Candidate {
        std::int64_t number;
        fs::path folder;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(m_mailDirectory, ec);
    if (ec) throw MailIndexError::notFound();
    // Any error while opening or stepping through the Mail folder ends in notFound rather than a
    // partial candidate list.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw MailIndexError::notFound();
        const std::string name = it->path().filename().string();
        // Only entries named "V" followed by a number count: "V10" gives 10, while "Vx" or a bare
        // "V" is skipped.
        if (name.empty() || name.front() == '.' || name.front() != 'V') continue;
        auto number = parseInt64(std::string_view(name).substr(1));
        if (!number) continue;
        std::error_code dirEc;
        // Skips entries that are not directories, or whose type cannot be read.
        if (!fs::is_directory(it->path(), dirEc)) continue;
        candidates.push_back({*number, it->path()});
    }
    if (ec) throw MailIndexError::notFound();
    // Highest number first, compared as numbers so that V10 comes before V9; the stable sort keeps
    // directory order among equal numbers such as "V9" and "V09".
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.number > b.number; });
    for (const auto& c : candidates) {
        fs::path file = c.folder / "MailData" / "Envelope Index";
        std::error_code fileEc;
        // The first folder that has an index file wins; a folder without one falls through to the
        // next lower number.
        if (fs::exists(file, fileEc) && !fs::is_directory(file, fileEc)) return file;
    }
    throw MailIndexError::notFound();
}

AppleMailProvider::Opener AppleMailProvider::defaultOpener() {
    return [](const fs::path& file) { return ReadOnlyDatabase::open(file); };
}

AppleMailProvider::ListSinceReader AppleMailProvider::defaultListSinceReader(std::shared_ptr<Clock> clock) {
    return [clock = std::move(clock)](ReadOnlyDatabase& db, std::int64_t since) {
        auto statement = db.prepare(kListSQL);
        statement.bind(1, since);
        // now is read once per call, so every row in one listing is judged against the same
        // instant.
        const double now = clock->now();
        std::vector<ChannelMetadataItem> items;
        while (statement.step())
            if (auto item = mapRow(statement, now)) items.push_back(std::move(*item));
        return items;
    };
}

AppleMailProvider::LatestDateReader AppleMailProvider::defaultLatestDateReader() {
    return [](ReadOnlyDatabase& db) -> std::optional<double> {
        auto statement = db.prepare("SELECT MAX(date_sent) FROM messages WHERE deleted = 0");
        // With no undeleted messages, MAX yields NULL; no row, or no integer value, gives nullopt.
        if (!statement.step()) return std::nullopt;
        auto value = statement.int64At(0);
        if (!value) return std::nullopt;
        return static_cast<double>(*value);
    };
}

AppleMailProvider::AppleMailProvider(EnvelopeIndexLocator locator, Opener opener, ListSinceReader listSinceReader,
                                     LatestDateReader latestDateReader, std::shared_ptr<Sleeper> sleeper)
    : m_locator(std::move(locator)), m_opener(std::move(opener)), m_listSinceReader(std::move(listSinceReader)),
      m_latestDateReader(std::move(latestDateReader)), m_sleeper(std::move(sleeper)) {}

template <typename T, typename Read> T AppleMailProvider::guardedRead(Read&& read) {
    return withBusyRetry(
        *m_sleeper,
        [&]() -> T {
            // Each call of this function locates the index and opens it again, so a later call can
            // reach a different version folder.
            const fs::path file = m_locator.locate();
            auto db = m_opener(file);
            // The database handle belongs to this call and is released when it returns.
            return read(*db);
        },
        [] { return MailIndexError::locked(); }, [] { return MailIndexError::permissionDenied(); });
}

std::vector<ChannelMetadataItem> AppleMailProvider::listSince(double since) {
    // The fractional watermark becomes whole seconds before it is bound to the query.
    const std::int64_t seconds = watermarkSeconds(since);
    return guardedRead<std::vector<ChannelMetadataItem>>(
        [&](ReadOnlyDatabase& db) { return m_listSinceReader(db, seconds); });
}

std::optional<double> AppleMailProvider::latestItemDate() {
    return guardedRead<std::optional<double>>([&](ReadOnlyDatabase& db) { return m_latestDateReader(db); });
}

std::optional<std::string> AppleMailProvider::fetchBody(const std::string& itemId) {
    // With an empty identifier set, the role computed inside can only be "unknown" or absent; only
    // the body is kept.
    return fetchBodyDetails(itemId, {}).body;
}

ChannelBodyDetails AppleMailProvider::fetchBodyDetails(const std::string& itemId,
                                                       const std::set<std::string>& userIdentifiers) {
    ChannelBodyDetails details;
    try {
        // Only ids of mapRow's "mail:<n>" form get past this step.
        auto rowId = parseRowID(itemId);
        if (!rowId) {
            Log::info("[hb] body-fetch nil: id=" + itemId + " step=parseRowID");
            return details;
        }
        fs::path database;
        try {
            database = m_locator.locate();
        } catch (const Error& e) {
            Log::warning("[hb] body-fetch failed: id=" + itemId + " step=locator reason=" + e.description());
            reportBodyFetchFailure("locator", itemId, e.description());
            return details;
        }
        // Two levels up from ".../V10/MailData/Envelope Index" is the version folder ".../V10",
        // and its whole tree is searched.
        const fs::path root = database.parent_path().parent_path();
        // For example, item "mail:42" is looked for as "42.emlx".
        auto file = findEMLXFile(root, std::to_string(*rowId) + ".emlx");
        if (!file) {
            Log::info("[hb] body-fetch nil: id=" + itemId + " step=findEMLXFile");
            return details;
        }
        std::string failure;
        auto data = readWholeFile(*file, failure);
        if (!data) {
            Log::warning("[hb] body-fetch failed: id=" + itemId + " step=Data(contentsOf:) reason=" + failure);
            reportBodyFetchFailure("data_contents", itemId, failure);
            return details;
        }
        // Headers are taken even when no text body is found, so the addresses and role can still
        // be filled.
        auto headers = EMLXReader::extractMailHeaders(*data);
        auto body = EMLXReader::extractTextBody(*data);
        if (!body) {
            Log::info("[hb] body-fetch nil: id=" + itemId + " step=EMLXReader.extractTextBody");
        } else if (text::characterCount(*body) > kMailBodyLimit) {
            body = text::prefixCharacters(*body, kMailBodyLimit);
        }
        details.body = std::move(body);
        if (headers) {
            details.mailFrom = headers->from;
            // Empty To and Cc lists leave mailTo and mailCc absent rather than empty; mailFrom is
            // copied as it is.
            if (!headers->to.empty()) details.mailTo = headers->to;
            if (!headers->cc.empty()) details.mailCc = headers->cc;
        }
        // Also runs without headers, and then yields absent.
        details.recipientRole = recipientRole(headers, userIdentifiers);
        return details;
    } catch (const std::exception& e) {
        // Out of memory or a file-system fault mid-walk: the item keeps what
        // the index gave it.
        Log::warning(std::string("[hb] body-fetch failed: id=") + itemId + " step=unexpected reason=" + e.what());
        // A fresh value is returned, so any fields filled before the exception are dropped.
        return ChannelBodyDetails{};
    }
}

std::optional<std::int64_t> AppleMailProvider::parseRowID(std::string_view itemId) {
    // substr copes with ids shorter than five characters. "mail:42" gives 42, "mail:" or "mail:4x"
    // gives nullopt, and since parseInt64 accepts a sign, "mail:-3" gives -3.
    if (itemId.substr(0, 5) != "mail:") return std::nullopt;
    return parseInt64(itemId.substr(5));
}

std::optional<fs::path> AppleMailProvider::findEMLXFile(const fs::path& root, const std::string& fileName) {
    std::error_code ec;
    // Directory symlinks are never followed, so a link loop cannot trap the walk.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // A root that cannot be opened, or any error during the walk, ends the search with nullopt.
    if (ec) return std::nullopt;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        // Hidden entries are skipped, and hidden real directories are not entered.
        if (!name.empty() && name.front() == '.') {
            std::error_code dirEc;
            if (it->is_directory(dirEc) && !it->is_symlink(dirEc)) it.disable_recursion_pending();
            continue;
        }
        if (name != fileName) continue;
        std::error_code fileEc;
        // Only a regular file with exactly the wanted name counts; when there are several, the
        // first one the walk reaches is returned.
        if (it->is_regular_file(fileEc)) return it->path();
    }
    return std::nullopt;
}

std::set<std::string> AppleMailProvider::extractAddresses(std::string_view entry) {
    std::set<std::string> out;
    std::string whole = normalisedAddress(entry);
    if (!whole.empty()) out.insert(std::move(whole));
    const auto& regex = addressRegex();
    if (!regex) return out;
    // Matches are found in the raw entry and normalised one by one.
    for (const auto& match : regex->findAll(entry)) {
        std::string address = normalisedAddress(match.group(entry, 0));
        if (!address.empty()) out.insert(std::move(address));
    }
    return out;
}

std::optional<std::string> AppleMailProvider::recipientRole(const std::optional<EMLXReader::MailHeaders>& headers,
                                                            const std::set<std::string>& userIdentifiers) {
    if (!headers) return std::nullopt;
    std::set<std::string> mine;
    for (const auto& id : userIdentifiers) {
        // Identifiers are normalised the same way as header addresses, so case and surrounding
        // quotes or brackets do not block a match.
        std::string n = normalisedAddress(id);
        if (!n.empty()) mine.insert(std::move(n));
    }
    auto anyMatch = [&](const std::vector<std::string>& entries) {
        for (const auto& entry : entries)
            for (const auto& address : extractAddresses(entry))
                if (mine.count(address)) return true;
        return false;
    };
    if (!mine.empty()) {
        // To is checked before Cc, so an address found in both gives "direct".
        if (anyMatch(headers->to)) return std::string("direct");
        if (anyMatch(headers->cc)) return std::string("cc");
    }
    // "unknown" results when there are recipients but none of them is the user, or when no
    // identifiers are given; headers with neither To nor Cc give absent.
    if (!headers->to.empty() || !headers->cc.empty()) return std::string("unknown");
    return std::nullopt;
}

} // namespace kestrovel

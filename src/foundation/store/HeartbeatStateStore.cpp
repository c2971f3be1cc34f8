/*
 * Keeps the heartbeat program's persistent state in one SQLite database: run history, a log of
 * scheduler fires, per-channel watermarks, single-value runner state (the fallback stamp and the
 * daily brief ledger), and a cache of contact display names. The constructor takes a connection
 * from an Opener, refuses a read-only one, and applies the ordered migrations before any other
 * call can run. Every public method then goes through readBlock or writeBlock, which take the
 * instance mutex and open a transaction, deferred for reads and immediate for writes, and map
 * other exceptions to store read or write errors. Rows are decoded leniently: a row whose required
 * columns do not read is skipped rather than failing the query. Ledger counts are kept as doubles
 * under runner_state keys, tied to a day start that Calendar computes.
 */
#include "foundation/store/HeartbeatStateStore.h"

#include "foundation/DateKit.h"
#include "foundation/PhoneHandleNormalizer.h"
#include "foundation/Text.h"
#include "platform/Paths.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <type_traits>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

// The age cap in seconds. For example, a cap of 30 days gives 30 × 86400 = 2,592,000 seconds.
constexpr double kRunHistoryMaxAgeSeconds = HeartbeatStateStore::runHistoryMaxAgeDays * 86400.0;
// Only the default opener passes this to SQLite. A database locked by another connection is waited
// on for up to 2 seconds before a statement fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// The migrator's own bookkeeping: one row per applied migration.
constexpr const char* kMigrationsTable = "schema_migrations";

// The identifier is what gets recorded in schema_migrations. The sql text may hold several
// statements, because migrate runs it with db.exec.
struct Migration {
    const char* identifier;
    const char* sql;
};

// Each migration runs once, in this order, in its own transaction together
// with the recording of its identifier. Never edit one that has shipped: add
// a new one instead.
const Migration kMigrations[] = {
    {"v1", "CREATE TABLE channel_watermark (\n"
           "    channel_id TEXT PRIMARY KEY,\n"
           "    last_heartbeat_at DOUBLE NOT NULL\n"
           ");\n"
           "CREATE TABLE heartbeat_run (\n"
           "    id TEXT PRIMARY KEY,\n"
           "    started_at DOUBLE NOT NULL,\n"
           "    finished_at DOUBLE NOT NULL,\n"
           "    status TEXT NOT NULL,\n"
           "    summary TEXT NOT NULL,\n"
           "    report_text TEXT,\n"
           "    input_tokens_total INTEGER NOT NULL DEFAULT 0,\n"
           "    output_tokens_total INTEGER NOT NULL DEFAULT 0,\n"
           "    cost_usd DOUBLE NOT NULL DEFAULT 0,\n"
           "    error_message TEXT\n"
           ");\n"
           "CREATE INDEX idx_run_started ON heartbeat_run(started_at);\n"},
    {"v2", "CREATE TABLE runner_state (\n"
           "    key TEXT PRIMARY KEY,\n"
           "    value_double DOUBLE\n"
           ");\n"},
    {"v3", "ALTER TABLE heartbeat_run ADD COLUMN scheduled_slot_at DOUBLE;\n"
           "ALTER TABLE heartbeat_run ADD COLUMN trigger_source TEXT NOT NULL DEFAULT 'manual';\n"
           "ALTER TABLE heartbeat_run ADD COLUMN coalesced BOOLEAN NOT NULL DEFAULT 0;\n"
           "ALTER TABLE heartbeat_run ADD COLUMN schedule_kind TEXT;\n"
           "CREATE INDEX idx_run_scheduled_slot ON heartbeat_run(schedule_kind, scheduled_slot_at, trigger_source);\n"},
    {"v4", "CREATE TABLE scheduler_fire (\n"
           "    id TEXT PRIMARY KEY,\n"
           "    fired_at DOUBLE NOT NULL,\n"
           "    schedule_kind TEXT NOT NULL,\n"
           "    plist_name TEXT NOT NULL,\n"
           "    selected_slot_at DOUBLE,\n"
           "    outcome TEXT NOT NULL,\n"
           "    coalesced BOOLEAN NOT NULL DEFAULT 0,\n"
           "    error_message TEXT,\n"
           "    finished_at DOUBLE\n"
           ");\n"
           "CREATE INDEX idx_scheduler_fire_fired ON scheduler_fire(fired_at);\n"
           "CREATE TABLE contact_name_cache (\n"
           "    handle TEXT PRIMARY KEY,\n"
           "    normalized_handle TEXT,\n"
           "    display_name TEXT NOT NULL,\n"
           "    source TEXT NOT NULL,\n"
           "    resolved_at DOUBLE NOT NULL\n"
           ");\n"
           "CREATE INDEX idx_contact_name_cache_normalized ON contact_name_cache(normalized_handle);\n"},
    {"v5", "ALTER TABLE heartbeat_run ADD COLUMN surface_model TEXT;\n"
           "ALTER TABLE heartbeat_run ADD COLUMN shadow_report_text TEXT;\n"
           "ALTER TABLE heartbeat_run ADD COLUMN shadow_model TEXT;\n"
           "ALTER TABLE heartbeat_run ADD COLUMN shadow_error_message TEXT;\n"},
    {"v6_run_coverage", "ALTER TABLE heartbeat_run ADD COLUMN channels_read TEXT;\n"
                        "ALTER TABLE heartbeat_run ADD COLUMN failed_channel_ids TEXT;\n"
                        "ALTER TABLE heartbeat_run ADD COLUMN read_window_start DOUBLE;\n"
                        "ALTER TABLE heartbeat_run ADD COLUMN read_window_end DOUBLE;\n"
                        "ALTER TABLE heartbeat_run ADD COLUMN delivered_at DOUBLE;\n"},
    {"v7_brief_feedback", "ALTER TABLE heartbeat_run ADD COLUMN brief_feedback_kinds TEXT;\n"},
};

// --- statements -------------------------------------------------------------

constexpr const char* kRunSelectionColumns =
    "SELECT id, started_at, finished_at, status, summary, report_text,\n"
    "       surface_model, shadow_report_text, shadow_model, shadow_error_message,\n"
    "       input_tokens_total, output_tokens_total, cost_usd, error_message,\n"
    "       scheduled_slot_at, trigger_source, coalesced, schedule_kind,\n"
    "       channels_read, failed_channel_ids, read_window_start, read_window_end, delivered_at\n"
    "FROM heartbeat_run";

// Lists runs newest first by start time, up to the bound limit. mostRecentRun reuses it with a
// limit of 1.
const std::string kRecentRunsSQL = std::string(kRunSelectionColumns) + "\nORDER BY started_at DESC\nLIMIT ?";

// Considers only scheduled runs of one schedule kind that completed as success or partial and
// carry a slot. It orders them by slot, not by start time, so a late retry of an old slot does not
// win.
const std::string kLastCompletedSlotSQL = std::string(kRunSelectionColumns) + "\nWHERE schedule_kind = ?"
                                                                              "\n  AND trigger_source = ?"
                                                                              "\n  AND scheduled_slot_at IS NOT NULL"
                                                                              "\n  AND status IN ('success', 'partial')"
                                                                              "\nORDER BY scheduled_slot_at DESC"
                                                                              "\nLIMIT 1";

// The 23 placeholders follow the same column order as kRunSelectionColumns. recordRun's bind
// indices 1 to 23 depend on that order.
constexpr const char* kInsertRunSQL =
    "INSERT INTO heartbeat_run (\n"
    "    id, started_at, finished_at, status, summary, report_text,\n"
    "    surface_model, shadow_report_text, shadow_model, shadow_error_message,\n"
    "    input_tokens_total, output_tokens_total, cost_usd, error_message,\n"
    "    scheduled_slot_at, trigger_source, coalesced, schedule_kind,\n"
    "       channels_read, failed_channel_ids, read_window_start, read_window_end, delivered_at\n"
    " ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Keeps the N newest runs by started_at and deletes the rest. A run just inserted is deleted too
// if it started before all of the N newest.
constexpr const char* kKeepNewestRunsSQL = "DELETE FROM heartbeat_run\n"
                                           "WHERE id NOT IN (\n"
                                           "    SELECT id FROM heartbeat_run\n"
                                           "    ORDER BY started_at DESC\n"
                                           "    LIMIT ?\n"
                                           ")";

// The comparison is strictly less-than, so a run that started exactly at the cutoff is kept.
constexpr const char* kDeleteRunsBeforeSQL = "DELETE FROM heartbeat_run WHERE started_at < ?";

// Matches scheduled_slot_at by exact equality of doubles. A caller must pass the very value that
// was stored for the slot.
constexpr const char* kCompletedSlotCountSQL = "SELECT COUNT(*) FROM heartbeat_run\n"
                                               "WHERE scheduled_slot_at = ?\n"
                                               "  AND schedule_kind = ?\n"
                                               "  AND trigger_source = ?\n"
                                               "  AND status IN ('success', 'partial')";

// Orders by finished_at, not started_at. Its only column is that finish time.
constexpr const char* kLastSuccessfulRunSQL = "SELECT finished_at FROM heartbeat_run\n"
                                              "WHERE status IN ('success', 'partial')\n"
                                              "ORDER BY finished_at DESC\n"
                                              "LIMIT 1";

// The column order here is what fireFromRow's indices 0 to 8 expect.
constexpr const char* kFireColumns = "SELECT id, fired_at, schedule_kind, plist_name, selected_slot_at,\n"
                                     "       outcome, coalesced, error_message, finished_at\n"
                                     "FROM scheduler_fire";

const std::string kRecentFiresSQL = std::string(kFireColumns) + "\nORDER BY fired_at DESC\nLIMIT ?";

constexpr const char* kInsertFireSQL = "INSERT INTO scheduler_fire (\n"
                                       "    id, fired_at, schedule_kind, plist_name, selected_slot_at,\n"
                                       "    outcome, coalesced, error_message, finished_at\n"
                                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Like the run trim, this keeps the newest fires by fired_at and drops everything older.
constexpr const char* kKeepNewestFiresSQL = "DELETE FROM scheduler_fire\n"
                                            "WHERE id NOT IN (\n"
                                            "    SELECT id FROM scheduler_fire\n"
                                            "    ORDER BY fired_at DESC\n"
                                            "    LIMIT ?\n"
                                            ")";

// COALESCE keeps the stored slot and finish time when NULL is bound for them. Outcome, coalesced
// and error_message are always overwritten, so a NULL error clears an earlier one.
constexpr const char* kUpdateFireSQL = "UPDATE scheduler_fire\n"
                                       "SET outcome = ?,\n"
                                       "    selected_slot_at = COALESCE(?, selected_slot_at),\n"
                                       "    coalesced = ?,\n"
                                       "    error_message = ?,\n"
                                       "    finished_at = COALESCE(?, finished_at)\n"
                                       "WHERE id = ?";

constexpr const char* kRunnerStateReadSQL = "SELECT value_double FROM runner_state WHERE key = ?";
// runner_state holds one double per key. Writing a key replaces its value in place.
constexpr const char* kRunnerStateUpsertSQL = "INSERT INTO runner_state (key, value_double)\n"
                                              "VALUES (?, ?)\n"
                                              "ON CONFLICT(key) DO UPDATE SET value_double = excluded.value_double";

// The column order matches contactFromRow: handle, normalized_handle, display_name, source,
// resolved_at.
constexpr const char* kContactColumns = "SELECT handle, normalized_handle, display_name, source, resolved_at\n"
                                        "FROM contact_name_cache";

// Rows are keyed on the trimmed raw handle. A second upsert for the same handle replaces every
// other column, including the normalized key.
constexpr const char* kContactUpsertSQL = "INSERT INTO contact_name_cache (handle, normalized_handle, display_name, "
                                          "source, resolved_at)\n"
                                          "VALUES (?, ?, ?, ?, ?)\n"
                                          "ON CONFLICT(handle) DO UPDATE SET\n"
                                          "    normalized_handle = excluded.normalized_handle,\n"
                                          "    display_name = excluded.display_name,\n"
                                          "    source = excluded.source,\n"
                                          "    resolved_at = excluded.resolved_at";

constexpr const char* kLastFallbackKey = "last_fallback_at";
// Holds the day-start instant that the two count keys below belong to. The counts are trusted only
// while it matches the current day start.
constexpr const char* kLedgerDayKey = "brief_ledger_day";
constexpr const char* kLedgerManualPullsKey = "brief_ledger_manual_pulls";
constexpr const char* kLedgerBriefsSentKey = "brief_ledger_briefs_sent";

// --- helpers ----------------------------------------------------------------

std::string describe(const std::exception& e) {
    // The project's own Error type is described through description(); any other exception falls
    // back to what().
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->description();
    return e.what();
}

// Ids are bound in canonical upper-case form; a text that is no UUID is bound
// as given and simply matches nothing the store wrote.
std::string idText(std::string_view id) {
    // For example, a lower-case UUID text is bound in its upper-case canonical form, which is the
    // form recordRun stored.
    return canonicalUUIDString(id).value_or(std::string(id));
}

// A bind with no value binds SQL NULL, so an absent optional becomes a NULL column.
void bindOptional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
    if (v)
        q.bind(index, *v);
    else
        q.bind(index);
}

void bindOptional(SQLite::Statement& q, int index, const std::optional<double>& v) {
    if (v)
        q.bind(index, *v);
    else
        q.bind(index);
}

// A list column: compact JSON array of strings, or NULL when absent or when
// the list cannot be written as JSON (texts that are not UTF-8).
std::optional<std::string> encodeList(const std::optional<std::vector<std::string>>& list) {
    // An absent list is stored as NULL and an empty list as "[]". runFromRow keeps that
    // difference, and coverageAvailability relies on it.
    if (!list) return std::nullopt;
    try {
        Json array = Json::array();
        for (const auto& s : *list)
            array.push_back(s);
        // nlohmann::json's dump throws on strings that are not valid UTF-8; the catch turns that
        // into NULL.
        return array.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Anything but a JSON array of strings reads as an absent list, never an error.
std::optional<std::vector<std::string>> decodeList(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    // With exceptions turned off, text that does not parse yields a discarded value instead of
    // throwing.
    Json parsed = Json::parse(column.getString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(parsed.size());
    for (const auto& e : parsed) {
        // A single non-string element drops the whole list. For example, ["a", 1] reads as absent,
        // not as ["a"].
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::string> optionalText(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

std::optional<double> optionalDouble(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getDouble();
}

// Rows written by other builds may hold anything; a row whose required
// columns do not read is left out, never an error.
std::optional<HeartbeatRun> runFromRow(SQLite::Statement& q) {
    // Indices follow kRunSelectionColumns: 0 is id, 3 is status, 15 is trigger_source, 17 is
    // schedule_kind, and 18 to 22 are the coverage columns.
    auto c = [&](int i) { return q.getColumn(i); };
    // id, started_at, finished_at, status and summary are required. A NULL in any of them skips
    // the row.
    if (c(0).isNull() || c(1).isNull() || c(2).isNull() || c(3).isNull() || c(4).isNull()) return std::nullopt;
    auto id = canonicalUUIDString(c(0).getString());
    if (!id) return std::nullopt;
    auto status = HeartbeatRun::statusFromRaw(c(3).getString());
    if (!status) return std::nullopt;

    // Any trigger text other than "scheduled", including NULL, reads as manual. That matches the
    // default value that v3 gave old rows.
    const auto trigger = !c(15).isNull() && c(15).getString() == "scheduled" ? HeartbeatTriggerSource::scheduled
                                                                             : HeartbeatTriggerSource::manual;
    std::optional<HeartbeatScheduleKind> kind;
    // An unknown schedule-kind text leaves kind empty instead of dropping the row.
    if (!c(17).isNull()) kind = heartbeatScheduleKind(c(17).getString());

    // NULL token counts and NULL cost read as zero, and a NULL coalesced flag reads as false.
    return HeartbeatRun(*id, c(1).getDouble(), c(2).getDouble(), *status, c(4).getString(), optionalText(c(5)),
                        optionalText(c(6)), optionalText(c(7)), optionalText(c(8)), optionalText(c(9)),
                        c(10).isNull() ? 0 : c(10).getInt64(), c(11).isNull() ? 0 : c(11).getInt64(),
                        c(12).isNull() ? 0.0 : c(12).getDouble(), optionalText(c(13)), optionalDouble(c(14)), trigger,
                        c(16).isNull() ? false : c(16).getInt64() != 0, kind, decodeList(c(18)), decodeList(c(19)),
                        optionalDouble(c(20)), optionalDouble(c(21)), optionalDouble(c(22)));
}

std::optional<SchedulerFireRecord> fireFromRow(SQLite::Statement& q) {
    auto c = [&](int i) { return q.getColumn(i); };
    // The required columns are id, fired_at, schedule_kind, plist_name and outcome. An unknown
    // kind or outcome text also skips the row.
    if (c(0).isNull() || c(1).isNull() || c(2).isNull() || c(3).isNull() || c(5).isNull()) return std::nullopt;
    auto id = canonicalUUIDString(c(0).getString());
    if (!id) return std::nullopt;
    auto kind = heartbeatScheduleKind(c(2).getString());
    if (!kind) return std::nullopt;
    auto outcome = schedulerFireOutcome(c(5).getString());
    if (!outcome) return std::nullopt;
    return SchedulerFireRecord{*id,
                               c(1).getDouble(),
                               *kind,
                               c(3).getString(),
                               optionalDouble(c(4)),
                               *outcome,
                               c(6).isNull() ? false : c(6).getInt64() != 0,
                               optionalText(c(7)),
                               optionalDouble(c(8))};
}

std::optional<ContactNameCacheEntry> contactFromRow(SQLite::Statement& q) {
    auto c = [&](int i) { return q.getColumn(i); };
    // Only normalized_handle may be NULL. A NULL in any other column skips the row.
    if (c(0).isNull() || c(2).isNull() || c(3).isNull() || c(4).isNull()) return std::nullopt;
    return ContactNameCacheEntry{c(0).getString(), optionalText(c(1)), c(2).getString(), c(3).getString(),
                                 c(4).getDouble()};
}

// The callback binds the statement's parameters. Because unreadable rows are skipped, a query with
// LIMIT n may return fewer than n runs.
std::vector<HeartbeatRun> selectRuns(SQLite::Database& db, const std::string& sql,
                                     const std::function<void(SQLite::Statement&)>& bind) {
    SQLite::Statement q(db, sql);
    bind(q);
    std::vector<HeartbeatRun> runs;
    while (q.executeStep())
        if (auto run = runFromRow(q)) runs.push_back(std::move(*run));
    return runs;
}

// Returns an empty list when there is no such run or the column is NULL or malformed. Unknown kind
// texts are dropped one by one, and the others are kept.
std::vector<BriefFeedbackKind> readFeedbackKinds(SQLite::Database& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT brief_feedback_kinds FROM heartbeat_run WHERE id = ?");
    q.bind(1, id);
    std::vector<BriefFeedbackKind> kinds;
    if (!q.executeStep()) return kinds;
    auto list = decodeList(q.getColumn(0));
    if (!list) return kinds;
    for (const auto& raw : *list)
        if (auto kind = briefFeedbackKind(raw)) kinds.push_back(*kind);
    return kinds;
}

// A missing key and a NULL value both read as empty. Query errors propagate to the caller, unlike
// readLedgerValue.
std::optional<double> readRunnerStateValue(SQLite::Database& db, const char* key) {
    SQLite::Statement q(db, kRunnerStateReadSQL);
    q.bind(1, key);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getDouble();
}

void upsertRunnerState(SQLite::Database& db, const char* key, double value) {
    SQLite::Statement q(db, kRunnerStateUpsertSQL);
    q.bind(1, key);
    q.bind(2, value);
    q.exec();
}

// Ledger reads fail open: a value that cannot be read counts as nothing
// recorded, so a damaged key never blocks a delivery or a manual check.
std::optional<double> readLedgerValue(SQLite::Database& db, const char* key) {
    try {
        return readRunnerStateValue(db, key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// For example, 3.0 gives 3 and 2.7 truncates to 2, while 0.5, negative values and NaN all give 0.
// The upper bound keeps the cast within int64_t.
int64_t ledgerCount(std::optional<double> v) {
    // Only whole, non-negative numbers are ever written; anything else that is
    // not a count in range reads as 0.
    if (!v || !std::isfinite(*v) || *v < 1 || *v >= 9223372036854775807.0) return 0;
    return static_cast<int64_t>(*v);
}

// Starts from zero counts for dayStart. Stored counts are used only when the stored day lies
// within one second of dayStart. A new day therefore reads as zero without anything being written:
// a day stored as 1,000,000 against a dayStart of 1,086,400 yields 0 and 0.
HeartbeatStateStore::DailyBriefLedger readLedger(SQLite::Database& db, double dayStart) {
    HeartbeatStateStore::DailyBriefLedger ledger{dayStart, 0, 0};
    auto storedDay = readLedgerValue(db, kLedgerDayKey);
    if (!storedDay || !(std::fabs(*storedDay - dayStart) < 1)) return ledger;
    ledger.manualPulls = ledgerCount(readLedgerValue(db, kLedgerManualPullsKey));
    ledger.briefsSent = ledgerCount(readLedgerValue(db, kLedgerBriefsSentKey));
    return ledger;
}

// found tells "no row" apart from "a row that contactFromRow rejects". In the second case found is
// true and the result is empty.
std::optional<ContactNameCacheEntry> firstContact(SQLite::Database& db, const std::string& sql,
                                                  const std::string& value, bool* found) {
    SQLite::Statement q(db, sql);
    q.bind(1, value);
    if (!q.executeStep()) {
        *found = false;
        return std::nullopt;
    }
    *found = true;
    return contactFromRow(q);
}

// errno must be passed in straight after the failing call, before anything else can change it.
[[noreturn]] void throwErrno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

// The return value of chmod is ignored on purpose.
void setMode(const fs::path& p, mode_t mode) {
    // Permission changes are best effort: the store opens regardless.
    (void)::chmod(p.c_str(), mode);
}

} // namespace

// --- calendar ------------------------------------------------------------------

double HeartbeatStateStore::Calendar::startOfDay(double t) const {
    // An empty zone id means the process's local time zone, through date::startOfLocalDay.
    if (timeZoneID.empty()) return date::startOfLocalDay(t);
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneID));
    icu::GregorianCalendar cal(zone, status); // adopts the zone
    // If the calendar cannot be built, the local-day start is returned instead.
    if (U_FAILURE(status)) return date::startOfLocalDay(t);
    // A day starts at its earliest instant: when clocks fall back over
    // midnight, at the first of the two midnights; when they skip it, at the
    // first time the day has.
    cal.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    cal.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    // ICU's UDate is in milliseconds. For example, t = 86400.5 seconds is set as 86,400,500 ms.
    cal.setTime(t * 1000.0, status);
    // Clearing hour through millisecond gives midnight of the same calendar day in that zone.
    // getTime then resolves it, using the wall-time options above.
    cal.set(UCAL_HOUR_OF_DAY, 0);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
    UDate start = cal.getTime(status);
    if (U_FAILURE(status)) return date::startOfLocalDay(t);
    // Converts back to seconds since 1970 for the caller.
    return start / 1000.0;
}

// --- opening and migrating -----------------------------------------------------

HeartbeatStateStore::HeartbeatStateStore(const Opener& opener) {
    try {
        m_queue = opener();
        // An opener that returns no connection is reported as an open failure, just as a throwing
        // opener is.
        if (!m_queue) throw HeartbeatStateStoreError::openFailed("No database connection.");
        // A store that cannot write would lose every run without a word;
        // refuse it so the caller can fall back.
        if (sqlite3_db_readonly(m_queue->getHandle(), "main") == 1)
            throw HeartbeatStateStoreError::openFailed(sqlite3_errstr(SQLITE_READONLY));
        // Migrations finish before the constructor returns. Every other method therefore sees the
        // full schema.
        migrate(*m_queue);
    } catch (const HeartbeatStateStoreError&) {
        // Clearing the handle ensures no half-opened store is kept. Store errors pass through
        // unchanged, and any other exception becomes openFailed with its description.
        m_queue.reset();
        throw;
    } catch (const std::exception& e) {
        m_queue.reset();
        throw HeartbeatStateStoreError::openFailed(describe(e));
    }
}

HeartbeatStateStore::~HeartbeatStateStore() = default;

const std::vector<std::string>& HeartbeatStateStore::migrationIdentifiers() {
    // Built once, in the order of kMigrations.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> v;
        for (const auto& m : kMigrations)
            v.emplace_back(m.identifier);
        return v;
    }();
    return ids;
}

HeartbeatStateStore::Opener HeartbeatStateStore::defaultOpener() {
    return []() -> std::unique_ptr<SQLite::Database> {
        // Both directory levels must exist before SQLite can create the file. A failure is
        // reported with the errno of the failed creation.
        const fs::path support = platform::applicationSupportDirectory();
        if (!platform::createPrivateDirectories(support)) throwErrno("Could not create " + support.string(), errno);
        const fs::path folder = support / "app.kestrovel.mac";
        if (!platform::createPrivateDirectories(folder)) throwErrno("Could not create " + folder.string(), errno);
        // The folder is set to 0700 even if it already existed with looser permissions.
        setMode(folder, 0700);

        const fs::path file = folder / "heartbeat.sqlite";
        // Create a missing file private from its first moment; an existing
        // file is neither truncated nor otherwise touched here.
        if (int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);

        // The open waits up to kBusyTimeoutMs for locks held by other connections.
        auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                     kBusyTimeoutMs);
        setMode(file, 0600);
        // The WAL and shared-memory side files exist only while the database uses WAL mode. An
        // error from the existence check is ignored through ec.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::path side = folder / (std::string("heartbeat.sqlite") + suffix);
            std::error_code ec;
            if (fs::exists(side, ec)) setMode(side, 0600);
        }
        return db;
    };
}

// Each call yields a new, empty database with no busy timeout. The constructor migrates it from
// scratch.
HeartbeatStateStore::Opener HeartbeatStateStore::inMemoryOpener() {
    return
        []() { return std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); };
}

void HeartbeatStateStore::migrate(SQLite::Database& db) {
    // A fresh database has no bookkeeping table yet, and that reads as no migrations applied. NULL
    // identifiers are ignored.
    auto appliedIdentifiers = [&db]() {
        std::set<std::string> applied;
        SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        exists.bind(1, kMigrationsTable);
        if (!exists.executeStep()) return applied;
        SQLite::Statement q(db, std::string("SELECT identifier FROM ") + kMigrationsTable);
        while (q.executeStep())
            if (!q.getColumn(0).isNull()) applied.insert(q.getColumn(0).getString());
        return applied;
    };

    // Identifiers we do not know come from a newer build; its extra tables
    // and columns are left alone and the known ones keep working.
    const std::set<std::string> applied = appliedIdentifiers();
    for (const auto& m : kMigrations) {
        if (applied.count(m.identifier)) continue;
        // Each migration gets its own write transaction. The write lock is taken before the
        // applied set is read again below.
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        // The bookkeeping table is created inside the first transaction, so it exists before the
        // first identifier is recorded.
        db.exec(std::string("CREATE TABLE IF NOT EXISTS ") + kMigrationsTable +
                " (identifier TEXT NOT NULL PRIMARY KEY)");
        // The other program may have applied it while this one waited for the lock.
        if (appliedIdentifiers().count(m.identifier)) {
            // Committing an empty transaction just releases the lock.
            tx.commit();
            continue;
        }
        // If any statement fails, the exception leaves tx uncommitted and its destructor rolls
        // back the migration together with its record. The constructor then reports openFailed.
        db.exec(m.sql);
        SQLite::Statement record(db, std::string("INSERT INTO ") + kMigrationsTable + " (identifier) VALUES (?)");
        record.bind(1, m.identifier);
        record.exec();
        tx.commit();
    }
}

// --- execution wrappers ----------------------------------------------------------

template <class F> auto HeartbeatStateStore::readBlock(F&& body) {
    // The mutex serialises all use of this one connection by the instance's callers. The deferred
    // transaction makes the several queries of one body (for example contactNameCacheStats) read
    // one snapshot.
    std::lock_guard lock(m_mutex);
    try {
        SQLite::Transaction tx(*m_queue, SQLite::TransactionBehavior::DEFERRED);
        // if constexpr lets one wrapper serve bodies that return nothing as well as bodies that
        // return a value.
        if constexpr (std::is_void_v<decltype(body(*m_queue))>) {
            body(*m_queue);
            tx.commit();
        } else {
            auto result = body(*m_queue);
            tx.commit();
            return result;
        }
    } catch (const HeartbeatStateStoreError&) {
        // Store errors pass through unchanged. Anything else, including SQLite exceptions, becomes
        // a read error, and an uncommitted transaction is rolled back on unwind.
        throw;
    } catch (const std::exception& e) {
        throw HeartbeatStateStoreError::read(describe(e));
    }
}

// Exceptions from the body or from SQLite propagate as they are, without mapping.
// markDeliveryUnconfirmed and markRedelivered use this form, so their callers see the underlying
// exception type.
template <class F> auto HeartbeatStateStore::writeBlockUnmapped(F&& body) {
    std::lock_guard lock(m_mutex);
    // IMMEDIATE takes the write lock up front: a deferred transaction that
    // later upgrades can fail at once with "busy" instead of waiting.
    SQLite::Transaction tx(*m_queue, SQLite::TransactionBehavior::IMMEDIATE);
    if constexpr (std::is_void_v<decltype(body(*m_queue))>) {
        body(*m_queue);
        tx.commit();
    } else {
        auto result = body(*m_queue);
        tx.commit();
        return result;
    }
}

template <class F> auto HeartbeatStateStore::writeBlock(F&& body) {
    try {
        // Same transaction behaviour as writeBlockUnmapped, with any exception that is not a store
        // error mapped to a write error.
        return writeBlockUnmapped(std::forward<F>(body));
    } catch (const HeartbeatStateStoreError&) {
        throw;
    } catch (const std::exception& e) {
        throw HeartbeatStateStoreError::write(describe(e));
    }
}

// --- run history -------------------------------------------------------------------

void HeartbeatStateStore::recordRun(const HeartbeatRun& run) {
    // The id is checked before any lock is taken. The canonical form is what gets stored, and it
    // is what idText later matches against.
    auto id = canonicalUUIDString(run.id);
    if (!id) throw HeartbeatStateStoreError::write("The run id is not a UUID: " + run.id);
    writeBlock([&](SQLite::Database& db) {
        SQLite::Statement insert(db, kInsertRunSQL);
        insert.bind(1, *id);
        insert.bind(2, run.startedAt);
        insert.bind(3, run.finishedAt);
        insert.bind(4, std::string(HeartbeatRun::rawValue(run.status)));
        insert.bind(5, run.summary);
        bindOptional(insert, 6, run.reportText);
        bindOptional(insert, 7, run.surfaceModel);
        bindOptional(insert, 8, run.shadowReportText);
        bindOptional(insert, 9, run.shadowModel);
        bindOptional(insert, 10, run.shadowErrorMessage);
        insert.bind(11, static_cast<int64_t>(run.inputTokensTotal));
        insert.bind(12, static_cast<int64_t>(run.outputTokensTotal));
        insert.bind(13, run.costUsd);
        bindOptional(insert, 14, run.errorMessage);
        bindOptional(insert, 15, run.scheduledSlotAt);
        // Only the two known trigger texts are written, matching how runFromRow reads them back.
        insert.bind(16, run.triggerSource == HeartbeatTriggerSource::manual ? "manual" : "scheduled");
        insert.bind(17, run.coalesced ? 1 : 0);
        bindOptional(insert, 18,
                     run.scheduleKind ? std::optional<std::string>(rawValue(*run.scheduleKind)) : std::nullopt);
        // A channel list that cannot be encoded is stored as NULL, which later reads as a run that
        // cannot say which channels it read.
        bindOptional(insert, 19, encodeList(run.channelsRead));
        bindOptional(insert, 20, encodeList(run.failedChannelIDs));
        bindOptional(insert, 21, run.readWindowStart);
        bindOptional(insert, 22, run.readWindowEnd);
        bindOptional(insert, 23, run.deliveredAt);
        // A duplicate id violates the primary key and throws. The write error rolls back the whole
        // transaction, including the pruning below.
        insert.exec();

        SQLite::Statement keepNewest(db, kKeepNewestRunsSQL);
        keepNewest.bind(1, static_cast<int64_t>(runHistoryLimit));
        keepNewest.exec();

        // The age cap is measured from the new run's start, not the wall clock. For example, a run
        // starting at 1,000,000 s with a 100,000 s cap removes runs that started before 900,000.
        SQLite::Statement ageCap(db, kDeleteRunsBeforeSQL);
        ageCap.bind(1, run.startedAt - kRunHistoryMaxAgeSeconds);
        ageCap.exec();
    });
}

// Returns up to limit runs, newest first.
std::vector<HeartbeatRun> HeartbeatStateStore::recentRuns(int64_t limit) {
    return readBlock([&](SQLite::Database& db) {
        return selectRuns(db, kRecentRunsSQL, [&](SQLite::Statement& q) { q.bind(1, static_cast<int64_t>(limit)); });
    });
}

// Only the newest row is looked at. If it is unreadable the result is empty, rather than the next
// row.
std::optional<HeartbeatRun> HeartbeatStateStore::mostRecentRun() {
    return readBlock([&](SQLite::Database& db) -> std::optional<HeartbeatRun> {
        SQLite::Statement q(db, kRecentRunsSQL);
        q.bind(1, static_cast<int64_t>(1));
        if (!q.executeStep()) return std::nullopt;
        return runFromRow(q);
    });
}

void HeartbeatStateStore::deleteAllRuns() {
    writeBlock([](SQLite::Database& db) { db.exec("DELETE FROM heartbeat_run"); });
}

// Unlike recordRun, this measures the age cap from the now given by the caller.
void HeartbeatStateStore::pruneRunsOlderThanAgeCap(double now) {
    writeBlock([&](SQLite::Database& db) {
        SQLite::Statement q(db, kDeleteRunsBeforeSQL);
        q.bind(1, now - kRunHistoryMaxAgeSeconds);
        q.exec();
    });
}

// True when at least one scheduled run of this kind completed as success or partial for exactly
// this slot value.
bool HeartbeatStateStore::hasCompletedScheduledSlot(double slotAt, HeartbeatScheduleKind scheduleKind) {
    return readBlock([&](SQLite::Database& db) {
        SQLite::Statement q(db, kCompletedSlotCountSQL);
        q.bind(1, slotAt);
        q.bind(2, std::string(rawValue(scheduleKind)));
        q.bind(3, "scheduled");
        if (!q.executeStep() || q.getColumn(0).isNull()) return false;
        return q.getColumn(0).getInt64() > 0;
    });
}

// If the highest-slot row is unreadable, the result is empty even when older rows would read.
std::optional<HeartbeatRun> HeartbeatStateStore::lastCompletedScheduledSlot(HeartbeatScheduleKind scheduleKind) {
    return readBlock([&](SQLite::Database& db) -> std::optional<HeartbeatRun> {
        SQLite::Statement q(db, kLastCompletedSlotSQL);
        q.bind(1, std::string(rawValue(scheduleKind)));
        q.bind(2, "scheduled");
        if (!q.executeStep()) return std::nullopt;
        return runFromRow(q);
    });
}

// Returns only the finish time of the newest success or partial run, or empty when there is none.
std::optional<double> HeartbeatStateStore::lastSuccessfulRun() {
    return readBlock([&](SQLite::Database& db) -> std::optional<double> {
        SQLite::Statement q(db, kLastSuccessfulRunSQL);
        if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getDouble();
    });
}

// The run is downgraded to partial and delivered_at is cleared. An absent error stores NULL. An id
// that matches no row updates nothing and raises no error.
void HeartbeatStateStore::markDeliveryUnconfirmed(const HeartbeatRun& run, const std::optional<std::string>& error) {
    writeBlockUnmapped([&](SQLite::Database& db) {
        SQLite::Statement q(db, "UPDATE heartbeat_run SET status = 'partial', summary = 'Delivery unconfirmed', "
                                "error_message = ?, delivered_at = NULL WHERE id = ?");
        bindOptional(q, 1, error);
        q.bind(2, idText(run.id));
        q.exec();
    });
}

void HeartbeatStateStore::markRedelivered(const HeartbeatRun& run, double at) {
    // The status comes from the failed channel list of the run passed in, not from the stored row.
    // Any failed channel makes it partial.
    const bool partial = run.failedChannelIDs && !run.failedChannelIDs->empty();
    writeBlockUnmapped([&](SQLite::Database& db) {
        SQLite::Statement q(db, "UPDATE heartbeat_run SET status = ?, summary = ?, error_message = NULL, "
                                "delivered_at = ? WHERE id = ?");
        q.bind(1, partial ? "partial" : "success");
        q.bind(2, "Brief delivered");
        q.bind(3, at);
        q.bind(4, idText(run.id));
        q.exec();
    });
}

std::vector<BriefFeedbackKind> HeartbeatStateStore::briefFeedbackKinds(std::string_view runID) {
    const std::string id = idText(runID);
    // Reads the kinds inside a deferred transaction. An unknown run gives an empty list.
    return readBlock([&](SQLite::Database& db) { return readFeedbackKinds(db, id); });
}

void HeartbeatStateStore::recordBriefFeedback(std::string_view runID, BriefFeedbackKind kind) {
    const std::string id = idText(runID);
    // The read and the update share one write transaction, so feedback given
    // in both programs at once cannot drop either kind.
    writeBlock([&](SQLite::Database& db) {
        // Giving the same kind twice is a no-op. The kinds keep the order in which they were first
        // given. For a run id that is not stored, the UPDATE below matches nothing.
        auto kinds = readFeedbackKinds(db, id);
        for (auto k : kinds)
            if (k == kind) return;
        kinds.push_back(kind);
        std::vector<std::string> raw;
        for (auto k : kinds)
            raw.emplace_back(rawValue(k));
        SQLite::Statement q(db, "UPDATE heartbeat_run SET brief_feedback_kinds = ? WHERE id = ?");
        bindOptional(q, 1, encodeList(raw));
        q.bind(2, id);
        q.exec();
    });
}

// --- scheduler fires ---------------------------------------------------------------

void HeartbeatStateStore::recordSchedulerFire(const SchedulerFireRecord& fire) {
    // Same id rule as recordRun: the fire is rejected before any write when its id is not a UUID.
    auto id = canonicalUUIDString(fire.id);
    if (!id) throw HeartbeatStateStoreError::write("The fire id is not a UUID: " + fire.id);
    writeBlock([&](SQLite::Database& db) {
        SQLite::Statement insert(db, kInsertFireSQL);
        insert.bind(1, *id);
        insert.bind(2, fire.firedAt);
        insert.bind(3, std::string(rawValue(fire.scheduleKind)));
        insert.bind(4, fire.plistName);
        bindOptional(insert, 5, fire.selectedSlotAt);
        insert.bind(6, std::string(rawValue(fire.outcome)));
        insert.bind(7, fire.coalesced ? 1 : 0);
        bindOptional(insert, 8, fire.errorMessage);
        bindOptional(insert, 9, fire.finishedAt);
        insert.exec();

        SQLite::Statement keepNewest(db, kKeepNewestFiresSQL);
        // Keeps only the newest fires by fired_at, counted after the insert.
        keepNewest.bind(1, static_cast<int64_t>(schedulerFireHistoryLimit));
        keepNewest.exec();
    });
}

void HeartbeatStateStore::updateSchedulerFire(std::string_view id, SchedulerFireOutcome outcome,
                                              std::optional<double> selectedSlotAt, bool coalesced,
                                              const std::optional<std::string>& errorMessage,
                                              std::optional<double> finishedAt) {
    // An id that matches no stored fire updates nothing and raises no error.
    const std::string key = idText(id);
    writeBlock([&](SQLite::Database& db) {
        SQLite::Statement q(db, kUpdateFireSQL);
        q.bind(1, std::string(rawValue(outcome)));
        bindOptional(q, 2, selectedSlotAt);
        q.bind(3, coalesced ? 1 : 0);
        bindOptional(q, 4, errorMessage);
        bindOptional(q, 5, finishedAt);
        q.bind(6, key);
        q.exec();
    });
}

// Fires come newest first. Unreadable rows are skipped, so fewer than limit may come back.
std::vector<SchedulerFireRecord> HeartbeatStateStore::recentSchedulerFires(int64_t limit) {
    return readBlock([&](SQLite::Database& db) {
        SQLite::Statement q(db, kRecentFiresSQL);
        q.bind(1, static_cast<int64_t>(limit));
        std::vector<SchedulerFireRecord> fires;
        while (q.executeStep())
            if (auto fire = fireFromRow(q)) fires.push_back(std::move(*fire));
        return fires;
    });
}

// As with mostRecentRun, an unreadable newest row gives an empty result.
std::optional<SchedulerFireRecord> HeartbeatStateStore::mostRecentSchedulerFire() {
    return readBlock([&](SQLite::Database& db) -> std::optional<SchedulerFireRecord> {
        SQLite::Statement q(db, kRecentFiresSQL);
        q.bind(1, static_cast<int64_t>(1));
        if (!q.executeStep()) return std::nullopt;
        return fireFromRow(q);
    });
}

// --- watermarks, runner state, brief ledger ----------------------------------------

std::optional<double> HeartbeatStateStore::lastHeartbeatAt(std::string_view channel) {
    // Channel ids are matched exactly as given, with no trimming or case folding.
    return readBlock([&](SQLite::Database& db) -> std::optional<double> {
        SQLite::Statement q(db, "SELECT last_heartbeat_at FROM channel_watermark WHERE channel_id = ?");
        q.bind(1, std::string(channel));
        if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getDouble();
    });
}

// The watermark is replaced, not maximised, so a later call with an earlier time moves it back.
void HeartbeatStateStore::setLastHeartbeatAt(std::string_view channel, double at) {
    writeBlock([&](SQLite::Database& db) {
        SQLite::Statement q(db, "INSERT INTO channel_watermark (channel_id, last_heartbeat_at)\n"
                                "VALUES (?, ?)\n"
                                "ON CONFLICT(channel_id) DO UPDATE SET last_heartbeat_at = excluded.last_heartbeat_at");
        q.bind(1, std::string(channel));
        q.bind(2, at);
        q.exec();
    });
}

std::optional<double> HeartbeatStateStore::lastFallbackAt() {
    // Returns empty when no fallback stamp has been written.
    return readBlock([&](SQLite::Database& db) { return readRunnerStateValue(db, kLastFallbackKey); });
}

void HeartbeatStateStore::setLastFallbackAt(double at) {
    writeBlock([&](SQLite::Database& db) { upsertRunnerState(db, kLastFallbackKey, at); });
}

void HeartbeatStateStore::restoreLastFallbackAt(double stamped, std::optional<double> previous) {
    writeBlock([&](SQLite::Database& db) {
        // Restores only if the stored value still equals the stamp this caller wrote; a missing
        // value compares unequal. For example, with stamped 500 and previous 400, a stored 500
        // becomes 400, but a stored 600 written by someone else is left alone. With no previous
        // value the key is deleted.
        if (readRunnerStateValue(db, kLastFallbackKey) != stamped) return;
        if (previous) {
            upsertRunnerState(db, kLastFallbackKey, *previous);
            return;
        }
        SQLite::Statement q(db, "DELETE FROM runner_state WHERE key = ?");
        q.bind(1, kLastFallbackKey);
        q.exec();
    });
}

HeartbeatStateStore::DailyBriefLedger HeartbeatStateStore::dailyBriefLedger(double now, const Calendar& calendar) {
    // The day start is computed before the lock is taken, so ICU work is not done while holding
    // it.
    const double dayStart = calendar.startOfDay(now);
    return readBlock([&](SQLite::Database& db) { return readLedger(db, dayStart); });
}

// Unlike reserveBrief, this never checks the daily cap; it always counts. For example, a ledger
// still holding yesterday's day reads as 0/0 and becomes 1 manual pull and 1 brief after a manual
// call.
HeartbeatStateStore::DailyBriefLedger HeartbeatStateStore::recordBriefSent(bool manual, double now,
                                                                           const Calendar& calendar) {
    const double dayStart = calendar.startOfDay(now);
    // One write transaction from read to last upsert: briefs delivered by
    // both programs at the same moment are counted one after the other.
    return writeBlock([&](SQLite::Database& db) {
        DailyBriefLedger ledger = readLedger(db, dayStart);
        if (manual) ledger.manualPulls += 1;
        ledger.briefsSent += 1;
        upsertRunnerState(db, kLedgerDayKey, dayStart);
        upsertRunnerState(db, kLedgerManualPullsKey, static_cast<double>(ledger.manualPulls));
        upsertRunnerState(db, kLedgerBriefsSentKey, static_cast<double>(ledger.briefsSent));
        return ledger;
    });
}

HeartbeatStateStore::BriefReservation HeartbeatStateStore::reserveBrief(bool manual, double now,
                                                                        const Calendar& calendar) {
    const double dayStart = calendar.startOfDay(now);
    return writeBlock([&](SQLite::Database& db) {
        // isAtDailyCap decides on the counts as read. A denied reservation returns granted false
        // with the ledger as read and writes nothing.
        BriefReservation reservation{false, manual, readLedger(db, dayStart)};
        if (reservation.ledger.isAtDailyCap()) return reservation;
        DailyBriefLedger& ledger = reservation.ledger;
        if (manual) ledger.manualPulls += 1;
        ledger.briefsSent += 1;
        upsertRunnerState(db, kLedgerDayKey, dayStart);
        upsertRunnerState(db, kLedgerManualPullsKey, static_cast<double>(ledger.manualPulls));
        upsertRunnerState(db, kLedgerBriefsSentKey, static_cast<double>(ledger.briefsSent));
        reservation.granted = true;
        return reservation;
    });
}

void HeartbeatStateStore::releaseBrief(const BriefReservation& reservation) {
    // Only a granted reservation had counted anything, so only such a one is undone.
    if (!reservation.granted) return;
    const double dayStart = reservation.ledger.day;
    writeBlock([&](SQLite::Database& db) {
        const auto storedDay = readLedgerValue(db, kLedgerDayKey);
        // If the ledger has moved to another day since the reservation, the counts belong to that
        // day and are left untouched.
        if (!storedDay || !(std::fabs(*storedDay - dayStart) < 1)) return;
        DailyBriefLedger ledger = readLedger(db, dayStart);
        // Counts never go below zero. The day key is left as it is because it already matches.
        if (reservation.manual && ledger.manualPulls > 0) ledger.manualPulls -= 1;
        if (ledger.briefsSent > 0) ledger.briefsSent -= 1;
        upsertRunnerState(db, kLedgerManualPullsKey, static_cast<double>(ledger.manualPulls));
        upsertRunnerState(db, kLedgerBriefsSentKey, static_cast<double>(ledger.briefsSent));
    });
}

// --- contact-name cache -------------------------------------------------------------

void HeartbeatStateStore::upsertContactName(std::string_view handle, std::string_view displayName,
                                            std::string_view source, double resolvedAt) {
    // Handle and name are trimmed, and an empty result after trimming writes nothing. The
    // normalized key is NULL when the handle is not a phone handle.
    const std::string h = text::trimmed(handle);
    const std::string n = text::trimmed(displayName);
    if (h.empty() || n.empty()) return;
    const std::optional<std::string> key = PhoneHandleNormalizer::canonicalPhoneKey(h);
    writeBlock([&](SQLite::Database& db) {
        SQLite::Statement q(db, kContactUpsertSQL);
        q.bind(1, h);
        bindOptional(q, 2, key);
        q.bind(3, n);
        q.bind(4, std::string(source));
        q.bind(5, resolvedAt);
        q.exec();
    });
}

std::optional<ContactNameCacheEntry> HeartbeatStateStore::cachedContactName(std::string_view handle) {
    const std::string h = text::trimmed(handle);
    if (h.empty()) return std::nullopt;
    return readBlock([&](SQLite::Database& db) -> std::optional<ContactNameCacheEntry> {
        bool found = false;
        // An exact handle match comes first. If an exact row exists but does not read, the result
        // is empty and no normalized match is tried.
        auto exact = firstContact(db, std::string(kContactColumns) + "\nWHERE handle = ?\nLIMIT 1", h, &found);
        if (found) return exact;
        auto key = PhoneHandleNormalizer::canonicalPhoneKey(h);
        if (!key) return std::nullopt;
        // When several handles share one phone key, the most recently resolved entry wins.
        return firstContact(
            db, std::string(kContactColumns) + "\nWHERE normalized_handle = ?\nORDER BY resolved_at DESC\nLIMIT 1",
            *key, &found);
    });
}

std::vector<ContactNameCacheEntry> HeartbeatStateStore::allCachedContactNames() {
    return readBlock([&](SQLite::Database& db) {
        // Entries come most recently resolved first. Unreadable rows are left out.
        SQLite::Statement q(db, std::string(kContactColumns) + "\nORDER BY resolved_at DESC");
        std::vector<ContactNameCacheEntry> entries;
        while (q.executeStep())
            if (auto e = contactFromRow(q)) entries.push_back(std::move(*e));
        return entries;
    });
}

ContactNameCacheStats HeartbeatStateStore::contactNameCacheStats() {
    return readBlock([&](SQLite::Database& db) {
        ContactNameCacheStats stats;
        SQLite::Statement count(db, "SELECT COUNT(*) FROM contact_name_cache");
        // The count and the latest time are read in one deferred transaction, so both describe the
        // same state. On an empty table, MAX gives NULL and the latest time is left unset.
        if (count.executeStep() && !count.getColumn(0).isNull()) stats.count = count.getColumn(0).getInt64();
        SQLite::Statement latest(db, "SELECT MAX(resolved_at) FROM contact_name_cache");
        if (latest.executeStep() && !latest.getColumn(0).isNull())
            stats.mostRecentResolvedAt = latest.getColumn(0).getDouble();
        return stats;
    });
}

void HeartbeatStateStore::deleteAllContactNames() {
    // Removes every cached name, both exact and normalized, in one write transaction.
    writeBlock([](SQLite::Database& db) { db.exec("DELETE FROM contact_name_cache"); });
}

} // namespace kestrovel

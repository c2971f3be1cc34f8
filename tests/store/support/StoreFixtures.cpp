/*
 * Support code for the store tests. It provides gtest printers for store values, so a failed
 * EXPECT_EQ shows their contents (a JSON dump for runs and fires, the fields for the daily
 * ledger). It also builds runs and fires with unique ids and gives the expected store location.
 * The SQL helpers open their own short-lived SQLite connection on each call, apart from any
 * store's connection, so tests can plant rows and read schema and migration state directly.
 * fastFileOpener hands the store a connection set up for speed.
 */
#include "support/StoreFixtures.h"

#include "platform/Paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace kestrovel {

// Declared in namespace kestrovel so gtest finds these overloads through argument-dependent lookup
// when printing values in failures.
void PrintTo(const HeartbeatRun& run, std::ostream* os) {
    Json j = run;
    *os << j.dump();
}

void PrintTo(const SchedulerFireRecord& fire, std::ostream* os) {
    Json j = fire;
    *os << j.dump();
}

// std::fixed stays set on the stream after the day is printed, so later floating output to the
// same stream is fixed too.
void PrintTo(const HeartbeatStateStore::DailyBriefLedger& l, std::ostream* os) {
    *os << "{day " << std::fixed << l.day << ", manualPulls " << l.manualPulls << ", briefsSent " << l.briefsSent
        << "}";
}

} // namespace kestrovel

namespace kestrovel::test {

// Builds a UUID-shaped id from the process id and an atomic counter. For pid 0x1234 and counter 1
// this gives "00001234-0000-4000-8000-000000000001". The counter keeps ids distinct across threads
// in one process, and the pid part separates processes.
std::string newID() {
    static std::atomic<unsigned long long> counter{1};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-0000-4000-8000-%012llX", static_cast<unsigned>(::getpid()),
                  counter.fetch_add(1));
    return buf;
}

// Sets every optional field, uses non-ASCII report text and fractional times relative to
// startedAt, so one round trip exercises every heartbeat_run column.
HeartbeatRun fullRun(double startedAt) {
    return HeartbeatRun(newID(), startedAt, startedAt + 42.125, HeartbeatRun::Status::partial,
                        "2 messages need attention", "Brief text \u2014 \u00e9", "gpt-x", "shadow brief", "local-model",
                        "shadow failed", 1234, 567, 0.0125, "imessage read failed", startedAt - 60,
                        HeartbeatTriggerSource::scheduled, true, HeartbeatScheduleKind::halfHourlyTest,
                        std::vector<std::string>{"apple_mail", "imessage"}, std::vector<std::string>{"imessage"},
                        startedAt - 86400.5, startedAt - 0.25, startedAt + 40.5);
}

// The opposite of fullRun: every optional is nullopt, the lists are empty, and the trigger is
// manual.
HeartbeatRun simpleRun(double startedAt, HeartbeatRun::Status status) {
    return HeartbeatRun(newID(), startedAt, startedAt + 1, status, "Nothing to report", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, 0, 0, 0.0, std::nullopt, std::nullopt,
                        HeartbeatTriggerSource::manual, false, std::nullopt, std::vector<std::string>{},
                        std::vector<std::string>{}, std::nullopt, std::nullopt, std::nullopt);
}

// Starts from simpleRun and fills in only the three fields a scheduled slot lookup uses.
HeartbeatRun scheduledRun(double startedAt, double slotAt, HeartbeatRun::Status status, HeartbeatScheduleKind kind) {
    HeartbeatRun run = simpleRun(startedAt, status);
    run.triggerSource = HeartbeatTriggerSource::scheduled;
    run.scheduledSlotAt = slotAt;
    run.scheduleKind = kind;
    return run;
}

// A production fire with no selected slot, error or finish time; coalesced is false.
SchedulerFireRecord makeFire(double firedAt, SchedulerFireOutcome outcome) {
    return SchedulerFireRecord{newID(),
                               firedAt,
                               HeartbeatScheduleKind::production,
                               "app.kestrovel.mac.scheduler.plist",
                               std::nullopt,
                               outcome,
                               false,
                               std::nullopt,
                               std::nullopt};
}

// Tests reach the database through these paths, so they expect the production opener to use the
// same folder under the platform's application-support directory.
std::filesystem::path storeFolder() {
    return platform::applicationSupportDirectory() / "app.kestrovel.mac";
}
std::filesystem::path storeFile() {
    return storeFolder() / "heartbeat.sqlite";
}

HeartbeatStateStore::Opener fastFileOpener(const std::filesystem::path& file, int busyTimeoutMs) {
    // The path and timeout are captured by value, so the opener stays usable after the caller's
    // arguments are gone.
    return [file, busyTimeoutMs] {
        auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                     busyTimeoutMs);
        // Turning off sync trades durability for speed; a crash during a test run could leave the
        // file damaged.
        db->exec("PRAGMA synchronous = OFF");
        return db;
    };
}

void execSQL(const std::filesystem::path& file, const std::string& sql) {
    // A fresh connection per call that closes on return, so the changes are on disk before the
    // store reads them; the 2000 ms busy timeout waits out a lock held by the store.
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
    db.exec("PRAGMA synchronous = OFF");
    db.exec(sql);
}

std::vector<std::string> queryColumn(const std::filesystem::path& file, const std::string& sql) {
    // Read-only, so a query can never change the file whose bytes or schema a test is checking.
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    std::vector<std::string> out;
    while (q.executeStep())
        out.push_back(q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString());
    return out;
}

std::string schemaDump(const std::filesystem::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    std::string out;
    std::vector<std::string> tables;
    {
        // SQLite's internal tables and schema_migrations are left out and sorted by name;
        // migration rows are checked separately through queryColumn.
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                "AND name <> 'schema_migrations' ORDER BY name");
        while (q.executeStep())
            tables.push_back(q.getColumn(0).getString());
    }
    for (const auto& t : tables) {
        out += "table " + t + "\n";
        SQLite::Statement q(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
        q.bind(1, t);
        while (q.executeStep()) {
            // Each column becomes "cid|name|type|notnull|default|pk", for example "
            // 1|fired_at|DOUBLE|1|NULL|0". A default is shown as SQLite keeps its text, so
            // 'manual' keeps its quotes.
            out += "  " + q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" +
                   q.getColumn(2).getString() + "|" + q.getColumn(3).getString() + "|" +
                   (q.getColumn(4).isNull() ? std::string("NULL") : q.getColumn(4).getString()) + "|" +
                   q.getColumn(5).getString() + "\n";
        }
    }
    // Requiring non-NULL sql leaves out the automatic indexes SQLite makes for primary keys, so
    // only explicitly created indexes are listed.
    SQLite::Statement idx(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                              "ORDER BY name");
    while (idx.executeStep()) {
        std::string name = idx.getColumn(0).getString();
        out += "index " + name + " on " + idx.getColumn(1).getString() + "(";
        // Index columns are joined with commas in seqno order, which is the key order, not the
        // table's column order.
        SQLite::Statement cols(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        cols.bind(1, name);
        bool first = true;
        while (cols.executeStep()) {
            out += (first ? "" : ",") + cols.getColumn(0).getString();
            first = false;
        }
        // Uniqueness comes from the owning table's index list, matched by index name; a non-unique
        // index gets no suffix.
        SQLite::Statement unique(db, "SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?");
        unique.bind(1, idx.getColumn(1).getString());
        unique.bind(2, name);
        out += std::string(")") + (unique.executeStep() && unique.getColumn(0).getInt() ? " unique" : "") + "\n";
    }
    return out;
}

} // namespace kestrovel::test

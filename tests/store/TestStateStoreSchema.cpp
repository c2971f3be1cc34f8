/*
 * Checks how HeartbeatStateStore opens its SQLite file. The tests cover first-start creation with
 * folder and file permissions and the full schema, leaving an up-to-date file byte for byte
 * unchanged, and refusing damaged, foreign, read-only or misplaced files with an openFailed error
 * that leaves their bytes intact. They also cover stopping and retrying a failed migration,
 * independent in-memory stores, and upgrades from files written by each older build and by a newer
 * one. The schema is compared as text from schemaDump against kExpectedSchema, and migrations as
 * identifiers read from schema_migrations in rowid order. File-based tests first create a
 * test::TempHome, and the first test asserts that storeFolder does not exist under it.
 */
#include "foundation/store/HeartbeatStateStore.h"

#include "support/StoreFixtures.h"
#include "support/TestSupport.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrovel {
namespace {

using test::execSQL;
using test::queryColumn;
using test::schemaDump;
using test::storeFile;
using test::storeFolder;

namespace fs = std::filesystem;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a folder compares equal to 0700. A failed stat records a test failure and returns 0,
// because st starts zeroed.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The schema every build from "v7_brief_feedback" on must leave behind, as
// SQLite reports it (column order, declared types, NOT NULL, defaults, keys,
// indexes).
const char* const kExpectedSchema = R"(table channel_watermark
  0|channel_id|TEXT|0|NULL|1
  1|last_heartbeat_at|DOUBLE|1|NULL|0
table contact_name_cache
  0|handle|TEXT|0|NULL|1
  1|normalized_handle|TEXT|0|NULL|0
  2|display_name|TEXT|1|NULL|0
  3|source|TEXT|1|NULL|0
  4|resolved_at|DOUBLE|1|NULL|0
table heartbeat_run
  0|id|TEXT|0|NULL|1
  1|started_at|DOUBLE|1|NULL|0
  2|finished_at|DOUBLE|1|NULL|0
  3|status|TEXT|1|NULL|0
  4|summary|TEXT|1|NULL|0
  5|report_text|TEXT|0|NULL|0
  6|input_tokens_total|INTEGER|1|0|0
  7|output_tokens_total|INTEGER|1|0|0
  8|cost_usd|DOUBLE|1|0|0
  9|error_message|TEXT|0|NULL|0
  10|scheduled_slot_at|DOUBLE|0|NULL|0
  11|trigger_source|TEXT|1|'manual'|0
  12|coalesced|BOOLEAN|1|0|0
  13|schedule_kind|TEXT|0|NULL|0
  14|surface_model|TEXT|0|NULL|0
  15|shadow_report_text|TEXT|0|NULL|0
  16|shadow_model|TEXT|0|NULL|0
  17|shadow_error_message|TEXT|0|NULL|0
  18|channels_read|TEXT|0|NULL|0
  19|failed_channel_ids|TEXT|0|NULL|0
  20|read_window_start|DOUBLE|0|NULL|0
  21|read_window_end|DOUBLE|0|NULL|0
  22|delivered_at|DOUBLE|0|NULL|0
  23|brief_feedback_kinds|TEXT|0|NULL|0
table runner_state
  0|key|TEXT|0|NULL|1
  1|value_double|DOUBLE|0|NULL|0
table scheduler_fire
  0|id|TEXT|0|NULL|1
  1|fired_at|DOUBLE|1|NULL|0
  2|schedule_kind|TEXT|1|NULL|0
  3|plist_name|TEXT|1|NULL|0
  4|selected_slot_at|DOUBLE|0|NULL|0
  5|outcome|TEXT|1|NULL|0
  6|coalesced|BOOLEAN|1|0|0
  7|error_message|TEXT|0|NULL|0
  8|finished_at|DOUBLE|0|NULL|0
index idx_contact_name_cache_normalized on contact_name_cache(normalized_handle)
index idx_run_scheduled_slot on heartbeat_run(schedule_kind,scheduled_slot_at,trigger_source)
index idx_run_started on heartbeat_run(started_at)
index idx_scheduler_fire_fired on scheduler_fire(fired_at)
)";

// Listed in the order the migrations are applied; the tests compare it with both the recorded rows
// and HeartbeatStateStore::migrationIdentifiers().
const std::vector<std::string> kAllMigrations = {"v1", "v2", "v3", "v4", "v5", "v6_run_coverage", "v7_brief_feedback"};

// Rowid order is insertion order, so the result shows the order in which migrations were recorded,
// not an alphabetical one.
std::vector<std::string> recordedMigrations() {
    return queryColumn(storeFile(), "SELECT identifier FROM schema_migrations ORDER BY rowid");
}

// The store is constructed only to see its constructor throw. If it opens, a non-fatal failure is
// recorded and a placeholder read error is returned, so the caller's kind and text checks fail
// instead of the test crashing.
HeartbeatStateStoreError openFailure(const HeartbeatStateStore::Opener& opener) {
    try {
        HeartbeatStateStore store(opener);
    } catch (const HeartbeatStateStoreError& e) {
        return e;
    }
    ADD_FAILURE() << "the store opened";
    return HeartbeatStateStoreError::read("");
}

TEST(StateStoreOpen, FirstStartCreatesPrivateFolderAndFileWithFullSchema) {
    test::TempHome home;
    ASSERT_FALSE(fs::exists(storeFolder()));
    {
        // Uses the production opener, so the folder, the file, their modes and the journal
        // settings all come from the store's own open path.
        HeartbeatStateStore store(HeartbeatStateStore::defaultOpener());
        EXPECT_TRUE(store.recentRuns(50).empty());
    }
    // Both checks run after the store is destroyed, so the modes are the ones left on disk.
    EXPECT_EQ(modeOf(storeFolder()), 0700);
    EXPECT_EQ(modeOf(storeFile()), 0600);
    EXPECT_EQ(recordedMigrations(), kAllMigrations);
    EXPECT_EQ(HeartbeatStateStore::migrationIdentifiers(), kAllMigrations);
    // The table layout must match column for column, so an upgrade path that spells a column
    // differently would show up here too.
    EXPECT_EQ(schemaDump(storeFile()), kExpectedSchema);
    // Rollback journal, as both programs expect; no side files are left.
    EXPECT_EQ(queryColumn(storeFile(), "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    // No write-ahead-log or shared-memory file may remain next to the database after the store
    // closes.
    EXPECT_FALSE(fs::exists(storeFolder() / "heartbeat.sqlite-wal"));
    EXPECT_FALSE(fs::exists(storeFolder() / "heartbeat.sqlite-shm"));
}

TEST(StateStoreOpen, ReopeningAnUpToDateFileChangesNothing) {
    test::TempHome home;
    {
        HeartbeatStateStore store(HeartbeatStateStore::defaultOpener());
        store.recordRun(test::fullRun(1'700'000'000));
        store.setLastHeartbeatAt("apple_mail", 1'700'000'001.5);
    }
    // Snapshot taken after the first store's scope ends, so every write from it is on disk before
    // the comparison.
    const std::string before = test::readFile(storeFile());
    {
        HeartbeatStateStore store(HeartbeatStateStore::defaultOpener());
        EXPECT_EQ(store.recentRuns(50).size(), 1u);
        EXPECT_EQ(store.lastHeartbeatAt("apple_mail"), 1'700'000'001.5);
    }
    // Byte equality shows the second open rewrote nothing, with no migration rerun and no header
    // change.
    EXPECT_EQ(test::readFile(storeFile()), before);
    EXPECT_EQ(recordedMigrations(), kAllMigrations);
}

TEST(StateStoreOpen, ResetsFolderModeAndSideFilesButCreatesNoSideFiles) {
    test::TempHome home;
    // A folder left at 0755 and a log side file at 0644 stand in for a location created with
    // looser modes; the open must tighten both.
    fs::create_directories(storeFolder());
    ::chmod(storeFolder().c_str(), 0755);
    test::writeFile(storeFolder() / "heartbeat.sqlite-wal", "");
    ::chmod((storeFolder() / "heartbeat.sqlite-wal").c_str(), 0644);
    { HeartbeatStateStore store(HeartbeatStateStore::defaultOpener()); }
    EXPECT_EQ(modeOf(storeFolder()), 0700);
    EXPECT_EQ(modeOf(storeFolder() / "heartbeat.sqlite-wal"), 0600);
    // Tightening an existing side file must not create the missing shared-memory file.
    EXPECT_FALSE(fs::exists(storeFolder() / "heartbeat.sqlite-shm"));
}

// Damaged or foreign files must fail the open with the store's error (the
// caller then falls back to memory) and must survive byte for byte.
TEST(StateStoreOpen, UnusableFilesFailWithOpenFailedAndAreKept) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expectedText; // empty: any text
    };
    // The file starts with the SQLite header string and its NUL and is padded to 4096 bytes with
    // one repeated byte, so only the header looks valid.
    std::string corrupt = std::string("SQLite format 3") + '\0';
    corrupt += std::string(4096 - corrupt.size(), '\x5a');
    corrupt[16] = 0x10; // page size 4096
    corrupt[17] = 0x00;
    const Case cases[] = {
        {"plain text", "this is my shopping list, not a database\n", "file is not a database"},
        {"damaged header and pages", corrupt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        fs::create_directories(storeFolder());
        test::writeFile(storeFile(), c.bytes);
        auto error = openFailure(HeartbeatStateStore::defaultOpener());
        EXPECT_EQ(error.kindValue(), HeartbeatStateStoreError::Kind::openFailed);
        // Both cases report case index 0 with the openFailed kind.
        EXPECT_EQ(error.caseIndex(), 0);
        EXPECT_FALSE(error.text().empty());
        if (!c.expectedText.empty()) {
            EXPECT_EQ(error.text(), c.expectedText);
        }
        // The description is a fixed string naming the error domain and index 0, whatever SQLite's
        // text was.
        EXPECT_EQ(error.description(),
                  "The operation couldn\u2019t be completed. (Kestrovel.HeartbeatStateStoreError error 0.)");
        // The rejected file must still hold exactly the bytes written, so nothing was truncated or
        // rebuilt.
        EXPECT_EQ(test::readFile(storeFile()), c.bytes);
    }
}

TEST(StateStoreOpen, PathsThatCannotBeOpenedFailWithOpenFailed) {
    {
        SCOPED_TRACE("the database path is a folder");
        test::TempHome home;
        fs::create_directories(storeFile() / "keep");
        EXPECT_EQ(openFailure(HeartbeatStateStore::defaultOpener()).kindValue(),
                  HeartbeatStateStoreError::Kind::openFailed);
        EXPECT_TRUE(fs::exists(storeFile() / "keep"));
    }
    {
        SCOPED_TRACE("the store folder is a file");
        test::TempHome home;
        // Only the parent is created; the store folder path is then taken by a regular file
        // holding "x".
        fs::create_directories(storeFolder().parent_path());
        test::writeFile(storeFolder(), "x");
        EXPECT_EQ(openFailure(HeartbeatStateStore::defaultOpener()).kindValue(),
                  HeartbeatStateStoreError::Kind::openFailed);
        EXPECT_EQ(test::readFile(storeFolder()), "x");
    }
}

// The file is first created by a normal open, so the read-only opener finds a valid, fully
// migrated database. The store must still notice it cannot write and fail the open with SQLite's
// read-only message.
TEST(StateStoreOpen, ReadOnlyConnectionIsRefusedInsteadOfLosingEveryWrite) {
    test::TempHome home;
    { HeartbeatStateStore store(HeartbeatStateStore::defaultOpener()); }
    const std::string before = test::readFile(storeFile());
    auto error =
        openFailure([] { return std::make_unique<SQLite::Database>(storeFile().string(), SQLite::OPEN_READONLY); });
    EXPECT_EQ(error.kindValue(), HeartbeatStateStoreError::Kind::openFailed);
    EXPECT_EQ(error.text(), "attempt to write a readonly database");
    EXPECT_EQ(test::readFile(storeFile()), before);
}

TEST(StateStoreOpen, OpenerErrorsMapToOpenFailedAndStoreErrorsPassUnchanged) {
    // An ordinary exception from the opener becomes openFailed carrying its what() text.
    auto plain = openFailure([]() -> std::unique_ptr<SQLite::Database> { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(plain, HeartbeatStateStoreError::openFailed("disk on fire"));
    // An opener that throws the store's own error type has it passed through unchanged, kind
    // included, rather than wrapped as openFailed.
    auto own = openFailure([]() -> std::unique_ptr<SQLite::Database> { throw HeartbeatStateStoreError::read("r"); });
    EXPECT_EQ(own, HeartbeatStateStoreError::read("r"));
}

TEST(StateStoreOpen, FailedMigrationStopsThereAndRetriesOnNextOpen) {
    test::TempHome home;
    fs::create_directories(storeFolder());
    // A file where "v2"'s table already exists outside the migrator's records.
    execSQL(storeFile(), "CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY);"
                         "CREATE TABLE runner_state (key TEXT PRIMARY KEY, value_double DOUBLE);");
    auto error = openFailure(test::fastFileOpener(storeFile()));
    EXPECT_EQ(error.kindValue(), HeartbeatStateStoreError::Kind::openFailed);
    EXPECT_NE(error.text().find("already exists"), std::string::npos) << error.text();
    EXPECT_EQ(recordedMigrations(), std::vector<std::string>{"v1"});

    // With the conflicting table dropped, the next open resumes after "v1" and records every
    // remaining migration.
    execSQL(storeFile(), "DROP TABLE runner_state");
    HeartbeatStateStore store(test::fastFileOpener(storeFile()));
    EXPECT_EQ(recordedMigrations(), kAllMigrations);
}

TEST(StateStoreOpen, InMemoryStoresAreSeparateAndStartEmptyWithFullSchema) {
    // Two in-memory stores in one process; each side writes a different kind of row and must see
    // none of the other's.
    HeartbeatStateStore a(HeartbeatStateStore::inMemoryOpener());
    HeartbeatStateStore b(HeartbeatStateStore::inMemoryOpener());
    a.recordRun(test::simpleRun(1000));
    a.recordSchedulerFire(test::makeFire(1000));
    a.upsertContactName("+15551234567", "Ann", "contacts", 5);
    a.recordBriefSent(false, 1000);
    b.setLastHeartbeatAt("imessage", 3);
    EXPECT_EQ(a.recentRuns(50).size(), 1u);
    EXPECT_TRUE(b.recentRuns(50).empty());
    EXPECT_TRUE(b.recentSchedulerFires(100).empty());
    EXPECT_TRUE(b.allCachedContactNames().empty());
    EXPECT_EQ(b.dailyBriefLedger(1000).briefsSent, 0);
    EXPECT_FALSE(a.lastHeartbeatAt("imessage"));
    EXPECT_FALSE(b.lastFallbackAt());
}

// --- upgrades from files written by older and newer builds ---------------------

// The tables as each earlier build created them (quoted identifiers, as a
// different SQL spelling must not matter), and a row that build could write.
struct OldVersion {
    // Migration identifier recorded for this build.
    const char* lastMigration;
    // Statements this build added on top of the entries before it.
    const char* ddl;
    // Sample rows of the kind this build could write, inserted right after its statements.
    const char* rows;
};

// Covers "v1" through "v6_run_coverage". The current last migration, "v7_brief_feedback", has no
// entry, so every parameterised upgrade still has at least that step to apply.
const OldVersion kOldVersions[] = {
    {"v1",
     R"(CREATE TABLE "channel_watermark" ("channel_id" TEXT PRIMARY KEY, "last_heartbeat_at" DOUBLE NOT NULL);
        CREATE TABLE "heartbeat_run" ("id" TEXT PRIMARY KEY, "started_at" DOUBLE NOT NULL,
          "finished_at" DOUBLE NOT NULL, "status" TEXT NOT NULL, "summary" TEXT NOT NULL, "report_text" TEXT,
          "input_tokens_total" INTEGER NOT NULL DEFAULT 0, "output_tokens_total" INTEGER NOT NULL DEFAULT 0,
          "cost_usd" DOUBLE NOT NULL DEFAULT 0, "error_message" TEXT);
        CREATE INDEX "idx_run_started" ON "heartbeat_run"("started_at");)",
     R"(INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, report_text, input_tokens_total,
          output_tokens_total, cost_usd, error_message)
        VALUES ('0A1B2C3D-0000-4000-8000-000000000001', 1700000000.25, 1700000010.5, 'success', 'Old run', 'brief',
          10, 20, 0.5, NULL);
        INSERT INTO channel_watermark VALUES ('apple_mail', 1699999999.75);)"},
    {"v2", R"(CREATE TABLE "runner_state" ("key" TEXT PRIMARY KEY, "value_double" DOUBLE);)",
     R"(INSERT INTO runner_state VALUES ('last_fallback_at', 1699990000.5);)"},
    {"v3",
     R"(ALTER TABLE "heartbeat_run" ADD COLUMN "scheduled_slot_at" DOUBLE;
        ALTER TABLE "heartbeat_run" ADD COLUMN "trigger_source" TEXT NOT NULL DEFAULT 'manual';
        ALTER TABLE "heartbeat_run" ADD COLUMN "coalesced" BOOLEAN NOT NULL DEFAULT 0;
        ALTER TABLE "heartbeat_run" ADD COLUMN "schedule_kind" TEXT;
        CREATE INDEX "idx_run_scheduled_slot" ON "heartbeat_run"("schedule_kind", "scheduled_slot_at",
          "trigger_source");)",
     R"(INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, scheduled_slot_at, trigger_source,
          coalesced, schedule_kind)
        VALUES ('0A1B2C3D-0000-4000-8000-000000000003', 1700000100, 1700000110, 'partial', 'Slot run',
          1700000000, 'scheduled', 1, 'production');)"},
    {"v4",
     R"(CREATE TABLE "scheduler_fire" ("id" TEXT PRIMARY KEY, "fired_at" DOUBLE NOT NULL,
          "schedule_kind" TEXT NOT NULL, "plist_name" TEXT NOT NULL, "selected_slot_at" DOUBLE,
          "outcome" TEXT NOT NULL, "coalesced" BOOLEAN NOT NULL DEFAULT 0, "error_message" TEXT,
          "finished_at" DOUBLE);
        CREATE INDEX "idx_scheduler_fire_fired" ON "scheduler_fire"("fired_at");
        CREATE TABLE "contact_name_cache" ("handle" TEXT PRIMARY KEY, "normalized_handle" TEXT,
          "display_name" TEXT NOT NULL, "source" TEXT NOT NULL, "resolved_at" DOUBLE NOT NULL);
        CREATE INDEX "idx_contact_name_cache_normalized" ON "contact_name_cache"("normalized_handle");)",
     R"(INSERT INTO scheduler_fire (id, fired_at, schedule_kind, plist_name, outcome)
        VALUES ('0A1B2C3D-0000-4000-8000-000000000004', 1700000200, 'production',
          'app.kestrovel.mac.scheduler.plist', 'scan_finished');
        INSERT INTO contact_name_cache VALUES ('ann@example.com', NULL, 'Ann', 'contacts', 1700000300);)"},
    {"v5",
     R"(ALTER TABLE "heartbeat_run" ADD COLUMN "surface_model" TEXT;
        ALTER TABLE "heartbeat_run" ADD COLUMN "shadow_report_text" TEXT;
        ALTER TABLE "heartbeat_run" ADD COLUMN "shadow_model" TEXT;
        ALTER TABLE "heartbeat_run" ADD COLUMN "shadow_error_message" TEXT;)",
     R"(INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, surface_model, shadow_model)
        VALUES ('0A1B2C3D-0000-4000-8000-000000000005', 1700000400, 1700000410, 'failed', 'Shadow run', 'hosted',
          'local');)"},
    {"v6_run_coverage",
     R"(ALTER TABLE "heartbeat_run" ADD COLUMN "channels_read" TEXT;
        ALTER TABLE "heartbeat_run" ADD COLUMN "failed_channel_ids" TEXT;
        ALTER TABLE "heartbeat_run" ADD COLUMN "read_window_start" DOUBLE;
        ALTER TABLE "heartbeat_run" ADD COLUMN "read_window_end" DOUBLE;
        ALTER TABLE "heartbeat_run" ADD COLUMN "delivered_at" DOUBLE;)",
     R"(INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, channels_read, failed_channel_ids,
          read_window_start, read_window_end, delivered_at)
        VALUES ('0A1B2C3D-0000-4000-8000-000000000006', 1700000500, 1700000510, 'success', 'Coverage run',
          '["apple_mail","imessage"]', '[]', 1699990000, 1700000500, 1700000509);)"},
};

// Builds a file as the build whose last migration is kOldVersions[upTo] left it.
void writeOldFile(size_t upTo) {
    // A throwaway table is created and dropped before the migrations table. Then, for each entry
    // up to upTo, its statements, its rows and its identifier are appended in that order, and
    // everything is run as one exec.
    fs::create_directories(storeFolder());
    std::string sql = "CREATE TABLE grdb_like_unused (x); DROP TABLE grdb_like_unused;"
                      "CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY);";
    for (size_t i = 0; i <= upTo; ++i) {
        sql += kOldVersions[i].ddl;
        sql += kOldVersions[i].rows;
        sql += std::string("INSERT INTO schema_migrations VALUES ('") + kOldVersions[i].lastMigration + "');";
    }
    execSQL(storeFile(), sql);
}

// The parameter is an index into kOldVersions; 0 means a file left by "v1".
class StateStoreUpgrade : public ::testing::TestWithParam<size_t> {};

TEST_P(StateStoreUpgrade, OlderFileGainsLaterMigrationsAndItsRowsReadBack) {
    const size_t upTo = GetParam();
    test::TempHome home;
    writeOldFile(upTo);

    HeartbeatStateStore store(test::fastFileOpener(storeFile()));
    // After upgrading, the schema must match a fresh file exactly, even though the old statements
    // used quoted identifiers.
    EXPECT_EQ(recordedMigrations(), kAllMigrations);
    EXPECT_EQ(schemaDump(storeFile()), kExpectedSchema);

    auto runs = store.recentRuns(50);
    // Runs are looked up by id so the checks do not depend on the order recentRuns returns them
    // in.
    std::map<std::string, HeartbeatRun> byID;
    for (auto& r : runs)
        byID.emplace(r.id, r);

    // The "v1" run: later columns read through their defaults or as absent.
    ASSERT_TRUE(byID.count("0A1B2C3D-0000-4000-8000-000000000001"));
    const HeartbeatRun& v1 = byID.at("0A1B2C3D-0000-4000-8000-000000000001");
    EXPECT_EQ(v1.startedAt, 1700000000.25);
    EXPECT_EQ(v1.finishedAt, 1700000010.5);
    EXPECT_EQ(v1.status, HeartbeatRun::Status::success);
    EXPECT_EQ(v1.reportText, "brief");
    EXPECT_EQ(v1.inputTokensTotal, 10);
    EXPECT_EQ(v1.outputTokensTotal, 20);
    EXPECT_EQ(v1.costUsd, 0.5);
    EXPECT_EQ(v1.triggerSource, HeartbeatTriggerSource::manual);
    EXPECT_FALSE(v1.coalesced);
    EXPECT_FALSE(v1.scheduleKind);
    EXPECT_FALSE(v1.scheduledSlotAt);
    EXPECT_FALSE(v1.surfaceModel);
    EXPECT_FALSE(v1.channelsRead);
    EXPECT_FALSE(v1.failedChannelIDs);
    EXPECT_FALSE(v1.readWindowStart);
    EXPECT_FALSE(v1.readWindowEnd);
    EXPECT_FALSE(v1.deliveredAt);
    // With all coverage columns NULL, the run reports coverage as unavailable instead of an empty
    // read.
    EXPECT_EQ(v1.coverageAvailability(), "Unavailable for this older run");
    EXPECT_TRUE(store.briefFeedbackKinds(v1.id).empty());
    EXPECT_EQ(store.lastHeartbeatAt("apple_mail"), 1699999999.75);

    // Each block runs only when the file includes that version's rows: index 1 is "v2", 2 is "v3",
    // and so on.
    if (upTo >= 1) {
        EXPECT_EQ(store.lastFallbackAt(), 1699990000.5);
    }
    if (upTo >= 2) {
        // The "v3" row is a scheduled production run for slot 1700000000 with status partial; it
        // still counts as a completed slot.
        EXPECT_TRUE(store.hasCompletedScheduledSlot(1700000000, HeartbeatScheduleKind::production));
        auto slotRun = store.lastCompletedScheduledSlot(HeartbeatScheduleKind::production);
        ASSERT_TRUE(slotRun);
        EXPECT_EQ(slotRun->id, "0A1B2C3D-0000-4000-8000-000000000003");
        EXPECT_TRUE(slotRun->coalesced);
    }
    if (upTo >= 3) {
        auto fires = store.recentSchedulerFires(100);
        ASSERT_EQ(fires.size(), 1u);
        EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::scanFinished);
        // The "v4" fire was inserted without a coalesced value and reads back through the column
        // default as false.
        EXPECT_FALSE(fires[0].coalesced);
        auto ann = store.cachedContactName("ann@example.com");
        ASSERT_TRUE(ann);
        EXPECT_EQ(ann->displayName, "Ann");
    }
    if (upTo >= 4) {
        const HeartbeatRun& v5 = byID.at("0A1B2C3D-0000-4000-8000-000000000005");
        EXPECT_EQ(v5.surfaceModel, "hosted");
        EXPECT_EQ(v5.shadowModel, "local");
        // The "v5" run predates the coverage columns, so channelsRead is absent rather than empty.
        EXPECT_FALSE(v5.channelsRead);
    }
    if (upTo >= 5) {
        const HeartbeatRun& v6 = byID.at("0A1B2C3D-0000-4000-8000-000000000006");
        EXPECT_EQ(v6.channelsRead, (std::vector<std::string>{"apple_mail", "imessage"}));
        // The stored '[]' reads as a present empty list, unlike the absent value in older rows.
        EXPECT_EQ(v6.failedChannelIDs, std::vector<std::string>{});
        EXPECT_EQ(v6.deliveredAt, 1700000509);
    }

    // And the upgraded file takes new rows of every kind.
    store.recordRun(test::fullRun(1700000600));
    // Feedback is recorded against the oldest run, which needs the table from "v7_brief_feedback"
    // on the upgraded file.
    store.recordBriefFeedback(v1.id, BriefFeedbackKind::missed);
    EXPECT_EQ(store.briefFeedbackKinds(v1.id), std::vector<BriefFeedbackKind>{BriefFeedbackKind::missed});
    EXPECT_EQ(store.recentRuns(50).size(), runs.size() + 1);
}

// Range end is exclusive, so parameters 0 to 5 cover all six entries; each instance is named after
// that entry's last migration.
INSTANTIATE_TEST_SUITE_P(FromEachOlderVersion, StateStoreUpgrade, ::testing::Range<size_t>(0, 6),
                         [](const auto& info) { return std::string(kOldVersions[info.param].lastMigration); });

TEST(StateStoreUpgrade, FileFromANewerBuildOpensAndKnownTablesWork) {
    test::TempHome home;
    fs::create_directories(storeFolder());
    { HeartbeatStateStore store(test::fastFileOpener(storeFile())); }
    // A newer build is simulated with an extra column that has a default, an unknown table with a
    // row, and an unknown migration identifier.
    execSQL(storeFile(), "ALTER TABLE heartbeat_run ADD COLUMN importance INTEGER NOT NULL DEFAULT 3;"
                         "CREATE TABLE future_things (x TEXT);"
                         "INSERT INTO future_things VALUES ('kept');"
                         "INSERT INTO schema_migrations VALUES ('v8_future_importance');");

    // Opening must not reject the unknown identifier or touch the extra schema.
    HeartbeatStateStore store(test::fastFileOpener(storeFile()));
    const HeartbeatRun run = test::fullRun(1'700'000'000);
    store.recordRun(run);
    auto runs = store.recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    // The run written without the extra column reads back equal to what was recorded.
    EXPECT_EQ(runs[0], run);
    store.recordBriefFeedback(run.id, BriefFeedbackKind::wrong);
    store.recordSchedulerFire(test::makeFire(5));
    EXPECT_EQ(store.recordBriefSent(true, 1'700'000'000).briefsSent, 1);

    auto ids = recordedMigrations();
    EXPECT_EQ(ids.back(), "v8_future_importance");
    // Eight identifiers: the seven known ones plus the foreign one, which stays last.
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(queryColumn(storeFile(), "SELECT x FROM future_things"), std::vector<std::string>{"kept"});
    // The store's insert leaves the unknown column to its default of 3.
    EXPECT_EQ(queryColumn(storeFile(), "SELECT importance FROM heartbeat_run"), std::vector<std::string>{"3"});
}

} // namespace
} // namespace kestrovel

/*
 * Tests the run-history side of HeartbeatStateStore: recording runs and reading them back newest
 * first, pruning by count and by a fourteen-day age cap, refusing duplicate or non-UUID ids,
 * answering slot and success queries, rewriting delivery state, storing brief feedback, and
 * reading damaged rows. Most tests build a fresh in-memory store, so nothing leaks between them.
 * The fixture tests open a real file in a temporary directory. This lets raw SQL be planted and
 * columns read back between store calls. The busy tests hold an exclusive lock from a second
 * connection to see how reads and writes fail.
 */
#include "foundation/store/HeartbeatStateStore.h"

#include "support/StoreFixtures.h"
#include "support/TestSupport.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kestrovel {
namespace {

using Status = HeartbeatRun::Status;
constexpr double kT0 = 1'767'225'600; // 2026-01-01T00:00:00Z
// Fourteen days in seconds (14 × 86400 = 1,209,600), the age limit recordRun is expected to apply,
// measured back from the start time of the run just recorded.
constexpr double kAgeCap = 14 * 86400.0;

// Each call opens its own in-memory database, so every test starts with no rows.
HeartbeatStateStore memoryStore() {
    return HeartbeatStateStore(HeartbeatStateStore::inMemoryOpener());
}

// Reduces runs to their start times so order checks fail with readable numbers.
std::vector<double> startTimes(const std::vector<HeartbeatRun>& runs) {
    std::vector<double> out;
    for (const auto& r : runs)
        out.push_back(r.startedAt);
    return out;
}

// The fractional start checks that times come back bit-exact, not rounded. The plain run starts 10
// s later, so it must come first in both recentRuns and mostRecentRun.
TEST(RunHistory, RunsRoundTripExactlyNewestFirst) {
    auto store = memoryStore();
    const HeartbeatRun full = test::fullRun(kT0 + 0.123456789);
    const HeartbeatRun plain = test::simpleRun(kT0 + 10);
    store.recordRun(full);
    store.recordRun(plain);
    auto runs = store.recentRuns(50);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], plain);
    EXPECT_EQ(runs[1], full);
    EXPECT_EQ(store.recentRuns(1), std::vector<HeartbeatRun>{plain});
    EXPECT_EQ(store.mostRecentRun(), plain);
}

// Every query on an empty store answers with an empty list or an empty optional rather than
// throwing.
TEST(RunHistory, EmptyStoreAnswersNothing) {
    auto store = memoryStore();
    EXPECT_TRUE(store.recentRuns(50).empty());
    EXPECT_FALSE(store.mostRecentRun());
    EXPECT_FALSE(store.lastSuccessfulRun());
    EXPECT_FALSE(store.lastCompletedScheduledSlot(HeartbeatScheduleKind::production));
    EXPECT_FALSE(store.hasCompletedScheduledSlot(kT0, HeartbeatScheduleKind::production));
}

// Starts run from kT0+100 to kT0+149. Adding kT0+1000 makes 51 rows, so kT0+100 is dropped and
// kT0+101 becomes the oldest kept.
TEST(RunHistory, KeepsTheFiftyLatestStartsEvenWhenInsertedOutOfOrder) {
    auto store = memoryStore();
    for (int i = 0; i < 50; ++i)
        store.recordRun(test::simpleRun(kT0 + 100 + i));
    store.recordRun(test::simpleRun(kT0 + 1000)); // 51st: the oldest goes
    auto runs = store.recentRuns(100);
    ASSERT_EQ(runs.size(), 50u);
    EXPECT_EQ(runs.front().startedAt, kT0 + 1000);
    EXPECT_EQ(runs.back().startedAt, kT0 + 101);

    // The count cap keeps the fifty latest starts, not the fifty latest inserts, so a run older
    // than every kept row is pruned at once.
    const HeartbeatRun stale = test::simpleRun(kT0 + 1); // older than all 50 kept
    store.recordRun(stale);
    runs = store.recentRuns(100);
    EXPECT_EQ(runs.size(), 50u);
    EXPECT_TRUE(std::none_of(runs.begin(), runs.end(), [&](const auto& r) { return r.id == stale.id; }));
}

// newest is kT0 plus 30 days, which puts the cutoff at kT0 plus 16 days.
TEST(RunHistory, AgeCapIsMeasuredFromTheNewRunAndIsStrict) {
    auto store = memoryStore();
    const double newest = kT0 + 30 * 86400.0;
    // Oldest last, so that no insert prunes the ones before it.
    store.recordRun(test::simpleRun(newest - 86400.0));
    store.recordRun(test::simpleRun(newest - kAgeCap));         // exactly 14 days: stays
    store.recordRun(test::simpleRun(newest - kAgeCap - 0.001)); // 1 ms more: goes
    store.recordRun(test::simpleRun(newest - 20 * 86400.0));
    EXPECT_EQ(store.recentRuns(50).size(), 4u) << "nothing is pruned until a newer run arrives";
    // Recording newest prunes rows strictly older than newest − kAgeCap. The 20-day run and the
    // 14-days-plus-1-ms run go; the run at exactly 14 days stays.
    store.recordRun(test::simpleRun(newest));
    EXPECT_EQ(startTimes(store.recentRuns(50)), (std::vector<double>{newest, newest - 86400.0, newest - kAgeCap}));

    // An explicit prune at newest plus one day moves the cutoff to newest − 13 days, so the 14-day
    // run now goes.
    store.pruneRunsOlderThanAgeCap(newest + 86400.0);
    EXPECT_EQ(startTimes(store.recentRuns(50)), (std::vector<double>{newest, newest - 86400.0}));
}

// The insert and its pruning must happen together: the failed insert leaves all fifty rows,
// including those a 100-day-newer run would have pruned.
TEST(RunHistory, DuplicateIdFailsAndChangesNothing) {
    auto store = memoryStore();
    std::vector<HeartbeatRun> kept;
    for (int i = 0; i < 50; ++i) {
        kept.push_back(test::simpleRun(kT0 + i));
        store.recordRun(kept.back());
    }
    // Had it been stored, this run would have pruned every other row by age.
    HeartbeatRun duplicate = test::simpleRun(kT0 + 100 * 86400.0);
    duplicate.id = kept.front().id;
    try {
        store.recordRun(duplicate);
        FAIL() << "stored twice";
    } catch (const HeartbeatStateStoreError& e) {
        EXPECT_EQ(e.kindValue(), HeartbeatStateStoreError::Kind::write);
        // The error text carries the database's unique-constraint message.
        EXPECT_NE(e.text().find("UNIQUE"), std::string::npos) << e.text();
    }
    auto runs = store.recentRuns(100);
    // recentRuns is newest first, and kept was built oldest first.
    std::reverse(runs.begin(), runs.end());
    EXPECT_EQ(runs, kept);
}

// A malformed id throws before anything is stored. A lower-case UUID is stored in upper case.
TEST(RunHistory, IdsThatAreNotUUIDsAreRefusedAndLowerCaseIsStoredCanonically) {
    auto store = memoryStore();
    HeartbeatRun bad = test::simpleRun(kT0);
    bad.id = "run-1";
    EXPECT_THROW(store.recordRun(bad), HeartbeatStateStoreError);
    HeartbeatRun lower = test::simpleRun(kT0);
    lower.id = "0a1b2c3d-0000-4000-8000-00000000abcd";
    store.recordRun(lower);
    ASSERT_TRUE(store.mostRecentRun());
    EXPECT_EQ(store.mostRecentRun()->id, "0A1B2C3D-0000-4000-8000-00000000ABCD");
    // Feedback given under the lower-case id still finds the row, so lookups normalise the id as
    // well.
    store.recordBriefFeedback(lower.id, BriefFeedbackKind::wrong);
    EXPECT_EQ(store.briefFeedbackKinds(lower.id).size(), 1u);
}

// A slot counts as completed only for a scheduled run of the asked kind, whose slot equals the
// asked slot exactly, and whose status is success or partial. Each case gets its own store.
TEST(RunHistory, CompletedSlotNeedsScheduledSameKindSameSlotAndSuccessOrPartial) {
    const double slot = kT0 + 8 * 3600;
    struct Case {
        const char* name;
        HeartbeatRun run;
        bool completes;
    };
    // Same slot and kind as the success case, but built by simpleRun, so it is refused as not
    // scheduled.
    HeartbeatRun manualSuccess = test::simpleRun(slot + 5);
    manualSuccess.scheduledSlotAt = slot;
    manualSuccess.scheduleKind = HeartbeatScheduleKind::production;
    const Case cases[] = {
        {"success", test::scheduledRun(slot + 5, slot, Status::success), true},
        {"partial", test::scheduledRun(slot + 5, slot, Status::partial), true},
        {"failed", test::scheduledRun(slot + 5, slot, Status::failed), false},
        {"skipped", test::scheduledRun(slot + 5, slot, Status::skipped), false},
        {"manual", manualSuccess, false},
        {"other kind", test::scheduledRun(slot + 5, slot, Status::success, HeartbeatScheduleKind::halfHourlyTest),
         false},
        {"other slot", test::scheduledRun(slot + 5, slot + 0.001, Status::success), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = memoryStore();
        store.recordRun(c.run);
        EXPECT_EQ(store.hasCompletedScheduledSlot(slot, HeartbeatScheduleKind::production), c.completes);
    }
}

// Ordering is by slot, not by start time. laterSlot started at +1000, before earlySlotFinishedLate
// at +5000, but its slot is a day later. The slotless run and the failed day-3 run are ignored
// although they started last.
TEST(RunHistory, LastCompletedSlotOrdersBySlotAndIgnoresRunsWithoutOne) {
    auto store = memoryStore();
    const HeartbeatRun earlySlotFinishedLate = test::scheduledRun(kT0 + 5000, kT0 + 86400, Status::success);
    const HeartbeatRun laterSlot = test::scheduledRun(kT0 + 1000, kT0 + 2 * 86400, Status::partial);
    HeartbeatRun noSlot = test::scheduledRun(kT0 + 9000, kT0, Status::success);
    noSlot.scheduledSlotAt.reset();
    store.recordRun(earlySlotFinishedLate);
    store.recordRun(laterSlot);
    store.recordRun(noSlot);
    store.recordRun(test::scheduledRun(kT0 + 9500, kT0 + 3 * 86400, Status::failed));
    EXPECT_EQ(store.lastCompletedScheduledSlot(HeartbeatScheduleKind::production), laterSlot);
    // No run of the half-hourly test kind exists, so nothing is returned.
    EXPECT_FALSE(store.lastCompletedScheduledSlot(HeartbeatScheduleKind::halfHourlyTest));
}

// lastSuccessfulRun returns a finish time. The manual run finishing at +900 wins over the run
// finishing at +101. The failed run is ignored though it starts last.
TEST(RunHistory, LastSuccessfulRunCountsManualRunsAndOrdersByFinish) {
    auto store = memoryStore();
    HeartbeatRun longManual = test::simpleRun(kT0);
    longManual.finishedAt = kT0 + 900;
    store.recordRun(longManual);
    store.recordRun(test::scheduledRun(kT0 + 100, kT0, Status::partial)); // finishes at +101
    store.recordRun(test::simpleRun(kT0 + 2000, Status::failed));
    EXPECT_EQ(store.lastSuccessfulRun(), kT0 + 900);
}

// markRedelivered takes the status from the passed record's failedChannelIDs: an empty or absent
// list gives success, and a non-empty list gives partial. The stored failedChannelIDs column
// itself is not overwritten.
TEST(RunHistory, RedeliveryStatusComesFromThePassedRecord) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> failed;
        const char* status;
    };
    const Case cases[] = {
        {"empty list", std::vector<std::string>{}, "success"},
        {"imessage failed", std::vector<std::string>{"imessage"}, "partial"},
        {"no list", std::nullopt, "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = memoryStore();
        HeartbeatRun run = test::fullRun(kT0);
        // Stored as failed so that a success or partial read back can only come from the
        // redelivery update.
        run.status = Status::failed;
        store.recordRun(run);
        HeartbeatRun passed = run;
        passed.failedChannelIDs = c.failed;
        store.markRedelivered(passed, kT0 + 77.5);
        auto stored = store.mostRecentRun();
        ASSERT_TRUE(stored);
        EXPECT_EQ(HeartbeatRun::rawValue(stored->status), c.status);
        EXPECT_EQ(stored->summary, "Brief delivered");
        EXPECT_FALSE(stored->errorMessage);
        EXPECT_EQ(stored->deliveredAt, kT0 + 77.5);
        EXPECT_EQ(stored->failedChannelIDs, run.failedChannelIDs) << "other columns keep their values";
        EXPECT_EQ(stored->reportText, run.reportText);
    }
}

// markDeliveryUnconfirmed sets partial with a fixed summary and clears deliveredAt. errorMessage
// is taken from its argument, so nullopt clears it. The report text is left untouched.
TEST(RunHistory, DeliveryUnconfirmedClearsDeliveryAndKeepsOtherColumns) {
    auto store = memoryStore();
    const HeartbeatRun run = test::fullRun(kT0);
    store.recordRun(run);
    store.markDeliveryUnconfirmed(run, std::nullopt);
    auto stored = store.mostRecentRun();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, Status::partial);
    EXPECT_EQ(stored->summary, "Delivery unconfirmed");
    EXPECT_FALSE(stored->errorMessage);
    EXPECT_FALSE(stored->deliveredAt);
    EXPECT_EQ(stored->reportText, run.reportText);

    store.markDeliveryUnconfirmed(run, "osascript exited 1");
    EXPECT_EQ(store.mostRecentRun()->errorMessage, "osascript exited 1");
    // Unknown ids change nothing and are no error.
    store.markDeliveryUnconfirmed(test::simpleRun(kT0), "x");
    store.markRedelivered(test::simpleRun(kT0), kT0);
    EXPECT_EQ(store.recentRuns(50).size(), 1u);
}

// Feedback kinds are kept once each, in first-recorded order. A repeat of wrong neither duplicates
// it nor moves it after missed.
TEST(RunHistory, FeedbackKeepsFirstRecordedOrderOnceEach) {
    auto store = memoryStore();
    const HeartbeatRun run = test::simpleRun(kT0);
    store.recordRun(run);
    EXPECT_TRUE(store.briefFeedbackKinds(run.id).empty());
    store.recordBriefFeedback(run.id, BriefFeedbackKind::wrong);
    store.recordBriefFeedback(run.id, BriefFeedbackKind::missed);
    store.recordBriefFeedback(run.id, BriefFeedbackKind::wrong);
    EXPECT_EQ(store.briefFeedbackKinds(run.id),
              (std::vector<BriefFeedbackKind>{BriefFeedbackKind::wrong, BriefFeedbackKind::missed}));

    const std::string unknown = test::newID();
    // Feedback for an id with no run row creates nothing. Reading with a non-UUID id answers empty
    // instead of throwing.
    store.recordBriefFeedback(unknown, BriefFeedbackKind::missed);
    EXPECT_TRUE(store.briefFeedbackKinds(unknown).empty());
    EXPECT_TRUE(store.briefFeedbackKinds("not-a-uuid").empty());
}

// deleteAllRuns clears only run rows. Watermarks, the fallback time, scheduler fires and the
// contact-name cache survive.
TEST(RunHistory, DeleteAllRunsLeavesEverythingElse) {
    auto store = memoryStore();
    store.recordRun(test::fullRun(kT0));
    store.setLastHeartbeatAt("apple_mail", kT0);
    store.setLastFallbackAt(kT0 + 1);
    store.recordSchedulerFire(test::makeFire(kT0));
    store.upsertContactName("ann@example.com", "Ann", "contacts", kT0);
    store.deleteAllRuns();
    EXPECT_TRUE(store.recentRuns(50).empty());
    EXPECT_EQ(store.lastHeartbeatAt("apple_mail"), kT0);
    EXPECT_EQ(store.lastFallbackAt(), kT0 + 1);
    EXPECT_EQ(store.recentSchedulerFires(10).size(), 1u);
    EXPECT_EQ(store.contactNameCacheStats().count, 1);
}

// Rows that other builds or damage may leave behind: unreadable ones drop out
// of the lists, odd values read by their fallback rules, nothing crashes.
class StoredRowsFixture : public ::testing::Test {
protected:
    // Members initialise in declaration order: the directory exists before file names a path
    // inside it, and both exist before store opens that file.
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "heartbeat.sqlite";
    HeartbeatStateStore store{test::fastFileOpener(file)};

    // Runs raw SQL on the file through a separate connection, bypassing the store's own checks, so
    // rows it would refuse can be planted.
    void plant(const std::string& sql) { test::execSQL(file, sql); }
};

// Planted rows with a NULL id, a non-UUID id or the unknown status 'cancelled' are dropped. The
// rows started at kT0−100 and kT0−200 read back as runs[1] and runs[2].
TEST_F(StoredRowsFixture, UnreadableRunsAreLeftOutAndOddValuesReadByTheirRules) {
    const HeartbeatRun good = test::simpleRun(kT0);
    store.recordRun(good);
    plant(R"(
      INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary) VALUES
        (NULL, 1767225601, 1767225602, 'success', 'null id'),
        ('run-7', 1767225603, 1767225604, 'success', 'not a uuid'),
        ('00000000-0000-4000-8000-0000000000C1', 1767225605, 1767225606, 'cancelled', 'unknown status');
      INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, input_tokens_total,
          output_tokens_total, cost_usd, trigger_source, coalesced, schedule_kind, channels_read,
          failed_channel_ids, scheduled_slot_at)
        VALUES ('00000000-0000-4000-8000-0000000000c2', 1767225500, 1767225501, 'skipped', 'odd values',
          1e300, -5, 'abc', 'future_trigger', 7, 'weekly', '{"a":1}', '["ok",1]', 'soon');
      INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, channels_read, failed_channel_ids)
        VALUES ('00000000-0000-4000-8000-0000000000C3', 1767225400, 1767225401, 'failed', 'lists',
          'not json at all', '[]');
    )");

    auto runs = store.recentRuns(50);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], good);
    const HeartbeatRun& odd = runs[1];
    EXPECT_EQ(odd.id, "00000000-0000-4000-8000-0000000000C2");
    EXPECT_EQ(odd.status, Status::skipped);
    // Fallback rules traced: 1e300 clamps to INT64_MAX, −5 is kept, text cost reads 0, an unknown
    // trigger reads as manual, 7 reads true, an unknown schedule kind reads as none, a JSON object
    // or mixed-type array reads as no list, and a lower-case id reads in upper case.
    EXPECT_EQ(odd.inputTokensTotal, INT64_MAX);
    EXPECT_EQ(odd.outputTokensTotal, -5);
    EXPECT_EQ(odd.costUsd, 0.0);
    EXPECT_EQ(odd.triggerSource, HeartbeatTriggerSource::manual);
    EXPECT_TRUE(odd.coalesced);
    EXPECT_FALSE(odd.scheduleKind);
    EXPECT_FALSE(odd.channelsRead);
    EXPECT_FALSE(odd.failedChannelIDs);
    // '[]' reads as an empty list, which is distinct from the no-list result that unparsable text
    // gives.
    EXPECT_EQ(runs[2].failedChannelIDs, std::vector<std::string>{});
    EXPECT_FALSE(runs[2].channelsRead);

    // The newest row is unreadable: no older row is tried.
    plant("INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary) VALUES "
          "('00000000-0000-4000-8000-0000000000C4', 1767300000, 1767300001, 'Success', 'newest')");
    // 'Success' in capitals is not a known status, so the newest row is unreadable. mostRecentRun
    // answers none instead of falling back to an older row, while recentRuns just skips it.
    EXPECT_FALSE(store.mostRecentRun());
    EXPECT_EQ(store.recentRuns(50).size(), 3u);
}

// Feedback is a JSON array of kind names. Text that is not JSON reads as no feedback, and
// recording replaces it with a fresh one-element array.
TEST_F(StoredRowsFixture, DamagedFeedbackReadsAsNoneAndIsReplacedOnRecord) {
    const HeartbeatRun run = test::simpleRun(kT0);
    store.recordRun(run);
    plant("UPDATE heartbeat_run SET brief_feedback_kinds = 'wrong,missed'");
    EXPECT_TRUE(store.briefFeedbackKinds(run.id).empty());
    store.recordBriefFeedback(run.id, BriefFeedbackKind::missed);
    EXPECT_EQ(test::queryColumn(file, "SELECT brief_feedback_kinds FROM heartbeat_run"),
              std::vector<std::string>{R"(["missed"])"});

    plant(R"(UPDATE heartbeat_run SET brief_feedback_kinds = '["later_kind","wrong"]')");
    // Unknown kind names are dropped when read, and the rewrite keeps only the known ones plus the
    // new kind.
    EXPECT_EQ(store.briefFeedbackKinds(run.id), std::vector<BriefFeedbackKind>{BriefFeedbackKind::wrong});
    store.recordBriefFeedback(run.id, BriefFeedbackKind::missed);
    EXPECT_EQ(test::queryColumn(file, "SELECT brief_feedback_kinds FROM heartbeat_run"),
              std::vector<std::string>{R"(["wrong","missed"])"});
}

// List columns are written as JSON without spaces. An absent list is SQL NULL, and an empty list
// is the text [].
TEST_F(StoredRowsFixture, ListColumnsAreCompactJsonAndNullWhenAbsent) {
    HeartbeatRun run = test::fullRun(kT0);
    store.recordRun(run);
    HeartbeatRun older = test::simpleRun(kT0 - 10);
    older.channelsRead.reset();
    older.failedChannelIDs = std::vector<std::string>{};
    store.recordRun(older);
    EXPECT_EQ(test::queryColumn(file, "SELECT channels_read FROM heartbeat_run ORDER BY started_at DESC"),
              (std::vector<std::string>{R"(["apple_mail","imessage"])", "NULL"}));
    EXPECT_EQ(test::queryColumn(file, "SELECT failed_channel_ids FROM heartbeat_run ORDER BY started_at DESC"),
              (std::vector<std::string>{R"(["imessage"])", "[]"}));
    // Concatenation reads enum columns raw: trigger and schedule kind are stored by name, and
    // coalesced is stored as 1.
    EXPECT_EQ(test::queryColumn(file, "SELECT trigger_source || '/' || coalesced || '/' || schedule_kind || '/' || "
                                      "id FROM heartbeat_run ORDER BY started_at DESC LIMIT 1"),
              std::vector<std::string>{"scheduled/1/halfHourlyTest/" + run.id});
}

// A second connection holds BEGIN EXCLUSIVE. recordRun wraps the failure as a write error with the
// database's text, and recentRuns wraps it as a read error.
TEST(StoreBusy, LockedDatabaseFailsReadsAndWritesWithTheirErrors) {
    test::TempDir dir;
    const auto file = dir.path() / "heartbeat.sqlite";
    HeartbeatStateStore store(test::fastFileOpener(file, 20));
    store.recordRun(test::simpleRun(kT0));
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    try {
        store.recordRun(test::simpleRun(kT0 + 1));
        FAIL() << "wrote through an exclusive lock";
    } catch (const HeartbeatStateStoreError& e) {
        EXPECT_EQ(e.kindValue(), HeartbeatStateStoreError::Kind::write);
        EXPECT_EQ(e.text(), "database is locked");
    }
    try {
        store.recentRuns(5);
        FAIL() << "read through an exclusive lock";
    } catch (const HeartbeatStateStoreError& e) {
        EXPECT_EQ(e.kindValue(), HeartbeatStateStoreError::Kind::read);
    }
    // markRedelivered lets the raw SQLite::Exception through unwrapped.
    EXPECT_THROW(store.markRedelivered(test::simpleRun(kT0), kT0), SQLite::Exception);
    // After the rollback, only the first run exists, because the blocked insert left nothing
    // behind.
    other.exec("ROLLBACK");
    EXPECT_EQ(store.recentRuns(5).size(), 1u);
}

// The default opener, pointed at a temporary home, sets a busy timeout of 2000 ms on its
// connection.
TEST(StoreBusy, OnDiskConnectionWaitsTwoSecondsForTheOtherProgram) {
    test::TempHome home;
    auto db = HeartbeatStateStore::defaultOpener()();
    SQLite::Statement q(*db, "PRAGMA busy_timeout");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 2000);
}

} // namespace
} // namespace kestrovel

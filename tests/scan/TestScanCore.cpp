/*
 * Checks ScanCore, which runs one scheduled or manual pass. A scheduled pass takes the scan run
 * lock, restores the session, and picks the due slot by the clock after that restore. It skips a
 * slot that is already completed, or else runs the scan under an idle-sleep assertion, and it
 * keeps a scheduler fire record of what happened. A manual pass checks the daily pull allowance,
 * asks to unlock, then locks, restores and scans with no fire and no assertion. The fixture sends
 * the environment, the wrapped file lock and the idle-sleep backend to one EventLog, so tests
 * compare the order of steps. A table drives the scheduled outcomes, followed by store-failure,
 * manual, outcome-text and NoIdleSleepAssertion cases.
 */
#include "scan/ScanCore.h"

#include "foundation/JSONCoders.h"
#include "platform/TaskCancellation.h"
#include "support/FakeScanEnvironment.h"
#include "support/ScanCalendars.h"
#include "support/StoreFixtures.h"
#include "support/TelemetryCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using test::utc;

// These are the expected texts of a failed store write and a failed store read. The fire-ledger
// and slot-ledger failure cases compare log lines against them.
const std::string kStoreWriteFailed =
    "The operation couldn\u2019t be completed. (Kestrovel.HeartbeatStateStoreError error 1.)";
const std::string kStoreReadFailed =
    "The operation couldn\u2019t be completed. (Kestrovel.HeartbeatStateStoreError error 2.)";

// A scan core over an on-disk store, the real file lock and a recording
// idle-sleep backend; the clock is a plain value tests move. Calendar: Berlin
// (CET, +01:00 in January), so 08:00 local is 07:00Z.
class ScanCoreTest : public ::testing::Test {
public:
    test::TempDir dir;
    fs::path storeFile = dir.path() / "heartbeat.sqlite";
    fs::path lockFile = dir.path() / "scheduler.lock";
    std::shared_ptr<test::EventLog> log = std::make_shared<test::EventLog>();
    std::shared_ptr<test::FakeScanEnvironment> env =
        std::make_shared<test::FakeScanEnvironment>(test::fastFileOpener(storeFile), log);
    std::shared_ptr<test::FakeIdleSleepAssertion> assertion = std::make_shared<test::FakeIdleSleepAssertion>(log);
    // The core reads this through its clock lambda on every call. Changes made by onRestore or
    // onScan therefore shift what the core sees partway through a pass.
    std::atomic<double> now{utc(2026, 1, 15, 7)};
    // Counts attempts to take the lock, including failed ones, so a paused launch can be shown
    // never to try.
    std::atomic<int> acquisitions{0};
    // Release for a lock taken outside the core. holdLockElsewhere fills it, and the table test
    // calls it after the pass.
    std::optional<ScanRunLock::Release> heldElsewhere;

    // Wraps the real file lock so each attempt and each release is logged. If the file lock is
    // taken, nullopt comes back and no "lock release" event can follow.
    ScanRunLock lock() {
        return ScanRunLock([this]() -> std::optional<ScanRunLock::Release> {
            ++acquisitions;
            log->add("lock acquire");
            auto release = ScanRunLock::fileLock(lockFile).acquire();
            if (!release) return std::nullopt;
            // The inner release is captured by value and runs after its log entry, so "lock
            // release" is logged just before the file lock is dropped.
            return ScanRunLock::Release([this, inner = *release] {
                log->add("lock release");
                inner();
            });
        });
    }

    // Builds a fresh core on each call, but all cores share env, the lock file and the clock.
    // Store rows and a lock held by an earlier pass therefore carry over. The zone is always
    // Berlin.
    ScanCore core(SchedulerSchedule schedule = SchedulerSchedule::production) {
        return ScanCore(
            env, schedule, lock(), std::make_shared<NoIdleSleepAssertion>(assertion), [this] { return now.load(); },
            [] { return test::zone("Europe/Berlin"); });
    }

    // Fire records read back from the store, at most 100. Every scheduled pass that is not paused
    // is expected to add one.
    std::vector<SchedulerFireRecord> fires() { return env->store().recentSchedulerFires(100); }
};

// --- scheduled pass: outcome and fire record ---------------------------------

struct ScheduledCase {
    const char* name;
    // The clock value when the pass starts, which is also the expected firedAt of its record.
    double firedAt;
    // Optional. It may move the clock during restore, store an earlier run, hold the lock
    // elsewhere or make restore report a locked keyring.
    std::function<void(ScanCoreTest&)> setup;
    ScanCoreOutcome outcome;
    SchedulerFireOutcome fire;
    // The expected selectedSlotAt of the fire, nullopt when no slot was picked.
    std::optional<double> fireSlot;
    bool fireCoalesced;
    // Whether exactly one scheduled scan call reaches the environment.
    bool scanned;
    // Defaults to nullopt, so only the keyring case has to give an error message.
    std::optional<std::string> fireError = std::nullopt;
};

// 07:00Z on Jan 15, which is the only production slot any case here can select.
const double kSlot = utc(2026, 1, 15, 7); // 08:00 Berlin

void holdLockElsewhere(ScanCoreTest& t);
// Stores a scheduled run for kSlot that starts 10 s after it, with the given status. In the table
// only success and partial make the slot count as completed.
void completeSlot(ScanCoreTest& t, HeartbeatRun::Status status) {
    t.env->store().recordRun(test::scheduledRun(kSlot + 10, kSlot, status));
}
void restoreTakes(ScanCoreTest& t, double seconds) {
    // Captures the fixture by reference. Each restore moves the clock by seconds after the fire
    // time has already been taken.
    t.env->onRestore = [&t, seconds] { t.now = t.now.load() + seconds; };
}
void keyringLocked(ScanCoreTest& t) {
    t.env->restoreResult = ScanCoreEnvironmenting::SessionRestore::keyringLocked;
}

// Worked edges: 119.9 s after the slot is on time and 120 s is coalesced. 60 s before the slot has
// no due slot, because the previous day's 08:00 is not chosen. The slot is chosen by the clock
// after restore: kSlot−1 plus 31 is kSlot+30, which runs on time. kSlot+1800−3600 lands before the
// slot, and kSlot+1800−1790 is kSlot+10, which is still on time. Failed and skipped runs leave the
// slot open, and 600 s late is coalesced.
const ScheduledCase kScheduledCases[] = {
    {"on the slot", kSlot, nullptr, ScanCoreOutcome::ran(kSlot, false), SchedulerFireOutcome::scanFinished, kSlot,
     false, true},
    {"119.9 s late: on time", kSlot + 119.9, nullptr, ScanCoreOutcome::ran(kSlot, false),
     SchedulerFireOutcome::scanFinished, kSlot, false, true},
    {"120 s late: coalesced", kSlot + 120, nullptr, ScanCoreOutcome::ran(kSlot, true),
     SchedulerFireOutcome::scanFinished, kSlot, true, true},
    {"late evening: coalesced", utc(2026, 1, 15, 22), nullptr, ScanCoreOutcome::ran(kSlot, true),
     SchedulerFireOutcome::scanFinished, kSlot, true, true},
    {"07:59 local: no due slot, yesterday's is not considered", kSlot - 60, nullptr,
     ScanCoreOutcome::skippedNoDueSlot(), SchedulerFireOutcome::noDueSlot, std::nullopt, false, false},
    {"launched 07:59:59, restore ends after 08:00: runs the slot", kSlot - 1,
     [](ScanCoreTest& t) { restoreTakes(t, 31); }, ScanCoreOutcome::ran(kSlot, false),
     SchedulerFireOutcome::scanFinished, kSlot, false, true},
    {"clock jumps back across the slot during restore", kSlot + 1800, [](ScanCoreTest& t) { restoreTakes(t, -3600); },
     ScanCoreOutcome::skippedNoDueSlot(), SchedulerFireOutcome::noDueSlot, std::nullopt, false, false},
    {"clock jumps back but stays after the slot", kSlot + 1800, [](ScanCoreTest& t) { restoreTakes(t, -1790); },
     ScanCoreOutcome::ran(kSlot, false), SchedulerFireOutcome::scanFinished, kSlot, false, true},
    {"slot completed with success", kSlot + 600,
     [](ScanCoreTest& t) { completeSlot(t, HeartbeatRun::Status::success); },
     ScanCoreOutcome::skippedAlreadyCompleted(kSlot), SchedulerFireOutcome::alreadyCompleted, kSlot, false, false},
    {"slot completed partially", kSlot + 600, [](ScanCoreTest& t) { completeSlot(t, HeartbeatRun::Status::partial); },
     ScanCoreOutcome::skippedAlreadyCompleted(kSlot), SchedulerFireOutcome::alreadyCompleted, kSlot, false, false},
    {"slot failed before: runs again", kSlot + 600,
     [](ScanCoreTest& t) { completeSlot(t, HeartbeatRun::Status::failed); }, ScanCoreOutcome::ran(kSlot, true),
     SchedulerFireOutcome::scanFinished, kSlot, true, true},
    {"slot skipped before: runs again", kSlot + 600,
     [](ScanCoreTest& t) { completeSlot(t, HeartbeatRun::Status::skipped); }, ScanCoreOutcome::ran(kSlot, true),
     SchedulerFireOutcome::scanFinished, kSlot, true, true},
    {"lock held by the application", kSlot + 5, holdLockElsewhere, ScanCoreOutcome::skippedLockHeld(),
     SchedulerFireOutcome::lockHeld, std::nullopt, false, false},
    // The run would look signed out; the slot stays open for a later pass,
    // and the fire says why it went no further than its launch.
    {"keyring locked: skipped, the fire stays launched and says why", kSlot + 600, keyringLocked,
     ScanCoreOutcome::skippedKeyringLocked(kSlot), SchedulerFireOutcome::launched, kSlot, false, false,
     "skipped: keyring locked"},
    {"keyring locked before the slot: no due slot", kSlot - 60, keyringLocked, ScanCoreOutcome::skippedNoDueSlot(),
     SchedulerFireOutcome::noDueSlot, std::nullopt, false, false},
};

// Takes the real file lock outside the core so the core's own attempt fails.
void holdLockElsewhere(ScanCoreTest& t) {
    t.heldElsewhere = ScanRunLock::fileLock(t.lockFile).acquire();
}

TEST(ScanCoreTable, ScheduledOutcomeAndFireRecord) {
    for (const auto& c : kScheduledCases) {
        SCOPED_TRACE(c.name);
        // A concrete subclass per case gives each case its own temp dir, store, log and clock. The
        // empty TestBody exists only so the fixture can be instantiated outside a TEST_F.
        struct Fixture : ScanCoreTest {
            void TestBody() override {}
        } t;
        t.now = c.firedAt;
        if (c.setup) c.setup(t);
        const ScanCoreOutcome outcome = t.core().runScheduledIfDue();
        // Read right after the pass, so it includes any clock move made during restore. It is the
        // finishedAt expected on every fire, skipped or not.
        const double finishedNow = t.now.load();
        // Released before the checks so the marker check below applies to the lock-held case too.
        if (t.heldElsewhere) (*t.heldElsewhere)();

        EXPECT_EQ(outcome, c.outcome) << outcome.logDescription();
        const auto fires = t.fires();
        ASSERT_EQ(fires.size(), 1u);
        const SchedulerFireRecord& fire = fires[0];
        EXPECT_EQ(fire.outcome, c.fire);
        EXPECT_EQ(fire.firedAt, c.firedAt);
        EXPECT_EQ(fire.selectedSlotAt, c.fireSlot);
        EXPECT_EQ(fire.coalesced, c.fireCoalesced);
        EXPECT_EQ(fire.finishedAt, std::optional<double>(finishedNow));
        EXPECT_EQ(fire.scheduleKind, HeartbeatScheduleKind::production);
        EXPECT_EQ(fire.plistName, "app.kestrovel.mac.scheduler.plist");
        EXPECT_EQ(fire.errorMessage, c.fireError);
        EXPECT_EQ(fire.id.size(), 36u);

        const auto calls = t.env->scheduledCalls();
        EXPECT_EQ(calls.size(), c.scanned ? 1u : 0u);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].slotAt, kSlot);
            EXPECT_EQ(calls[0].kind, HeartbeatScheduleKind::production);
            EXPECT_EQ(calls[0].coalesced, outcome.coalesced);
        }
        const auto events = t.log->events();
        const bool restored = std::find(events.begin(), events.end(), "restore") != events.end();
        // Restore happens in every case except lock-held. So it follows the lock and comes before
        // the slot checks, since cases with no due slot or a completed slot still restored.
        EXPECT_EQ(restored, c.outcome != ScanCoreOutcome::skippedLockHeld());
        // Whenever the lock was taken it was given back.
        EXPECT_EQ(std::count(events.begin(), events.end(), "lock release"), restored ? 1 : 0);
        // The lock's marker file must be gone after every pass.
        EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(t.lockFile)));
    }
}

TEST_F(ScanCoreTest, ScheduledScanStepsInOrder) {
    now = kSlot + 30;
    std::optional<SchedulerFireOutcome> fireDuringScan;
    std::optional<SchedulerFireOutcome> fireAtAssertionRelease;
    env->onScan = [&] { fireDuringScan = fires().at(0).outcome; };
    assertion->onRelease = [&](uint32_t) { fireAtAssertionRelease = fires().at(0).outcome; };

    test::LogCapture logs;
    // 30 s after the slot is inside the on-time window, so coalesced=false.
    EXPECT_EQ(core().runScheduledIfDue().logDescription(), "ran slot=2026-01-15T07:00:00.000Z coalesced=false");
    // The idle-sleep assertion (id 100 from the recording backend) surrounds only the scan. It is
    // released before the lock.
    EXPECT_EQ(log->events(), (std::vector<std::string>{"lock acquire", "restore", "assertion 100", "scheduled scan",
                                                       "release 100", "lock release"}));
    // The fire is set to scanStarted before the scan and is still so when the assertion is
    // released, so its final update comes after that release.
    EXPECT_EQ(fireDuringScan, SchedulerFireOutcome::scanStarted);
    EXPECT_EQ(fireAtAssertionRelease, SchedulerFireOutcome::scanStarted);
    EXPECT_EQ(assertion->names(), (std::vector<std::string>{"Kestrovel scheduled scan"}));
    // A normal pass writes no log lines at all.
    EXPECT_TRUE(logs.texts().empty()) << ::testing::PrintToString(logs.texts());
}

TEST_F(ScanCoreTest, SkipLogLines) {
    test::LogCapture logs;
    now = kSlot - 60;
    core().runScheduledIfDue();
    EXPECT_TRUE(logs.contains("[scheduler] no due slot"));

    now = kSlot + 60;
    env->store().recordRun(test::scheduledRun(kSlot + 10, kSlot, HeartbeatRun::Status::success));
    core().runScheduledIfDue();
    EXPECT_TRUE(logs.contains("[scheduler] slot already completed slot=2026-01-15T07:00:00.000Z"));

    auto held = ScanRunLock::fileLock(lockFile).acquire();
    ASSERT_TRUE(held);
    core().runScheduledIfDue();
    (*held)();
    EXPECT_TRUE(logs.contains("[scheduler] scheduled run skipped; lock held"));

    // The store is shared across the passes in this test, so the completed run is cleared before
    // the keyring case. Otherwise that case would log the already-completed line instead.
    env->store().deleteAllRuns();
    env->restoreResult = ScanCoreEnvironmenting::SessionRestore::keyringLocked;
    core().runScheduledIfDue();
    EXPECT_TRUE(logs.contains("[scheduler] scheduled run skipped; keyring locked slot=2026-01-15T07:00:00.000Z"));
}

// The program began ending during the scan: the run recorded nothing, and the
// fire must not claim a finished scan either.
TEST_F(ScanCoreTest, AStopDuringTheScanLeavesTheFireStarted) {
    now = kSlot + 30;
    std::stop_source stop;
    env->onScan = [&stop] { stop.request_stop(); };
    // The scope makes this stop token the one the core checks during the pass. onScan asks to stop
    // partway through the scan.
    const TaskCancellation::Scope scope(stop.get_token());
    const ScanCoreOutcome outcome = core().runScheduledIfDue();
    // The scan recorded no run, so the pass reports stopped, and the fire keeps scanStarted with
    // no finishedAt. The lock is still released last.
    EXPECT_EQ(outcome, ScanCoreOutcome::stopped(kSlot, false));
    const auto fire = fires().at(0);
    EXPECT_EQ(fire.outcome, SchedulerFireOutcome::scanStarted);
    EXPECT_EQ(fire.selectedSlotAt, kSlot);
    EXPECT_FALSE(fire.finishedAt);
    const auto events = log->events();
    EXPECT_EQ(events.back(), "lock release");
}

// The stop came while the run's last step finished (a brief already handed
// to Messages goes out), after the run stored its record: that pass ran.
TEST_F(ScanCoreTest, AStopAfterTheRunRecordedItselfFinishesThePass) {
    now = kSlot + 30;
    std::stop_source stop;
    // Marks the run as stored by the scan, so the same stop now counts as a finished pass.
    env->scanRecorded = true;
    env->onScan = [this, &stop] {
        stop.request_stop();
        // Moving the clock inside the scan shows that finishedAt is read after the scan: kSlot+90.
        now = kSlot + 90;
    };
    const TaskCancellation::Scope scope(stop.get_token());
    const ScanCoreOutcome outcome = core().runScheduledIfDue();
    EXPECT_EQ(outcome.logDescription(), "ran slot=2026-01-15T07:00:00.000Z coalesced=false");
    const auto fire = fires().at(0);
    EXPECT_EQ(fire.outcome, SchedulerFireOutcome::scanFinished);
    EXPECT_EQ(fire.selectedSlotAt, kSlot);
    EXPECT_EQ(fire.finishedAt, kSlot + 90);
    EXPECT_EQ(log->events().back(), "lock release");
}

TEST_F(ScanCoreTest, PausedLaunchLeavesNoTrace) {
    env->paused = true;
    test::LogCapture logs;
    EXPECT_EQ(core().runScheduledIfDue(), ScanCoreOutcome::skippedPaused());
    EXPECT_EQ(core().runManual(), ScanCoreOutcome::skippedPaused());
    EXPECT_TRUE(fires().empty());
    // Pause is checked before anything else, for both kinds of pass: no fire, no lock attempt, no
    // events and no log lines.
    EXPECT_EQ(acquisitions.load(), 0);
    EXPECT_TRUE(log->events().empty());
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(ScanCoreTest, HalfHourlyScheduleNamesItsOwnAgent) {
    // On the half-hourly schedule, 10:40 Berlin has 10:30 local (09:30Z) as its due slot. That is
    // 600 s earlier, past the 120 s window, so coalesced is true.
    now = utc(2026, 1, 15, 9, 40); // 10:40 Berlin
    EXPECT_EQ(core(SchedulerSchedule::halfHourlyTest).runScheduledIfDue(),
              ScanCoreOutcome::ran(utc(2026, 1, 15, 9, 30), true));
    const auto fire = fires().at(0);
    EXPECT_EQ(fire.scheduleKind, HeartbeatScheduleKind::halfHourlyTest);
    // Each schedule records its own agent name on the fire.
    EXPECT_EQ(fire.plistName, "app.kestrovel.mac.scheduler.test.plist");
    EXPECT_EQ(env->scheduledCalls().at(0).kind, HeartbeatScheduleKind::halfHourlyTest);
}

TEST_F(ScanCoreTest, RepeatedHourAtTheSlotRunsItOnce) {
    // 08:00 happens twice in this zone on 2026-10-25 (07:00Z and 08:00Z).
    ScanCore repeated(
        env, SchedulerSchedule::production, lock(), std::make_shared<NoIdleSleepAssertion>(assertion),
        [this] { return now.load(); }, [] { return test::eightOClockShiftZone(); });
    // The first 08:00 is 07:00Z, and 30 s later it runs on time. The success record then also
    // covers the second 08:00 at 08:00Z, which resolves to the same 07:00Z slot and is skipped.
    now = utc(2026, 10, 25, 7, 0, 30);
    ASSERT_EQ(repeated.runScheduledIfDue(), ScanCoreOutcome::ran(utc(2026, 10, 25, 7), false));
    env->store().recordRun(test::scheduledRun(now, utc(2026, 10, 25, 7), HeartbeatRun::Status::success));
    now = utc(2026, 10, 25, 8, 0, 30); // the second 08:00
    EXPECT_EQ(repeated.runScheduledIfDue(), ScanCoreOutcome::skippedAlreadyCompleted(utc(2026, 10, 25, 7)));
}

// --- store failures never stop a scan ----------------------------------------

TEST_F(ScanCoreTest, FireInsertFailureStillScansAndTriesEveryUpdate) {
    test::TelemetryCapture telemetry;
    test::LogCapture logs;
    // Dropping the fire table makes the insert and both later updates fail. The scan still runs,
    // and each of the three failures is logged and sent to telemetry.
    test::execSQL(storeFile, "DROP TABLE scheduler_fire");
    now = kSlot;
    EXPECT_EQ(core().runScheduledIfDue(), ScanCoreOutcome::ran(kSlot, false));
    EXPECT_EQ(env->scheduledCalls().size(), 1u);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[scheduler] fire ledger write failed: " + kStoreWriteFailed,
                                                      "[scheduler] fire ledger update failed: " + kStoreWriteFailed,
                                                      "[scheduler] fire ledger update failed: " + kStoreWriteFailed}));
    EXPECT_EQ(telemetry.client->messages(),
              (std::vector<std::string>{"scheduler: fire_ledger_write_failed", "scheduler: fire_ledger_update_failed",
                                        "scheduler: fire_ledger_update_failed"}));
}

TEST_F(ScanCoreTest, FireUpdateFailureLeavesTheLaunchRecord) {
    test::LogCapture logs;
    // The trigger lets the insert through but aborts every update, so the record keeps launched
    // and two update failures are logged.
    test::execSQL(storeFile,
                  "CREATE TRIGGER refuse BEFORE UPDATE ON scheduler_fire BEGIN SELECT RAISE(ABORT, 'no'); END");
    now = kSlot;
    EXPECT_EQ(core().runScheduledIfDue(), ScanCoreOutcome::ran(kSlot, false));
    EXPECT_EQ(fires().at(0).outcome, SchedulerFireOutcome::launched);
    EXPECT_EQ(logs.texts().size(), 2u);
}

TEST_F(ScanCoreTest, UnreadableSlotLedgerStillScans) {
    test::TelemetryCapture telemetry;
    test::LogCapture logs;
    // Without the run table the completed-slot check cannot read. The pass carries on as if the
    // slot were open and still finishes its fire.
    test::execSQL(storeFile, "DROP TABLE heartbeat_run");
    now = kSlot + 60;
    // The log shows the error only as a length. size() counts bytes, and the one curly apostrophe
    // takes three of them, so size()−2 is the length in characters.
    EXPECT_EQ(core().runScheduledIfDue(), ScanCoreOutcome::ran(kSlot, false));
    // The log's redaction keeps values only for the keys it allows; it hides the error's words.
    EXPECT_TRUE(
        logs.contains("[scheduler] slot ledger read failed; continuing slot=2026-01-15T07:00:00.000Z error=<error:" +
                      std::to_string(kStoreReadFailed.size() - 2) + ">"))
        << ::testing::PrintToString(logs.texts());
    EXPECT_EQ(telemetry.client->messages(), (std::vector<std::string>{"scheduler: slot_ledger_read_failed"}));
    EXPECT_EQ(fires().at(0).outcome, SchedulerFireOutcome::scanFinished);
}

// --- manual pass -------------------------------------------------------------

TEST_F(ScanCoreTest, ManualRunUsesTheDailyAllowance) {
    test::LogCapture logs;
    now = kSlot + 3600;
    const auto berlin = HeartbeatStateStore::Calendar::withTimeZone("Europe/Berlin");
    // The test records each pull itself: one before the first manual run, and a second after it,
    // which brings today's count to the cap of 2.
    env->store().recordBriefSent(true, now, berlin);
    const ScanCoreOutcome first = core().runManual();
    EXPECT_EQ(first, ScanCoreOutcome::ran(std::nullopt, false));
    EXPECT_EQ(first.logDescription(), "ran slot=manual coalesced=false");
    // For a manual run the unlock prompt comes before the lock, and no fire or idle-sleep
    // assertion is made.
    EXPECT_EQ(log->events(),
              (std::vector<std::string>{"ask to unlock", "lock acquire", "restore", "manual scan", "lock release"}));
    EXPECT_TRUE(fires().empty());
    EXPECT_TRUE(assertion->names().empty());

    env->store().recordBriefSent(true, now, berlin);
    EXPECT_EQ(core().runManual(), ScanCoreOutcome::skippedManualPullsExhausted());
    // Redaction replaces the counts in this log line with their lengths, so the refusal line is
    // matched in its redacted form.
    EXPECT_EQ(Log::redact("[scheduler] manual run refused; pulls used today=2 cap=2"),
              "[scheduler] manual run refused; pulls used today=<today:1> cap=<cap:1>");
    EXPECT_TRUE(logs.contains("[scheduler] manual run refused; pulls used today=<today:1> cap=<cap:1>"))
        << ::testing::PrintToString(logs.texts());
    // The refusal comes before the prompt, the lock and the restore, so the event log stays at
    // five entries.
    EXPECT_EQ(log->events().size(), 5u); // nothing more: no prompt, no lock, no restore

    // The allowance counts Berlin days: after local midnight it is back.
    now = utc(2026, 1, 15, 23, 0, 1);
    // 23:00:01Z is 00:00:01 on Jan 16 in Berlin, a new local day, so the allowance is back.
    EXPECT_EQ(core().runManual(), ScanCoreOutcome::ran(std::nullopt, false));
}

TEST_F(ScanCoreTest, ManualRunWithLockHeldOrLedgerUnreadable) {
    test::LogCapture logs;
    auto held = ScanRunLock::fileLock(lockFile).acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(core().runManual(), ScanCoreOutcome::skippedLockHeld());
    EXPECT_TRUE(logs.contains("[scheduler] manual run skipped; lock held"));
    (*held)();

    // With runner_state gone the allowance check cannot read its data. The manual run still goes
    // ahead, and no log line is written.
    test::execSQL(storeFile, "DROP TABLE runner_state");
    logs.clear();
    EXPECT_EQ(core().runManual(), ScanCoreOutcome::ran(std::nullopt, false));
    EXPECT_TRUE(logs.texts().empty());
}

// A person who declined to unlock the keyring is not recorded as signed out,
// and the prompt never waits while the scan lock is held.
TEST_F(ScanCoreTest, ManualRunOverALockedKeyringAsksFirstAndRunsNothing) {
    test::LogCapture logs;
    keyringLocked(*this);
    const ScanCoreOutcome outcome = core().runManual();
    EXPECT_EQ(outcome, ScanCoreOutcome::skippedKeyringLocked(std::nullopt));
    EXPECT_EQ(outcome.logDescription(), "skipped_keyring_locked slot=manual");
    // Restore reports the locked keyring while the lock is held. The lock is released right after,
    // and no scan call is made.
    EXPECT_EQ(log->events(), (std::vector<std::string>{"ask to unlock", "lock acquire", "restore", "lock release"}));
    EXPECT_TRUE(logs.contains("[scheduler] manual run skipped; keyring locked"))
        << ::testing::PrintToString(logs.texts());
    // The lock is free again for the next check.
    EXPECT_TRUE(ScanRunLock::fileLock(lockFile).acquire());
}

// --- outcome texts and the idle-sleep assertion ------------------------------

TEST(ScanCoreOutcome, LogDescriptions) {
    const double slot = utc(2026, 3, 4, 7);
    const std::pair<ScanCoreOutcome, const char*> cases[] = {
        {ScanCoreOutcome::ran(slot, false), "ran slot=2026-03-04T07:00:00.000Z coalesced=false"},
        {ScanCoreOutcome::ran(slot, true), "ran slot=2026-03-04T07:00:00.000Z coalesced=true"},
        {ScanCoreOutcome::ran(std::nullopt, false), "ran slot=manual coalesced=false"},
        {ScanCoreOutcome::skippedAlreadyCompleted(slot), "skipped_already_completed slot=2026-03-04T07:00:00.000Z"},
        {ScanCoreOutcome::skippedNoDueSlot(), "skipped_no_due_slot"},
        {ScanCoreOutcome::skippedPaused(), "skipped_paused"},
        {ScanCoreOutcome::skippedLockHeld(), "skipped_lock_held"},
        {ScanCoreOutcome::skippedManualPullsExhausted(), "skipped_manual_pulls_exhausted"},
        {ScanCoreOutcome::skippedKeyringLocked(slot), "skipped_keyring_locked slot=2026-03-04T07:00:00.000Z"},
        {ScanCoreOutcome::stopped(slot, true), "stopped slot=2026-03-04T07:00:00.000Z coalesced=true"},
    };
    for (const auto& [outcome, text] : cases)
        EXPECT_EQ(outcome.logDescription(), text);
    // Outcomes whose slots differ by a millisecond are unequal, so equality compares the exact
    // slot value.
    EXPECT_NE(ScanCoreOutcome::ran(slot, false), ScanCoreOutcome::ran(slot + 0.001, false));
}

TEST(NoIdleSleepAssertion, RefusedAssertionStillRunsTheOperationOnce) {
    test::TelemetryCapture telemetry;
    test::LogCapture logs;
    auto backend = std::make_shared<test::FakeIdleSleepAssertion>();
    // The backend refuses. The operation still runs exactly once, the status is logged and sent to
    // telemetry, and with no id nothing is released.
    backend->status = -13;
    NoIdleSleepAssertion preventer(backend);
    int runs = 0;
    EXPECT_EQ(preventer.withNoIdleSleepResult("why", [&] { return ++runs; }), 1);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[scheduler] NoIdleSleep assertion failed result=-13"}));
    EXPECT_EQ(telemetry.client->messages(), (std::vector<std::string>{"scheduler: no_idle_sleep_failed"}));
    EXPECT_TRUE(backend->released().empty());
}

TEST(NoIdleSleepAssertion, OverlappingOperationsHoldSeparateAssertions) {
    auto backend = std::make_shared<test::FakeIdleSleepAssertion>();
    NoIdleSleepAssertion preventer(backend);
    preventer.withNoIdleSleep("outer", [&] {
        preventer.withNoIdleSleep("inner", [&] { EXPECT_EQ(backend->created().size(), 2u); });
        // The recording backend hands out ids from 100. The inner assertion (101) is released when
        // its operation ends, while the outer one is still held.
        EXPECT_EQ(backend->released(), (std::vector<uint32_t>{101}));
    });
    EXPECT_EQ(backend->released(), (std::vector<uint32_t>{101, 100}));
    EXPECT_EQ(backend->names(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(NoIdleSleepAssertion, NullBackendTakesNothingAndRuns) {
    test::LogCapture logs;
    // The null backend takes no assertion, and the operation runs without a log line.
    NoIdleSleepAssertion preventer(std::make_shared<platform::NullIdleSleepAssertion>());
    bool ran = false;
    preventer.withNoIdleSleep("why", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(logs.texts().empty());
}

} // namespace
} // namespace kestrovel

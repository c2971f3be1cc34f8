/*
 * Tests runner state: per-channel watermark times, the fallback time, and the daily brief ledger.
 * The ledger counts manual pulls and briefs per local day; reservations refuse at the cap, and
 * releases return a slot only within the same day. Day boundaries come from a Calendar's
 * startOfDay, so time-zone changes and repeated midnights are exercised. The last tests fork child
 * processes against one file to check that concurrent counts, feedback and reservations are not
 * lost, and that a fresh file is migrated only once.
 */
#include "foundation/DateKit.h"
#include "foundation/store/HeartbeatStateStore.h"

#include "support/StoreFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrovel {
namespace {

using Ledger = HeartbeatStateStore::DailyBriefLedger;
using Calendar = HeartbeatStateStore::Calendar;

constexpr double kT0 = 1'767'225'600; // 2026-01-01T00:00:00Z
// A fixed UTC calendar makes kT0 the day start regardless of the machine's zone.
const Calendar kUTC = Calendar::withTimeZone("UTC");

HeartbeatStateStore memoryStore() {
    return HeartbeatStateStore(HeartbeatStateStore::inMemoryOpener());
}

// Each set overwrites with no monotonic check, even with an earlier time, and each channel keeps
// its own value.
TEST(Watermarks, StoreReplacesUnconditionallyPerChannel) {
    auto store = memoryStore();
    EXPECT_FALSE(store.lastHeartbeatAt("apple_mail"));
    store.setLastHeartbeatAt("apple_mail", kT0 + 0.123456);
    store.setLastHeartbeatAt("imessage", kT0 + 5);
    EXPECT_EQ(store.lastHeartbeatAt("apple_mail"), kT0 + 0.123456);
    store.setLastHeartbeatAt("apple_mail", kT0 - 100); // earlier: still replaces
    EXPECT_EQ(store.lastHeartbeatAt("apple_mail"), kT0 - 100);
    EXPECT_EQ(store.lastHeartbeatAt("imessage"), kT0 + 5);
    EXPECT_FALSE(store.lastHeartbeatAt("notifications"));
}

TEST(RunnerState, FallbackTimeIsNilUntilWrittenThenTheLastValue) {
    auto store = memoryStore();
    EXPECT_FALSE(store.lastFallbackAt());
    store.setLastFallbackAt(kT0 + 0.000123);
    store.setLastFallbackAt(kT0 + 99.987654321);
    EXPECT_EQ(store.lastFallbackAt(), kT0 + 99.987654321);
}

// Ledger fields are day, manual pulls and briefs sent. Remaining is 2 − manual floored at 0, so −3
// gives 5 and 5 gives 0. The cap is reached at 3 or more briefs.
TEST(DailyBriefLedger, ComputedValues) {
    struct Case {
        int64_t manual, briefs, remaining;
        bool hasRemaining, atCap;
    };
    const Case cases[] = {
        {0, 0, 2, true, false}, {1, 2, 1, true, false},  {2, 3, 0, false, true},
        {5, 9, 0, false, true}, {-3, 0, 5, true, false},
    };
    for (const auto& c : cases) {
        Ledger l{kT0, c.manual, c.briefs};
        EXPECT_EQ(l.manualPullsRemaining(), c.remaining) << c.manual;
        EXPECT_EQ(l.hasManualPullsRemaining(), c.hasRemaining) << c.manual;
        EXPECT_EQ(l.isAtDailyCap(), c.atCap) << c.briefs;
    }
}

// A manual brief raises both counts, and a scheduled one raises only briefsSent. kT0+86399 is the
// last second of the UTC day, so it still lands in the same ledger.
TEST(DailyBriefLedger, CountsManualPullsAndBriefsWithinOneDay) {
    auto store = memoryStore();
    const double morning = kT0 + 8 * 3600;
    EXPECT_EQ(store.dailyBriefLedger(morning, kUTC), (Ledger{kT0, 0, 0}));
    EXPECT_EQ(store.recordBriefSent(true, morning, kUTC), (Ledger{kT0, 1, 1}));
    Ledger l = store.recordBriefSent(true, morning + 60, kUTC);
    EXPECT_EQ(l, (Ledger{kT0, 2, 2}));
    EXPECT_EQ(l.manualPullsRemaining(), 0);
    l = store.recordBriefSent(false, kT0 + 86399, kUTC);
    EXPECT_EQ(l, (Ledger{kT0, 2, 3}));
    EXPECT_TRUE(l.isAtDailyCap());
    EXPECT_EQ(store.dailyBriefLedger(kT0 + 12 * 3600, kUTC), l);
    // Counting goes on beyond the cap: the store reserves nothing.
    EXPECT_EQ(store.recordBriefSent(false, morning, kUTC).briefsSent, 4);
}

// A granted reservation counts at once, as recordBriefSent does. At 3 briefs even a manual request
// is refused, and the ledger is left unchanged.
TEST(DailyBriefLedger, ReservationsStopAtTheCapAndReleasesGiveTheSlotBack) {
    auto store = memoryStore();
    const double morning = kT0 + 8 * 3600;
    const auto manual = store.reserveBrief(true, morning, kUTC);
    EXPECT_TRUE(manual.granted);
    EXPECT_EQ(manual.ledger, (Ledger{kT0, 1, 1}));
    EXPECT_EQ(store.reserveBrief(false, morning, kUTC).ledger, (Ledger{kT0, 1, 2}));
    const auto last = store.reserveBrief(false, morning, kUTC);
    EXPECT_TRUE(last.granted);
    EXPECT_EQ(last.ledger, (Ledger{kT0, 1, 3}));

    const auto refused = store.reserveBrief(true, morning, kUTC);
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(refused.ledger, (Ledger{kT0, 1, 3}));
    store.releaseBrief(refused); // held nothing, gives nothing back
    EXPECT_EQ(store.dailyBriefLedger(morning, kUTC), (Ledger{kT0, 1, 3}));

    // Releasing a granted manual reservation takes one off both counts.
    store.releaseBrief(manual);
    EXPECT_EQ(store.dailyBriefLedger(morning, kUTC), (Ledger{kT0, 0, 2}));
    EXPECT_TRUE(store.reserveBrief(false, morning, kUTC).granted);

    // A brief reserved before midnight and given back after it leaves the
    // new day's counts alone.
    const double nextDay = kT0 + 86400;
    // Recording on the next day moves the ledger's day. Releasing a reservation from the day
    // before then has no effect on the new day.
    EXPECT_EQ(store.recordBriefSent(true, nextDay + 60, kUTC), (Ledger{nextDay, 1, 1}));
    store.releaseBrief(last);
    EXPECT_EQ(store.dailyBriefLedger(nextDay + 60, kUTC), (Ledger{nextDay, 1, 1}));
}

// File-backed so the raw runner_state rows can be inspected.
TEST(DailyBriefLedger, ANewDayStartsOverOnlyWhenABriefIsRecorded) {
    test::TempDir dir;
    const auto file = dir.path() / "heartbeat.sqlite";
    HeartbeatStateStore store(test::fastFileOpener(file));
    for (int i = 0; i < 3; ++i)
        store.recordBriefSent(i == 0, kT0 + 3600, kUTC);
    const double nextDay = kT0 + 86400;
    EXPECT_EQ(store.dailyBriefLedger(nextDay + 10, kUTC), (Ledger{nextDay, 0, 0}));
    EXPECT_EQ(test::queryColumn(file, "SELECT value_double FROM runner_state WHERE key = 'brief_ledger_briefs_sent'"),
              std::vector<std::string>{"3.0"})
        << "reading a new day deletes nothing";
    // Only recording rewrites the day key, to 1767312000 (kT0 + 86400), and restarts the counts
    // from zero.
    EXPECT_EQ(store.recordBriefSent(false, nextDay + 10, kUTC), (Ledger{nextDay, 0, 1}));
    EXPECT_EQ(test::queryColumn(file, "SELECT value_double FROM runner_state WHERE key = 'brief_ledger_day'"),
              std::vector<std::string>{"1767312000.0"});
}

// The stored day matches when half a second off but not one second off, and a mismatch reads as
// zeros. Negative, text, NULL and 1e300 counts read as 0, and 2.7 truncates to 2. A NULL day reads
// as zeros.
TEST(DailyBriefLedger, StoredValuesReadByTheirRules) {
    struct Case {
        const char* name;
        const char* day;
        const char* manual;
        const char* briefs;
        Ledger expected;
    };
    const Case cases[] = {
        {"day half a second off", "1767225600.5", "1", "2", {kT0, 1, 2}},
        {"day one second off", "1767225601", "1", "2", {kT0, 0, 0}},
        {"fractional and negative counts", "1767225600", "-3", "2.7", {kT0, 0, 2}},
        {"huge, text and NULL counts", "1767225600", "1e300", "'many'", {kT0, 0, 0}},
        {"NULL count", "1767225600", "NULL", "3", {kT0, 0, 3}},
        {"NULL day", "NULL", "2", "3", {kT0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir.path() / "heartbeat.sqlite";
        HeartbeatStateStore store(test::fastFileOpener(file));
        // Values go in as SQL literals, so text, NULL and huge numbers can be planted exactly.
        test::execSQL(file, std::string("INSERT INTO runner_state VALUES ('brief_ledger_day', ") + c.day +
                                "), ('brief_ledger_manual_pulls', " + c.manual + "), ('brief_ledger_briefs_sent', " +
                                c.briefs + ")");
        Ledger l = store.dailyBriefLedger(kT0 + 100, kUTC);
        EXPECT_EQ(l, c.expected);
        // Recording continues from what was read.
        EXPECT_EQ(store.recordBriefSent(true, kT0 + 100, kUTC),
                  (Ledger{kT0, c.expected.manualPulls + 1, c.expected.briefsSent + 1}));
    }
}

// The same instant starts the New York day at kT0+5h and the Berlin day at kT0−1h. The brief
// counted under New York is invisible under Berlin, which reads a fresh ledger.
TEST(DailyBriefLedger, ATimeZoneChangeStartsAnotherDay) {
    auto store = memoryStore();
    const double noonUTC = kT0 + 12 * 3600;
    const Calendar newYork = Calendar::withTimeZone("America/New_York");
    const Calendar berlin = Calendar::withTimeZone("Europe/Berlin");
    EXPECT_EQ(newYork.startOfDay(noonUTC), kT0 + 5 * 3600); // 00:00 EST
    EXPECT_EQ(berlin.startOfDay(noonUTC), kT0 - 3600);      // 00:00 CET
    store.recordBriefSent(false, noonUTC, newYork);
    EXPECT_EQ(store.dailyBriefLedger(noonUTC, newYork).briefsSent, 1);
    EXPECT_EQ(store.dailyBriefLedger(noonUTC, berlin), (Ledger{kT0 - 3600, 0, 0}));
    EXPECT_EQ(Calendar::current().startOfDay(noonUTC), date::startOfLocalDay(noonUTC));
}

// TZ is changed so Calendar::current follows Havana too. It is restored afterwards, with tzset
// making the C library reread it, so later tests see the old zone.
TEST(DailyBriefLedger, ADayWhoseMidnightRepeatsStartsAtItsFirstMidnight) {
    // Havana falls back from 01:00 CDT to 00:00 CST on 2026-11-01: the day
    // begins at 04:00Z, and 00:00 comes round again at 05:00Z.
    const double first = date::fromUTCComponents(2026, 11, 1, 4, 0, 0);
    const Calendar havana = Calendar::withTimeZone("America/Havana");
    const char* previousTZ = std::getenv("TZ");
    const std::string savedTZ = previousTZ ? previousTZ : "";
    ::setenv("TZ", "America/Havana", 1);
    ::tzset();
    // Offsets 0, 30 min, 90 min (past the second midnight) and 20 h all map to the first midnight.
    for (double now : {first, first + 1800, first + 5400, first + 20 * 3600}) {
        EXPECT_EQ(havana.startOfDay(now), first) << now - first;
        EXPECT_EQ(Calendar::current().startOfDay(now), first) << now - first;
    }
    if (previousTZ)
        ::setenv("TZ", savedTZ.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    auto store = memoryStore();
    // The brief recorded before the repeated midnight and the read after it share one ledger.
    EXPECT_EQ(store.recordBriefSent(false, first + 1800, havana), (Ledger{first, 0, 1}));
    EXPECT_EQ(store.dailyBriefLedger(first + 5400, havana), (Ledger{first, 0, 1}));
}

// --- both programs at once ---------------------------------------------------

// Runs `body` in `count` child processes released together; true when every
// child exited 0.
bool runInChildren(int count, const std::function<bool(int)>& body) {
    // Children block reading the pipe until the parent closes its write end after all forks. Each
    // child closes its own copy of the write end so that EOF can arrive.
    int gate[2];
    if (::pipe(gate) != 0) return false;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1); // returns at EOF, when the parent lets go
            bool ok = false;
            try {
                ok = body(i);
            } catch (...) {
                ok = false;
            }
            ::_exit(ok ? 0 : 1);
        }
        if (pid < 0) return false;
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    bool all = true;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal or exiting non-zero fails the whole run.
        all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all;
}

// Forty runs are recorded, and the store is closed by its scope before forking. Each child records
// 40 briefs, half of them manual, and one feedback kind per run.
TEST(StoreAcrossProcesses, EveryBriefIsCountedAndNoFeedbackIsLost) {
    test::TempDir dir;
    const auto file = dir.path() / "heartbeat.sqlite";
    constexpr int kRuns = 40;
    std::vector<std::string> ids;
    {
        HeartbeatStateStore store(test::fastFileOpener(file));
        for (int i = 0; i < kRuns; ++i) {
            HeartbeatRun run = test::simpleRun(kT0 + i);
            ids.push_back(run.id);
            store.recordRun(run);
        }
    }
    const bool ok = runInChildren(2, [&](int child) {
        HeartbeatStateStore store(test::fastFileOpener(file));
        const auto kind = child == 0 ? BriefFeedbackKind::wrong : BriefFeedbackKind::missed;
        for (int i = 0; i < kRuns; ++i) {
            store.recordBriefSent(i % 2 == 0, kT0 + 3600, kUTC);
            store.recordBriefFeedback(ids[i], kind);
        }
        return true;
    });
    ASSERT_TRUE(ok);

    HeartbeatStateStore store(test::fastFileOpener(file));
    // Expected totals are 2 × 20 = 40 manual pulls and 80 briefs. Each run ends with both kinds,
    // so no concurrent update overwrote another.
    EXPECT_EQ(store.dailyBriefLedger(kT0 + 3600, kUTC), (Ledger{kT0, kRuns, 2 * kRuns}));
    for (const auto& id : ids) {
        auto kinds = store.briefFeedbackKinds(id);
        ASSERT_EQ(kinds.size(), 2u) << id;
        EXPECT_NE(kinds[0], kinds[1]);
    }
}

TEST(StoreAcrossProcesses, ReservationsOfBothProgramsNeverPassTheCap) {
    test::TempDir dir;
    const auto file = dir.path() / "heartbeat.sqlite";
    { HeartbeatStateStore migrated(test::fastFileOpener(file)); }
    const bool ok = runInChildren(2, [&](int child) {
        HeartbeatStateStore store(test::fastFileOpener(file));
        for (int i = 0; i < 10; ++i)
            (void)store.reserveBrief(child == 0, kT0 + 3600, kUTC);
        return true;
    });
    ASSERT_TRUE(ok);
    HeartbeatStateStore store(test::fastFileOpener(file));
    // Twenty reservations are attempted in all, yet exactly maxBriefsPerDay are counted.
    EXPECT_EQ(store.dailyBriefLedger(kT0 + 3600, kUTC).briefsSent, HeartbeatStateStore::maxBriefsPerDay);
}

// Three children open the default file under a temporary home at once. schema_migrations must list
// each identifier once, in order, and every child's watermark must survive.
TEST(StoreAcrossProcesses, ProcessesOpeningAFreshFileTogetherMigrateItOnce) {
    test::TempHome home;
    const bool ok = runInChildren(3, [](int child) {
        HeartbeatStateStore store(HeartbeatStateStore::defaultOpener());
        store.setLastHeartbeatAt("channel_" + std::to_string(child), kT0 + child);
        return true;
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(test::queryColumn(test::storeFile(), "SELECT identifier FROM schema_migrations ORDER BY rowid"),
              HeartbeatStateStore::migrationIdentifiers());
    HeartbeatStateStore store(HeartbeatStateStore::defaultOpener());
    for (int child = 0; child < 3; ++child)
        EXPECT_EQ(store.lastHeartbeatAt("channel_" + std::to_string(child)), kT0 + child);
}

} // namespace
} // namespace kestrovel

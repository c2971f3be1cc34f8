#include "run/HeartbeatRunner.h"

#include "foundation/DateKit.h"
#include "foundation/DeviceIdentity.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

using namespace kestrovel;
using test::makeItem;

namespace {

// kNow is 3600 s after kSlot, so the slot is already due at kNow.
constexpr double kNow = 1767258000.0;  // 2026-01-01T09:00:00Z
constexpr double kSlot = 1767254400.0; // 08:00Z
// The slot as it appears in log lines; it must stay equal to kSlot.
const char* kSlotText = "2026-01-01T08:00:00.000Z";

// A reader whose first read waits until released.
class Gate {
public:
    // Records entry and notifies before blocking, so waitUntilEntered wakes; the predicate also
    // returns at once if open() already ran.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Returns once some thread has reached wait(), so the test knows the run is parked in its
    // read.
    void waitUntilEntered() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    // The flag is set under the lock so a waiter between its check and its wait cannot miss it.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// One imessage channel with a single item 60 s old, so an unskipped run always reads something.
class WakeTest : public test::RunHarness {
protected:
    WakeTest() {
        auto c = std::make_shared<test::FakeChannel>("imessage");
        c->items = {makeItem("imsg:1", "imessage", kNow - 60, "hi")};
        channel = c;
        providers = {c};
    }
    // Stores a successful run that started 10 s before finishedAt; a scheduled one carries kSlot,
    // which the slot-served check matches, while a manual one only feeds the cadence check.
    void recordSuccess(double finishedAt, bool scheduled) {
        HeartbeatRunner::RunOutcome o;
        o.id = DeviceIdentity::newUUID();
        o.startedAt = finishedAt - 10;
        o.finishedAt = finishedAt;
        o.status = HeartbeatRun::Status::success;
        o.summary = "Sent";
        const auto context = scheduled ? HeartbeatRunContext::scheduled(kSlot, HeartbeatScheduleKind::production, false)
                                       : HeartbeatRunContext::manual();
        store->recordRun(HeartbeatRunner::makeRun(context, o));
    }
    // Draining after the post makes the catch-up finish before the caller asserts.
    void wake(HeartbeatRunner& runner) {
        sleepWake->postWake();
        runner.drainBackgroundWork();
    }
    std::shared_ptr<test::FakeChannel> channel;
};

} // namespace

// Each row resets runs, logs, config and due slot, so one row's setup never leaks into the next.
TEST_F(WakeTest, CatchUpSkipsAsItsChecksSay) {
    struct Row {
        const char* name;
        std::function<void()> setup;
        std::optional<std::string> line; // absent: nothing logged at all
    } rows[] = {
        {"paused", [&] { config.isPaused = true; }, std::nullopt},
        {"no due slot", [&] { dueSlot = [](double) { return std::optional<double>(); }; },
         "[hb] wake catch-up skipped; no due slot"},
        {"slot already served", [&] { recordSuccess(kSlot + 60, true); },
         std::string("[hb] wake catch-up skipped; slot already completed slot=") + kSlotText},
        {"a manual run 7200 s ago", [&] { recordSuccess(kNow - 7200, false); },
         "[hb] wake catch-up skipped; within cadence elapsed=7200s threshold=7200s"},
        {"a run in flight", [] {}, "[hb] wake catch-up skipped; scan already in flight"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store->deleteAllRuns();
        logs.clear();
        config = readyConfig(server.baseURL());
        dueSlot = [](double) { return std::optional<double>(kSlot); };
        row.setup();
        auto runner = makeRunner();
        // tryBeginExclusiveWork marks work in flight for the wake's check; endWork must follow so
        // the runner is left idle.
        const bool holdInFlight = std::string(row.name) == "a run in flight";
        if (holdInFlight) {
            ASSERT_TRUE(runner->tryBeginExclusiveWork());
        }
        wake(*runner);
        if (holdInFlight) runner->endWork();
        // Exactly one line, passed through Log::redact as the runner's own lines are; a pause logs
        // nothing at all.
        if (row.line)
            EXPECT_EQ(logs.texts(), std::vector<std::string>{Log::redact(*row.line)});
        else
            EXPECT_TRUE(logs.texts().empty());
        // A skip of any kind reads no channel and sends no claim.
        EXPECT_TRUE(channel->sinceSeen().empty());
        EXPECT_TRUE(server.received("/heartbeat/claim").empty());
    }
}

// 7201 s is one second past the 7200 s threshold, where the table's 7200 s row was skipped, so the
// wake runs the slot.
TEST_F(WakeTest, CatchUpRunsAMissedSlotAsACoalescedScheduledRun) {
    recordSuccess(kNow - 7201, false);
    auto runner = makeRunner();
    wake(*runner);
    EXPECT_TRUE(loggedAt(LogLevel::info,
                         std::string("[hb] wake catch-up running scheduled slot=") + kSlotText + " elapsed=7201s"));
    const auto claims = server.received("/heartbeat/claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(Json::parse(claims[0].body)["source"], "scheduled");
    ASSERT_EQ(stages->rankings().size(), 1u);
    const auto context = stages->rankings()[0].run.context;
    EXPECT_EQ(context.triggerSource, HeartbeatTriggerSource::scheduled);
    EXPECT_TRUE(context.coalesced);
    EXPECT_EQ(context.scheduleKind, HeartbeatScheduleKind::production);
    EXPECT_EQ(context.scheduledSlotAt, kSlot);
    EXPECT_EQ(runner->inFlightCount(), 0);
    const auto posts = statusPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["triggerSource"], "scheduled");
}

// With no stored success the cadence check has nothing to measure and lets the catch-up run.
TEST_F(WakeTest, WithoutAnySuccessfulRunTheCatchUpProceeds) {
    auto runner = makeRunner();
    wake(*runner);
    EXPECT_TRUE(logs.containsSubstring("[hb] wake catch-up running scheduled slot="));
    EXPECT_EQ(stages->rankings().size(), 1u);
}

// A sleep only logs; it starts no run and sends nothing to the server.
TEST_F(WakeTest, SleepIsLoggedOnce) {
    auto runner = makeRunner();
    sleepWake->postSleep();
    runner->drainBackgroundWork();
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[hb] system going to sleep"});
    EXPECT_TRUE(server.received().empty());
}

// makeRunner registers two callbacks, wake and sleep; dropping the runner must remove both, and a
// callback captured earlier must then do nothing.
TEST_F(WakeTest, AGoneRunnerIsNeverTouchedByALateWake) {
    auto runner = makeRunner();
    EXPECT_EQ(sleepWake->registrations(), 2u);
    const auto lateWake = sleepWake->lastWakeCallback();
    runner.reset();
    EXPECT_EQ(sleepWake->registrations(), 0u);
    sleepWake->postWake();
    lateWake(); // a callback already on its way when the runner went
    EXPECT_TRUE(logs.texts().empty());
    EXPECT_TRUE(channel->sinceSeen().empty());
}

// The first read parks on gate and the second on secondGate, so both runs are counted while they
// are inside their reads.
TEST_F(WakeTest, EntriesCountWithoutRefusingAndAWakeMeanwhileStaysOut) {
    // Each run is held in its read until the test has counted it.
    Gate gate, secondGate;
    std::atomic<int> reads{0};
    channel->onList = [&](double) {
        const int read = reads++;
        if (read == 0) gate.wait();
        if (read == 1) secondGate.wait();
        return channel->items;
    };
    auto runner = makeRunner();
    std::thread first([&] { runner->runOnceNow(); });
    gate.waitUntilEntered();
    EXPECT_EQ(runner->inFlightCount(), 1);
    // A wake while a run is in progress stays out.
    wake(*runner);
    EXPECT_TRUE(logged("[hb] wake catch-up skipped; scan already in flight"));
    // A second manual run is not refused by the runner.
    std::thread second([&] { runner->runOnceNow(); });
    secondGate.waitUntilEntered();
    EXPECT_EQ(runner->inFlightCount(), 2);
    // The second run is released and joined first, then the first one, after which the in-flight
    // count must be back to zero.
    secondGate.open();
    second.join();
    gate.open();
    first.join();
    EXPECT_EQ(runner->inFlightCount(), 0);
    EXPECT_EQ(stages->rankings().size(), 2u);
}

// Whatever source string is passed, the context must equal a production scheduled one, apart from
// the read-window fields copied from the actual run.
TEST_F(WakeTest, RunClaimedIgnoresItsSource) {
    auto runner = makeRunner();
    for (const char* source : {"scheduled", "anything"}) {
        runner->runClaimed(kSlot, source);
        const auto context = stages->rankings().back().run.context;
        auto expected = HeartbeatRunContext::scheduled(kSlot, HeartbeatScheduleKind::production, false);
        expected.channelsRead = context.channelsRead;
        expected.failedChannelIDs = context.failedChannelIDs;
        expected.readWindowStart = context.readWindowStart;
        expected.readWindowEnd = context.readWindowEnd;
        EXPECT_EQ(context, expected);
        EXPECT_EQ(Json::parse(server.received("/heartbeat/claim").back().body)["source"], "scheduled");
    }
}

// TZ is forced to UTC so kSlot is 08:00 local; one second earlier has no due slot, 15.5 h later
// still maps to that day's slot, and TZ is restored afterwards.
TEST(ProductionSchedule, TheDueSlotIsEightOClockOfTheSameDay) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_FALSE(HeartbeatRunner::productionDueSlot(kSlot - 1));
    EXPECT_EQ(HeartbeatRunner::productionDueSlot(kSlot), kSlot);
    EXPECT_EQ(HeartbeatRunner::productionDueSlot(kSlot + 15.5 * 3600), kSlot);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The wake handler is removed after one dispatch, so a second wake dispatch leaves wakes at 1,
// while the sleep handler runs once.
TEST(SleepWakeObserver, BackendsKeepTheirRegistrations) {
    for (const auto& center : {SleepWakeObserver::null(), SleepWakeObserver::system()}) {
        ASSERT_TRUE(center);
        const auto a = center->addDidWakeObserver([] {});
        const auto b = center->addWillSleepObserver([] {});
        EXPECT_NE(a, b);
        center->removeObserver(a);
        center->removeObserver(b);
    }
    SleepWakeRegistry registry;
    int wakes = 0, sleeps = 0;
    const auto w = registry.add(true, [&] { ++wakes; });
    registry.add(false, [&] { ++sleeps; });
    registry.dispatch(true);
    registry.remove(w);
    registry.dispatch(true);
    registry.dispatch(false);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(sleeps, 1);
}

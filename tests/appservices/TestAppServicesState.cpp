// The container's published state: change notification, the reload of the
// stored state from the real store, and the values derived from it.

#include "appservices/support/AppServicesTestKit.h"

#include "auth/AuthSnapshot.h"
#include "foundation/store/SchedulerFireRecord.h"
#include "scan/ScanRunLock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrovel::test {
namespace {

using Property = AppServices::Property;

// The fixture adds nothing to the harness; it only groups these state tests under one name.
class AppServicesState : public AppServicesHarness {};

// Setting the same value twice still fires both callbacks each time: the first call (false to
// true) gives will:0 then did:1, the second (true to true) gives will:1 then did:1, so the
// will-observer sees the old value and the did-observer the new.
TEST_F(AppServicesState, EveryAssignmentNotifiesBeforeAndAfterEvenWhenUnchanged) {
    auto services = makeSettled();
    std::vector<std::string> events;
    auto before = services->observeWillChange([&](Property p) {
        if (p == Property::resending) events.push_back("will:" + std::to_string(services->resending()));
    });
    auto after = services->observe([&](Property p) {
        if (p == Property::resending) events.push_back("did:" + std::to_string(services->resending()));
    });
    services->setResending(true);
    services->setResending(true);
    EXPECT_EQ(events, (std::vector<std::string>{"will:0", "did:1", "will:1", "did:1"}));

    // A dropped subscription hears nothing more; a moved one keeps hearing.
    before.reset();
    // After `before.reset()` only the did-observer is left, and moving it into `moved` keeps it
    // registered, so setting false yields exactly one event, did:0.
    AppServices::Subscription moved = std::move(after);
    events.clear();
    services->setResending(false);
    EXPECT_EQ(events, (std::vector<std::string>{"did:0"}));
}

TEST_F(AppServicesState, RefreshOfAnEmptyStoreGivesNeutralValues) {
    // With nothing stored, the settled refresh leaves the run list empty, every optional value
    // unset and the manual pull allowance at its full two; lastRefreshAt equals the fake clock's
    // time because that clock does not move by itself.
    auto services = makeSettled();
    EXPECT_TRUE(services->recentRuns().empty());
    EXPECT_FALSE(services->lastRun());
    EXPECT_FALSE(services->lastMeaningfulRun());
    EXPECT_FALSE(services->latestSkipReason());
    EXPECT_FALSE(services->lastSchedulerFire());
    EXPECT_EQ(services->manualPullsRemaining(), 2);
    EXPECT_EQ(services->contactNameCacheStats().count, 0);
    EXPECT_FALSE(services->helperInFlight());
    EXPECT_EQ(services->lastRefreshAt(), clock->now());
}

TEST_F(AppServicesState, RefreshPublishesEveryStoredValueInItsOrder) {
    // The runs are recorded oldest first: a scheduled success two hours back and a skipped run one
    // minute back.
    store->recordRun(makeRun("A0000000-0000-0000-0000-000000000001", clock->now() - 7200, HeartbeatRun::Status::success,
                             "Found 2", HeartbeatTriggerSource::scheduled));
    store->recordRun(
        makeRun("A0000000-0000-0000-0000-000000000002", clock->now() - 60, HeartbeatRun::Status::skipped, "Paused"));
    store->upsertContactName("+15550101", "Ann", "contacts", clock->now() - 30);
    // Three brief sends are recorded against an allowance of two, so the remaining count must
    // clamp at zero instead of reaching minus one.
    store->recordBriefSent(true, clock->now());
    store->recordBriefSent(true, clock->now());
    store->recordBriefSent(true, clock->now());

    // make() rather than makeSettled() so the observer is attached before any refresh has
    // finished.
    auto services = make();
    std::vector<Property> order;
    auto sub = services->observe([&](Property p) { order.push_back(p); });
    bool done = false;
    services->refreshRuns([&] { done = true; });
    settle([&] { return done; });

    // The constructor's own refresh may land first; the last seven
    // notifications are this refresh's, in their fixed order.
    ASSERT_GE(order.size(), 7u);
    // Only the trailing seven notifications are compared, since any earlier ones belong to the
    // constructor's refresh.
    std::vector<Property> last(order.end() - 7, order.end());
    EXPECT_EQ(last,
              (std::vector<Property>{Property::helperInFlight, Property::recentRuns, Property::recentSchedulerFires,
                                     Property::lastCompletedScheduledRun, Property::contactNameCacheStats,
                                     Property::manualPullsRemaining, Property::lastRefreshAt}));
    ASSERT_EQ(services->recentRuns().size(), 2u);
    // lastRun is the newest run, the skip from a minute ago, whose summary also supplies
    // latestSkipReason; lastMeaningfulRun passes over that skip to the two-hour-old success.
    EXPECT_EQ(services->lastRun()->summary, "Paused");
    EXPECT_EQ(services->latestSkipReason(), "Paused");
    EXPECT_EQ(services->lastMeaningfulRun()->summary, "Found 2");
    EXPECT_EQ(services->manualPullsRemaining(), 0); // three counted, never negative
    EXPECT_EQ(services->contactNameCacheStats().count, 1);
}

TEST_F(AppServicesState, HelperInFlightFollowsALiveRunMarker) {
    auto services = makeSettled();
    EXPECT_FALSE(services->helperInFlight());

    // A scan holding the real lock file writes the marker with a live pid.
    auto release = ScanRunLock::tryLockFile(home.path() / "scheduler.lock", [this] { return clock->now(); });
    ASSERT_TRUE(release);
    bool done = false;
    // helperInFlight is derived during a refresh, so each change of the lock needs a refresh
    // before it shows.
    services->refreshRuns([&] { done = true; });
    settle([&] { return done; });
    EXPECT_TRUE(services->helperInFlight());
    EXPECT_TRUE(services->popoverInputs().inFlight);

    (*release)();
    done = false;
    services->refreshRuns([&] { done = true; });
    settle([&] { return done; });
    EXPECT_FALSE(services->helperInFlight());
}

// A helper's fire a minute ago, left at `scan_started`.
void recordStartedFire(HeartbeatStateStore& store, const std::string& id, double now) {
    SchedulerFireRecord fire{};
    fire.id = id;
    fire.firedAt = now - 60;
    fire.plistName = "app.kestrovel.mac.scheduler.plist";
    fire.outcome = SchedulerFireOutcome::scanStarted;
    store.recordSchedulerFire(fire);
}

// A helper's pass leaves its fire at `scan_started` when it stops; only a
// pass holding the scan lock is still running it.
TEST_F(AppServicesState, AFireLeftAtScanStartedIsStoppedOnlyOnceNoPassHoldsTheLock) {
    // The same id is expected back from stoppedSchedulerFireID once no pass holds the lock.
    const std::string id = "F0000000-0000-0000-0000-000000000001";
    recordStartedFire(*store, id, clock->now());
    auto services = makeSettled();
    // Each refresh reports completion through its callback, and settle pumps until that fires, so
    // values read afterwards come from this refresh.
    auto refresh = [&] {
        bool done = false;
        services->refreshRuns([&] { done = true; });
        settle([&] { return done; });
    };

    auto release = ScanRunLock::tryLockFile(home.path() / "scheduler.lock", [this] { return clock->now(); });
    ASSERT_TRUE(release);
    // While the test holds the lock, the fire left at scan_started counts as still running, so
    // nothing is reported stopped.
    refresh();
    EXPECT_FALSE(services->stoppedSchedulerFireID()) << "a running pass read as stopped";

    (*release)();
    refresh();
    EXPECT_EQ(services->stoppedSchedulerFireID(), id);
    ASSERT_TRUE(services->lastSchedulerFire());
    // The stored outcome stays scan_started; only the derived stoppedSchedulerFireID marks the
    // fire as stopped.
    EXPECT_EQ(services->lastSchedulerFire()->outcome, SchedulerFireOutcome::scanStarted);
}

// The pass finishes while the lock is probed: the fire read before the probe
// still says `scan_started`, but the pass did not stop.
TEST_F(AppServicesState, APassThatFinishesDuringTheProbeIsNotStopped) {
    const std::string id = "F0000000-0000-0000-0000-000000000002";
    recordStartedFire(*store, id, clock->now());
    // The dependencies are built by hand so the in-flight probe can be replaced; the probe always
    // answers that no pass is running.
    auto deps = dependencies();
    bool finishDuringProbe = false;
    // Once armed, the probe moves the fire to scan_finished in the store before answering, the way
    // a pass ending between the fire read and the probe would.
    deps.inFlightProbe = [this, id, &finishDuringProbe] {
        if (finishDuringProbe)
            store->updateSchedulerFire(id, SchedulerFireOutcome::scanFinished, std::nullopt, false, std::nullopt,
                                       clock->now());
        return false;
    };
    auto services = makeSettled(std::move(deps));
    // During construction the probe is not armed, so a scan_started fire with no running pass
    // reads as stopped.
    ASSERT_EQ(services->stoppedSchedulerFireID(), id);

    finishDuringProbe = true;
    bool done = false;
    services->refreshRuns([&] { done = true; });
    settle([&] { return done; });
    // After the armed refresh the fire is not reported stopped, and the published fire shows
    // scan_finished, the store's state after the probe.
    EXPECT_FALSE(services->stoppedSchedulerFireID());
    ASSERT_TRUE(services->lastSchedulerFire());
    EXPECT_EQ(services->lastSchedulerFire()->outcome, SchedulerFireOutcome::scanFinished);
}

TEST_F(AppServicesState, RefreshesAskedForDuringOneAreServedByOneMoreAfterIt) {
    auto services = makeSettled();
    int completions = 0;
    // Five requests are made back to back without pumping; every one of the five callbacks must
    // still run.
    for (int i = 0; i < 5; ++i)
        services->refreshRuns([&] { ++completions; });
    // A run recorded now is seen by the refresh that follows the running one.
    store->recordRun(makeRun("A0000000-0000-0000-0000-000000000003", clock->now(), HeartbeatRun::Status::success));
    settle([&] { return completions == 5; });
    // drainQuietly runs any leftover work, so a stray sixth completion would be counted before the
    // check.
    drainQuietly();
    EXPECT_EQ(completions, 5);
    // The run recorded after the requests but before any completion is seen, so a refresh ran
    // after it was stored.
    EXPECT_EQ(services->recentRuns().size(), 1u);
}

TEST_F(AppServicesState, SchedulerWarningsByAgentStatus) {
    auto services = makeSettled();
    // Each agent status maps to its own warning text; only enabled has none.
    const std::vector<std::pair<SchedulerAgentStatus, std::optional<std::string>>> rows = {
        {SchedulerAgentStatus::enabled, std::nullopt},
        {SchedulerAgentStatus::notRegistered, "Scheduler is not registered."},
        {SchedulerAgentStatus::requiresApproval, "Scheduler needs approval in System Settings."},
        {SchedulerAgentStatus::notFound, "Scheduler helper was not found in the app bundle."},
        {SchedulerAgentStatus::unknown, "Scheduler status is unknown."},
    };
    for (const auto& [status, text] : rows) {
        services->setSchedulerAgentStatus(status);
        // rawValue of the status is printed on failure so the failing row can be told apart.
        EXPECT_EQ(services->schedulerStatusWarning(), text) << rawValue(status);
    }
    // The schedule description does not depend on the agent status; with the harness's settings it
    // reads as a daily 08:00 run.
    EXPECT_EQ(services->activeScheduleDescription(), "Daily (08:00)");
}

TEST_F(AppServicesState, PopoverInputsFromAccessKillSwitchAndDeliverySettings) {
    auto services = makeSettled();
    EXPECT_FALSE(services->popoverInputs().blocked); // no kill-switch state yet

    KillSwitchState off;
    off.heartbeatsEnabled = false;
    services->setKillSwitch(off);
    EXPECT_TRUE(services->popoverInputs().blocked);
    // A default KillSwitchState clears the earlier block, so in the next check the paused access
    // state alone must block.
    services->setKillSwitch(KillSwitchState{});
    services->setAccessState(ServerAccessState::paused(std::string("maintenance")));
    EXPECT_TRUE(services->popoverInputs().blocked);
    services->setAccessState(ServerAccessState::allowed());
    EXPECT_FALSE(services->popoverInputs().blocked);

    EXPECT_FALSE(services->popoverInputs().deliveryNeedsAttention);
    config->setIMessageDeliveryUnverified(true); // consent given, handle not yet verified
    EXPECT_TRUE(services->popoverInputs().deliveryNeedsAttention);
    config->setIMessageDeliveryUnverified(false);
    // Withdrawn consent needs attention too, even with the unverified flag cleared.
    config->setImessageDeliveryConsentAccepted(false);
    EXPECT_TRUE(services->popoverInputs().deliveryNeedsAttention);

    // The paused flag passes straight from the config into the popover inputs.
    config->setIsPaused(true);
    EXPECT_TRUE(services->popoverInputs().paused);
}

// The session service's snapshots reach the published sign-in state: a
// restore under way from the opened keyring is its own state, neither
// signed out nor locked, and no step between the states shows a sign-out.
TEST_F(AppServicesState, SessionSnapshotsReachThePublishedRestoreState) {
    auto services = makeSettled();
    std::vector<std::string> signedOutShown;
    auto subscription = services->observe([&](Property p) {
        // Only the three sign-in properties matter; any notification that leaves all three false
        // at once counts as a visible sign-out.
        if (p != Property::isSignedIn && p != Property::keyringLocked && p != Property::restoringSession) return;
        if (!services->isSignedIn() && !services->keyringLocked() && !services->restoringSession())
            signedOutShown.push_back("after property " + std::to_string(static_cast<int>(p)));
    });
    struct Step {
        const char* name;
        AuthSnapshot snapshot;
        bool signedIn, keyringLocked, restoring;
    };
    // In each row the snapshot's first, fourth and fifth fields match that row's expected
    // signed-in, locked and restoring flags.
    const Step steps[] = {
        {"found locked", {false, std::nullopt, std::nullopt, true, false}, false, true, false},
        {"opened: restoring", {false, std::nullopt, std::nullopt, false, true}, false, false, true},
        {"locked again while restoring", {false, std::nullopt, std::nullopt, true, false}, false, true, false},
        {"opened again", {false, std::nullopt, std::nullopt, false, true}, false, false, true},
        {"restored", {true, "ada@example.com", std::nullopt, false, false}, true, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Snapshots reach the container asynchronously, so settle waits until all three published
        // flags match the row before the popover is checked.
        authService->stateStream().publish(step.snapshot);
        settle([&] {
            return services->restoringSession() == step.restoring && services->keyringLocked() == step.keyringLocked &&
                   services->isSignedIn() == step.signedIn;
        });
        EXPECT_EQ(services->popoverInputs().restoringSession, step.restoring);
    }
    EXPECT_EQ(signedOutShown, std::vector<std::string>{});

    // A restore that finds nothing stored ends in the signed-out state.
    authService->stateStream().publish(AuthSnapshot{false, std::nullopt, std::nullopt, false, true});
    settle([&] { return services->restoringSession(); });
    authService->stateStream().publish(AuthSnapshot{});
    settle([&] { return !services->restoringSession(); });
    EXPECT_FALSE(services->isSignedIn());
    EXPECT_FALSE(services->keyringLocked());
}

TEST_F(AppServicesState, NextScanIsTheComingEightOClock) {
    // With TZ set to UTC, tzset makes the C library use it, so a local 08:00 equals 08:00 UTC.
    setEnv("TZ", "UTC");
    ::tzset();
    auto services = makeSettled();
    clock->set(1767254340.0); // 2026-01-01T07:59:00Z
    // At 07:59 the next scan is 60 seconds later: 1767254340 + 60 = 1767254400.
    EXPECT_EQ(services->nextScanAt(), 1767254400.0);
    clock->set(1767254400.0); // 08:00 itself
    // At exactly 08:00 the coming scan is the next day's, 86400 seconds later, so the current
    // instant never counts as the next one.
    EXPECT_EQ(services->nextScanAt(), 1767254400.0 + 86400);
}

TEST(ManualUiExecutorTest, DelayedWorkRunsWhenItsTimeComesInDueOrder) {
    ManualUiExecutor ui;
    std::vector<int> ran;
    ui.postAfter(6, [&] { ran.push_back(6); });
    ui.postAfter(3, [&] { ran.push_back(3); });
    // Delays add up across calls: 2.9 seconds reaches neither item, and the further 3.1 brings the
    // total to 6.0, which covers both.
    ui.advance(2.9);
    EXPECT_TRUE(ran.empty());
    ui.advance(3.1);
    // The 3-second item runs before the 6-second one even though it was posted second.
    EXPECT_EQ(ran, (std::vector<int>{3, 6}));

    // Work posted from another thread is picked up by runUntil, which pumps until the predicate
    // holds or five seconds pass.
    std::thread worker([&] { ui.post([&] { ran.push_back(0); }); });
    EXPECT_TRUE(ui.runUntil([&] { return ran.size() == 3; }, 5));
    worker.join();
}

} // namespace
} // namespace kestrovel::test

// "Check now": the refusal priority, the scan core's outcomes through the
// real scan lock and store, and the six-second display of a refusal.

#include "appservices/support/AppServicesTestKit.h"

#include "scan/ScanCoreOutcome.h"
#include "scan/ScanRunLock.h"
#include "platform/TaskCancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace kestrovel::test {
namespace {

class ManualCheck : public AppServicesHarness {
protected:
    // A container whose user may check: signed in, access allowed.
    std::shared_ptr<AppServices> ready() { return makeSignedIn(); }
};

TEST(ManualCheckRefusalTest, TextsRawValuesAndOutcomes) {
    EXPECT_EQ(message(ManualCheckRefusal::allowanceExhausted),
              "Today\u2019s manual briefs are used. Try again tomorrow.");
    EXPECT_EQ(message(ManualCheckRefusal::lockHeld), "Another check is starting or running. Try again shortly.");
    EXPECT_EQ(manualCheckRefusal("consentMissing"), ManualCheckRefusal::consentMissing);
    EXPECT_EQ(manualCheckRefusal("ConsentMissing"), std::nullopt);
    EXPECT_EQ(manualCheckRefusal(ScanCoreOutcome::ran(std::nullopt, false)), std::nullopt);
    EXPECT_EQ(manualCheckRefusal(ScanCoreOutcome::skippedAlreadyCompleted(1.0)), ManualCheckRefusal::alreadyRunning);
    EXPECT_EQ(manualCheckRefusal(ScanCoreOutcome::skippedNoDueSlot()), ManualCheckRefusal::alreadyRunning);
    EXPECT_EQ(manualCheckRefusal(ScanCoreOutcome::skippedPaused()), ManualCheckRefusal::paused);
    EXPECT_EQ(manualCheckRefusal(ScanCoreOutcome::skippedLockHeld()), ManualCheckRefusal::lockHeld);
    EXPECT_EQ(manualCheckRefusal(ScanCoreOutcome::skippedManualPullsExhausted()),
              ManualCheckRefusal::allowanceExhausted);
    // A declined unlock is said as such, never as a check that finished.
    EXPECT_EQ(manualCheckRefusal(ScanCoreOutcome::skippedKeyringLocked(std::nullopt)),
              ManualCheckRefusal::keyringLocked);
    EXPECT_EQ(message(ManualCheckRefusal::keyringLocked), "Unlock your keyring before checking.");
}

TEST_F(ManualCheck, RefusalPriority) {
    struct Row {
        const char* name;
        std::function<void(AppServices&)> arrange;
        ManualCheckRefusal expected;
    };
    KillSwitchState off;
    off.heartbeatsEnabled = false;
    const std::vector<Row> rows = {
        {"paused and signed out: paused wins",
         [](AppServices& s) {
             s.config()->setIsPaused(true);
             s.setIsSignedIn(false);
         },
         ManualCheckRefusal::paused},
        {"helper scanning, signed out",
         [](AppServices& s) {
             s.setHelperInFlight(true);
             s.setIsSignedIn(false);
         },
         ManualCheckRefusal::alreadyRunning},
        {"a check of this process running", [](AppServices& s) { s.setIsHeartbeatInFlight(true); },
         ManualCheckRefusal::alreadyRunning},
        {"signed out, no consent",
         [](AppServices& s) {
             s.setIsSignedIn(false);
             s.config()->setImessageDeliveryConsentAccepted(false);
         },
         ManualCheckRefusal::signedOut},
        {"no consent and unverified: consent first",
         [](AppServices& s) {
             s.config()->setImessageDeliveryConsentAccepted(false);
             s.config()->setIMessageDeliveryUnverified(true);
         },
         ManualCheckRefusal::consentMissing},
        {"unverified, access denied",
         [](AppServices& s) {
             s.config()->setIMessageDeliveryUnverified(true);
             s.setAccessState(ServerAccessState::notAllowlisted());
         },
         ManualCheckRefusal::deliveryUnverified},
        {"access paused with a message, kill switch off",
         [off](AppServices& s) {
             s.setAccessState(ServerAccessState::paused(std::string("Billing")));
             s.setKillSwitch(off);
         },
         ManualCheckRefusal::accessDenied},
        {"kill switch off", [off](AppServices& s) { s.setKillSwitch(off); }, ManualCheckRefusal::killSwitch},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        config->setIsPaused(false);
        config->setImessageDeliveryConsentAccepted(true);
        config->setIMessageDeliveryUnverified(false);
        auto services = ready();
        row.arrange(*services);
        logs.clear();
        EXPECT_EQ(checkNow(*services), row.expected);
        EXPECT_EQ(services->manualCheckRefusal(), row.expected);
        EXPECT_TRUE(logs.contains("[hb] manual check refused: " + std::string(rawValue(row.expected))));
    }
    EXPECT_EQ(scanEnvironment->manualScans.load(), 0);
}

TEST_F(ManualCheck, NoKillSwitchStateYetIsNoRefusal) {
    auto services = ready();
    ASSERT_FALSE(services->killSwitch());
    EXPECT_EQ(checkNow(*services), std::nullopt);
}

TEST_F(ManualCheck, ASuccessfulCheckScansLogsAndHasRefreshedBeforeItReturns) {
    auto services = ready();
    std::vector<bool> inFlight;
    auto sub = services->observe([&](AppServices::Property p) {
        if (p == AppServices::Property::isHeartbeatInFlight) inFlight.push_back(services->isHeartbeatInFlight());
    });
    EXPECT_EQ(checkNow(*services), std::nullopt);
    EXPECT_EQ(scanEnvironment->manualScans.load(), 1);
    EXPECT_EQ(services->recentRuns().size(), 1u);
    EXPECT_EQ(services->recentRuns().front().summary, "Manual scan");
    EXPECT_FALSE(services->manualCheckRefusal());
    EXPECT_EQ(inFlight, (std::vector<bool>{true, false}));
    const auto texts = logs.texts();
    const auto requested = std::ranges::find(texts, "[hb] manual check requested");
    const auto finished = std::ranges::find(texts, "[hb] manual check finished");
    ASSERT_NE(requested, texts.end());
    ASSERT_NE(finished, texts.end());
    EXPECT_LT(requested, finished);
}

TEST_F(ManualCheck, ASecondCheckDuringTheScanIsAlreadyRunning) {
    auto services = ready();
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> entered;
    scanEnvironment->duringScan = [&] {
        entered.set_value();
        gate.wait();
    };
    bool firstDone = false;
    services->runOnceNow([&](std::optional<ManualCheckRefusal>) { firstDone = true; });
    entered.get_future().wait();
    EXPECT_EQ(checkNow(*services), ManualCheckRefusal::alreadyRunning);
    release.set_value();
    settle([&] { return firstDone; });
    EXPECT_FALSE(services->isHeartbeatInFlight());
}

TEST_F(ManualCheck, TheScanCoresOwnSkipsComeBackAsRefusals) {
    auto services = ready();

    // The helper holds the real scan lock (its marker is read only by refresh).
    auto release = ScanRunLock::tryLockFile(home.path() / "scheduler.lock");
    ASSERT_TRUE(release);
    logs.clear();
    EXPECT_EQ(checkNow(*services), ManualCheckRefusal::lockHeld);
    EXPECT_TRUE(logs.contains("[hb] manual check refused: lockHeld"));
    EXPECT_FALSE(logs.contains("[hb] manual check finished"));
    EXPECT_EQ(services->manualCheckRefusal(), ManualCheckRefusal::lockHeld);
    EXPECT_FALSE(services->isHeartbeatInFlight());
    // The refresh after the refusal saw the marker; the next one sees it gone.
    EXPECT_TRUE(services->helperInFlight());
    (*release)();
    bool refreshed = false;
    services->refreshRuns([&] { refreshed = true; });
    settle([&] { return refreshed; });

    // Two manual briefs already today; the container's own count is not asked.
    store->recordBriefSent(true, clock->now());
    store->recordBriefSent(true, clock->now());
    services->setManualPullsRemaining(2);
    EXPECT_EQ(checkNow(*services), ManualCheckRefusal::allowanceExhausted);

    // Paused in the other program between the container's test and the scan.
    scanEnvironment->paused = true;
    EXPECT_EQ(checkNow(*services), ManualCheckRefusal::paused);
    EXPECT_EQ(scanEnvironment->manualScans.load(), 0);
}

TEST_F(ManualCheck, ARefusalShowsForSixSecondsAfterTheLatestOne) {
    auto services = ready();
    config->setIsPaused(true);
    checkNow(*services);
    ui->advance(3);
    checkNow(*services); // restarts the six seconds
    ui->advance(5.9);
    EXPECT_EQ(services->manualCheckRefusal(), ManualCheckRefusal::paused);
    ui->advance(0.2);
    EXPECT_EQ(services->manualCheckRefusal(), std::nullopt);
}

TEST_F(ManualCheck, ACheckThatPassesClearsTheShownRefusalAtOnce) {
    auto services = ready();
    config->setIsPaused(true);
    checkNow(*services);
    config->setIsPaused(false);
    EXPECT_EQ(checkNow(*services), std::nullopt);
    EXPECT_EQ(services->manualCheckRefusal(), std::nullopt);
    // The cancelled clearing does nothing to a later refusal.
    config->setIsPaused(true);
    ui->advance(1);
    checkNow(*services);
    ui->advance(5.5);
    EXPECT_EQ(services->manualCheckRefusal(), ManualCheckRefusal::paused);
}

TEST_F(ManualCheck, QuittingDuringAScanLetsTheScanSeeTheCancellation) {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool released = false;
    std::atomic<bool> scanning{false};
    std::atomic<bool> sawCancellation{false};
    // A scan that waits on the network until it is cancelled.
    scanEnvironment->duringScan = [&] {
        const std::stop_token cancellation = TaskCancellation::current();
        scanning = true;
        ui->post([] {}); // wakes the test's wait
        std::unique_lock lock(mutex);
        changed.wait_for(lock, cancellation, std::chrono::minutes(2), [&] { return released; });
        sawCancellation = cancellation.stop_requested();
    };
    auto services = ready();
    services->runOnceNow();
    settle([&] { return scanning.load(); });

    EXPECT_TRUE(quitsWithin(services, 30, [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }));
    EXPECT_TRUE(sawCancellation.load());
}

} // namespace
} // namespace kestrovel::test

/*
 * Tests the brief feedback controls and the activity window's static helpers. Each feedback test
 * builds a controller whose send, read and record dependencies are lambdas over plain vectors and
 * failure flags. Background and UI work only queues on a manual loop, so a test can check the
 * model before and after each drain. Timers are recorded and never fire unless the test calls them
 * by hand, which lets a test run an outdated timer on purpose. The activity tests call pure
 * functions and check the screens and flags they return.
 */
#include "app/ActivityWindowModel.h"
#include "app/BriefFeedbackControlsModel.h"
#include "auth/AuthError.h"

#include "ui_core/support/RunFixtures.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace kestrovel {
namespace {

using K = BriefFeedbackKind;

// Runs "background" and "UI" work only when the test says so, so every
// intermediate state can be seen.
struct ManualLoop {
    // Timers keep the delay with the callback so a test can check the delay and then run the
    // callback itself.
    std::deque<std::function<void()>> background, ui;
    std::vector<std::pair<double, std::function<void()>>> timers;
    // Each pass runs every queued background task and then every queued UI task, and repeats until
    // both queues are empty, so work that a task posts while running is also run.
    void drain() {
        while (!background.empty() || !ui.empty()) {
            while (!background.empty()) {
                auto f = std::move(background.front());
                background.pop_front();
                f();
            }
            while (!ui.empty()) {
                auto f = std::move(ui.front());
                ui.pop_front();
                f();
            }
        }
    }
};

// The flags make the matching dependency throw, and sent and stored record what reached the
// dependencies.
struct FeedbackRig {
    ManualLoop loop;
    std::vector<std::pair<std::string, K>> sent;
    std::vector<K> stored;
    bool failSend = false, failRecord = false, failRead = false, keyringLocked = false;
    std::shared_ptr<BriefFeedbackController> controller;

    // The initial kinds act as already recorded, and appear() runs here so the model reflects them
    // before any test step.
    FeedbackRig(std::vector<K> initial = {}) : stored(std::move(initial)) {
        BriefFeedbackController::Dependencies d;
        d.send = [this](const std::string& id, K k) {
            // The keyring check comes before failSend, so a locked keyring decides the error even
            // when failSend is also set.
            if (keyringLocked) throw KeyringLockedError();
            if (failSend) throw std::runtime_error("HTTP 500");
            sent.emplace_back(id, k);
        };
        d.recordedKinds = [this](const std::string&) {
            if (failRead) throw std::runtime_error("read");
            return stored;
        };
        d.record = [this](const std::string&, K k) {
            if (failRecord) throw std::runtime_error("write");
            stored.push_back(k);
        };
        d.runInBackground = [this](std::function<void()> f) { loop.background.push_back(std::move(f)); };
        d.runOnUi = [this](std::function<void()> f) { loop.ui.push_back(std::move(f)); };
        d.after = [this](double s, std::function<void()> f) { loop.timers.emplace_back(s, std::move(f)); };
        // Every send should carry "RUN-1" as its id, and the successful-send test checks the
        // recorded pair against it.
        controller = std::make_shared<BriefFeedbackController>("RUN-1", d);
        controller->appear();
    }
    const BriefFeedbackControlsModel& m() const { return controller->model(); }
};

TEST(BriefFeedbackControls, RecordedKindIsCheckedAndDisabled) {
    FeedbackRig rig({K::missed});
    EXPECT_FALSE(rig.m().isEnabled(K::missed));
    EXPECT_TRUE(rig.m().isSent(K::missed));
    EXPECT_TRUE(rig.m().isEnabled(K::wrong));
}

TEST(BriefFeedbackControls, SuccessfulSendThanksThenClears) {
    FeedbackRig rig;
    rig.controller->press(K::wrong);
    EXPECT_FALSE(rig.m().isEnabled(K::wrong));
    EXPECT_FALSE(rig.m().isEnabled(K::missed)); // a send in flight disables both
    rig.controller->press(K::missed);           // ignored while in flight
    rig.loop.drain();
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], (std::pair<std::string, K>{"RUN-1", K::wrong}));
    EXPECT_TRUE(rig.m().isSent(K::wrong));
    EXPECT_TRUE(rig.m().isEnabled(K::missed));
    EXPECT_EQ(rig.m().statusText(), "Thanks \u2014 noted.");
    // A successful send registers exactly one timer with a delay of 3, and running it clears the
    // thanks text.
    ASSERT_EQ(rig.loop.timers.size(), 1u);
    EXPECT_EQ(rig.loop.timers[0].first, 3);
    rig.loop.timers[0].second();
    EXPECT_EQ(rig.m().statusText(), "");
}

TEST(BriefFeedbackControls, PressDuringThanksClearsAtOnceAndOutdatesTheTimer) {
    FeedbackRig rig;
    rig.controller->press(K::wrong);
    rig.loop.drain();
    // Only the second send fails, so the first thanks timer is still in timers[0] when the failure
    // arrives.
    rig.failSend = true;
    rig.controller->press(K::missed);
    // The second press clears the thanks at once, before any queued work runs.
    EXPECT_EQ(rig.m().status(), BriefFeedbackControlsModel::Status::idle);
    rig.loop.drain();
    EXPECT_EQ(rig.m().statusText(), "Couldn't send \u2014 try again");
    rig.loop.timers[0].second(); // the old thanks timer changes nothing
    EXPECT_EQ(rig.m().status(), BriefFeedbackControlsModel::Status::failed);
}

TEST(BriefFeedbackControls, FailedSendRecordsNothingAndCanRepeat) {
    FeedbackRig rig;
    rig.failSend = true;
    rig.controller->press(K::missed);
    rig.loop.drain();
    EXPECT_TRUE(rig.stored.empty());
    EXPECT_EQ(rig.m().status(), BriefFeedbackControlsModel::Status::failed);
    EXPECT_TRUE(rig.m().isEnabled(K::missed));
    rig.failSend = false;
    rig.controller->press(K::missed);
    rig.loop.drain();
    EXPECT_EQ(rig.sent.size(), 1u);
    EXPECT_TRUE(rig.m().isSent(K::missed));
}

// A send the locked keyring kept from the session says so: trying again
// only helps once the keyring is unlocked.
TEST(BriefFeedbackControls, ASendTheKeyringKeptSaysTheKeyringIsLocked) {
    FeedbackRig rig;
    rig.keyringLocked = true;
    rig.controller->press(K::wrong);
    rig.loop.drain();
    EXPECT_TRUE(rig.stored.empty());
    // The status text is the keyring error's own message and not the generic send failure text.
    EXPECT_EQ(rig.m().statusText(), KeyringLockedError::message);
    EXPECT_TRUE(rig.m().isEnabled(K::wrong));
}

TEST(BriefFeedbackControls, LocalFailuresAfterAcceptance) {
    FeedbackRig rig;
    rig.failRecord = true;
    rig.controller->press(K::wrong);
    rig.loop.drain();
    // Thanks shows, yet the kind was not recorded, so it may be sent again.
    EXPECT_EQ(rig.m().status(), BriefFeedbackControlsModel::Status::thanks);
    EXPECT_TRUE(rig.m().isEnabled(K::wrong));

    // A second rig is used because its constructor's appear() read succeeds, and appear() runs
    // again only after failRead is set.
    FeedbackRig unreadable({K::missed});
    unreadable.failRead = true;
    unreadable.controller->appear();
    EXPECT_FALSE(unreadable.m().isSent(K::missed)); // unreadable on appearance: empty
}

TEST(BriefFeedbackControls, OutcomeAfterTheControlsAreGoneIsDropped) {
    FeedbackRig rig;
    rig.controller->press(K::wrong);
    // The queued send is taken out before the controller is destroyed, so it and the UI work it
    // posts run with no controller alive.
    auto background = std::move(rig.loop.background);
    rig.controller.reset();
    for (auto& f : background)
        f();
    for (auto& f : rig.loop.ui)
        f(); // must not touch the destroyed controller
    SUCCEED();
}

TEST(ActivityWindowModelTest, ScreenSignInAndDeliveryHelp) {
    // No route maps to the close hint screen.
    EXPECT_EQ(ActivityWindowModel::screenFor(std::nullopt), ActivityScreen::closeHint);
    EXPECT_EQ(ActivityWindowModel::screenFor(ActivityRoute::runHistory()), ActivityScreen::runHistory);
    EXPECT_EQ(ActivityWindowModel::screenFor(ActivityRoute::runDetail(test::makeRun({}))), ActivityScreen::runDetail);

    auto s = SignInScreenModel::make(false, std::nullopt);
    EXPECT_EQ(s.primaryTitle, "Sign in with Google");
    s = SignInScreenModel::make(true, std::nullopt);
    EXPECT_EQ(s.primaryTitle, "Signing in\u2026");
    EXPECT_FALSE(s.primaryEnabled);
    EXPECT_TRUE(s.showsContinueNote);
    s = SignInScreenModel::make(false, std::string("We didn\u2019t hear back from your browser. Try again."));
    EXPECT_EQ(s.primaryTitle, "Try again");

    test::RunFields fields;
    fields.summary = "Delivery unconfirmed";
    auto runs = test::makeRuns(2, fields);
    // The second run's summary differs only in letter case, and the test expects it not to count
    // as unconfirmed.
    runs[1].summary = "delivery unconfirmed";
    EXPECT_TRUE(DeliveryHelpModel::make(runs[0].id, runs, false, false, std::nullopt).unconfirmed);
    EXPECT_FALSE(DeliveryHelpModel::make(runs[1].id, runs, false, false, std::nullopt).unconfirmed);
    // An id that matches no run gives a model that is not unconfirmed.
    EXPECT_FALSE(DeliveryHelpModel::make("ABSENT", runs, false, false, std::nullopt).unconfirmed);
    // With the fourth argument true, resend is disabled and both the retrying state and the paused
    // note show.
    auto paused = DeliveryHelpModel::make(runs[0].id, runs, false, true, std::nullopt);
    EXPECT_FALSE(paused.resendEnabled);
    EXPECT_TRUE(paused.retrying);
    EXPECT_TRUE(paused.showsPausedNote);
}

TEST(ActivityWindowModelTest, OnlyAChangeToAbsentCloses) {
    // Updates return true only on a change from true to false, so starting at false or staying
    // false never closes.
    ActivityWindowModel::RouteWatcher openedEmpty(false);
    EXPECT_FALSE(openedEmpty.update(false));
    EXPECT_FALSE(openedEmpty.update(true));
    EXPECT_TRUE(openedEmpty.update(false));
}

} // namespace
} // namespace kestrovel

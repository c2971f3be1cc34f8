// Screenshot groups of the tray application's views: the popover in its
// states, the activity window's screens and the run detail.
#include "Shots.h"

#include "app/BriefFeedbackControlsModel.h"
#include "app/views/ActivityWindow.h"
#include "app/views/BriefFeedbackControlsView.h"
#include "app/views/MenuBarPopoverView.h"
#include "app/views/RunDetailView.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <memory>
#include <stdexcept>

namespace kestrovel::shots {
namespace {

// Every time in the fixtures is an offset from this fixed value in seconds, so each run of the
// tool draws the same clock readings.
constexpr double now = 1781510462; // a June morning

// Builds run number `n`, which finished 9 hours per step before `now` and started 70 seconds
// before it finishing. For example, n=2 finished at now-64800 and started at now-64870. Runs whose
// number divides by 3 (0 and 3 here) are manual and the rest are scheduled.
HeartbeatRun run(int n, HeartbeatRun::Status status, std::string summary, std::optional<std::string> report = {},
                 std::optional<std::vector<std::string>> failed = {}) {
    char id[40];
    // %012d pads n to twelve digits, so run 5 gets "00000000-0000-4000-8000-000000000005". That is
    // 36 characters plus the terminator, within the 40-byte buffer.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const double finished = now - n * 3600.0 * 9;
    // The four channel IDs and the optional `failed` list are the only per-run channel data. The
    // two values a day and 80 seconds before `finished` are fixed offsets as well.
    return HeartbeatRun(id, finished - 70, finished, status, std::move(summary), std::move(report), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt,
                        n % 3 == 0 ? HeartbeatTriggerSource::manual : HeartbeatTriggerSource::scheduled, false,
                        std::nullopt, std::vector<std::string>{"apple_mail", "imessage", "calendar", "notifications"},
                        std::move(failed), finished - 86400, finished - 80, std::nullopt);
}

const std::string brief = "1. Dana asked whether you can sign the lease renewal before Friday.\n"
                          "2. The dentist moved Thursday's appointment to 9:30.\n"
                          "3. Your bank flagged a card payment for review.";
const std::string rtl = "\u05D3\u05E0\u05D4 \u05E9\u05D0\u05DC\u05D4 \u05D0\u05DD \u05EA\u05D5\u05DB\u05DC "
                        "\u05DC\u05D7\u05EA\u05D5\u05DD \u05E2\u05DC \u05D4\u05D7\u05D5\u05D6\u05D4 "
                        "\u05DC\u05E4\u05E0\u05D9 \u05D9\u05D5\u05DD \u05E9\u05D9\u05E9\u05D9 \U0001F4DD";

// Five runs, one of each status, and `run` puts larger numbers further back in time, so the list
// runs from newest to oldest.
std::vector<HeartbeatRun> history() {
    std::vector<HeartbeatRun> runs;
    runs.push_back(run(1, HeartbeatRun::Status::success, "Brief delivered", brief));
    runs.push_back(run(2, HeartbeatRun::Status::success, "Nothing to flag"));
    runs.push_back(run(3, HeartbeatRun::Status::partial, "Partial: Mail unavailable", brief,
                       std::vector<std::string>{"apple_mail"}));
    runs.push_back(run(4, HeartbeatRun::Status::skipped, "Skipped: slot already claimed by another device"));
    runs.push_back(run(5, HeartbeatRun::Status::failed, "Sort failed"));
    return runs;
}

// The common starting point for popover states: signed in, next scan 80000 seconds after `now`,
// with the five-run history.
MenuBarPopoverInputs base() {
    MenuBarPopoverInputs in;
    in.isSignedIn = true;
    in.nextScanAt = now + 80000;
    in.recentRuns = history();
    return in;
}

// WA_DontShowOnScreen lets the view lay out and be grabbed without a window appearing. The model
// is rebuilt from `in` for every shot, so no state carries over between pictures.
void popoverShot(ShotSink& sink, const std::string& state, const MenuBarPopoverInputs& in, bool expanded = false) {
    MenuBarPopoverView view;
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    view.setRecentActivityExpanded(expanded);
    sink.capture(state, view);
}

// The popover as the shell fits it to a 1280×720 screen (the whole height
// free): the column scrolls, the bottom row stays. Once at the top, once
// scrolled to the end.
void smallScreenShots(ShotSink& sink, const std::string& state, const MenuBarPopoverInputs& in) {
    MenuBarPopoverView view;
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    view.setRecentActivityExpanded(true);
    view.setAvailableHeight(720);
    sink.capture(state, view);
    // The first QScrollArea inside the view is the scrolling column. It is moved to its maximum so
    // the second picture shows the end of the column.
    auto* bar = view.findChild<QScrollArea*>()->verticalScrollBar();
    bar->setValue(bar->maximum());
    sink.capture(state + "-scrolled", view);
}

// The registration runs during static initialisation and adds the group to registeredGroups().
// Most states start again from base() so one state's changes do not leak into the next.
const GroupRegistration popover{
    "popover", [](ShotSink& sink) {
        popoverShot(sink, "delivered", base(), true);
        auto in = base();
        in.recentRuns.clear();
        // An empty history stands for the first check.
        popoverShot(sink, "first-check", in);
        // Default-constructed inputs, so not signed in and with no history.
        popoverShot(sink, "signed-out", MenuBarPopoverInputs{});
        // The session is intact in a locked keyring; the history is local.
        in = base();
        in.isSignedIn = false;
        in.keyringLocked = true;
        popoverShot(sink, "keyring-locked", in);
        // A held session whose renewal needs the locked keyring.
        in = base();
        in.keyringLocked = true;
        popoverShot(sink, "keyring-locked-signed-in", in);
        // The keyring opened; the session is read and renewed.
        in = base();
        in.isSignedIn = false;
        in.restoringSession = true;
        popoverShot(sink, "restoring", in);
        // Sign out pressed; the session is being ended.
        in = base();
        in.signingOut = true;
        popoverShot(sink, "signing-out", in);
        in = base();
        in.isPaused = true;
        in.manualCheckRefusalMessage = "Resume Kestrovel before checking.";
        popoverShot(sink, "user-paused", in);
        in = base();
        // Replaces the newest run with a partial one missing two channels.
        in.recentRuns.front() =
            run(1, HeartbeatRun::Status::partial, "Partial", brief, std::vector<std::string>{"apple_mail", "calendar"});
        popoverShot(sink, "partial", in);
        // Builds on the partial state above rather than on base(), so the recovered picture shows
        // the same run.
        in.sourceCoverageCheck = true;
        popoverShot(sink, "partial-recovered", in);
        in = base();
        in.recentRuns.front() = run(1, HeartbeatRun::Status::failed, "All providers failed", std::nullopt,
                                    std::vector<std::string>{"apple_mail", "imessage", "notifications"});
        popoverShot(sink, "source-access", in);
        in = base();
        // Run 0 finished exactly at `now` and so becomes the newest entry, ahead of the five-run
        // history.
        in.recentRuns.insert(in.recentRuns.begin(), run(0, HeartbeatRun::Status::skipped, "Skipped: account paused"));
        popoverShot(sink, "skipped", in);
        in = base();
        in.helperInFlight = true;
        popoverShot(sink, "checking", in);
        in = base();
        in.recentRuns.front().summary = "Delivery unconfirmed";
        popoverShot(sink, "delivery-unknown", in);
        in = base();
        in.iMessageDeliveryUnverified = true;
        in.schedulerStatusWarning = "Scheduler needs approval in System Settings.";
        popoverShot(sink, "unverified", in);
        in = base();
        // A present KillSwitchState is needed before its fields can be set through the optional.
        in.killSwitch = KillSwitchState{};
        in.killSwitch->heartbeatsEnabled = false;
        // The reason runs to about two hundred characters, a sentence followed by 150 'x's with no
        // spaces.
        in.killSwitch->killSwitchReason =
            std::string("Scheduled maintenance of the sorting service. ") + std::string(150, 'x');
        popoverShot(sink, "service-paused", in);
        in = base();
        in.accessState = ServerAccessState::notAllowlisted();
        in.testMode = true;
        popoverShot(sink, "access-denied-test-mode", in);
        in = base();
        in.manualPullsRemaining = 0;
        popoverShot(sink, "allowance-used", in);
        in = base();
        // The newest run gets the `rtl` text three times over as its report and once as its
        // summary.
        in.recentRuns.front().reportText = rtl + " " + rtl + " " + rtl;
        in.recentRuns.front().summary = rtl;
        // The second run's summary is a 300-character unbroken word followed by literal tag text.
        in.recentRuns[1].summary = std::string(300, 'W') + " <b>markup</b>";
        popoverShot(sink, "long-rtl", in, true);
        in = base();
        in.killSwitch = KillSwitchState{};
        in.killSwitch->heartbeatsEnabled = false;
        in.killSwitch->killSwitchReason = "Scheduled maintenance of the sorting service; checks resume after it ends.";
        in.manualCheckRefusalMessage = "Checks are temporarily paused by the service.";
        // Both small-screen pictures share these inputs. The second call reuses `in` with only the
        // text fields swapped for `rtl`, so the layout of the two can be compared.
        smallScreenShots(sink, "tall-1280x720", in);
        in.recentRuns.front().reportText = rtl + " " + rtl;
        in.recentRuns.front().summary = rtl;
        in.killSwitch->killSwitchReason = rtl + " " + rtl;
        smallScreenShots(sink, "tall-1280x720-rtl", in);
    }};

// The model comes from `in` through setInputs rather than from a separately built model as in the
// popover.
void activityShot(ShotSink& sink, const std::string& state, const ActivityWindowInputs& in) {
    ActivityWindow window(ChannelNaming::catalogue(), nullptr);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.setInputs(in);
    sink.capture(state, window);
}

const GroupRegistration activity{
    "activity", [](ShotSink& sink) {
        // Default inputs, with no route set.
        activityShot(sink, "close-hint", {});
        ActivityWindowInputs in;
        in.route = ActivityRoute::signIn();
        activityShot(sink, "sign-in", in);
        // The same sign-in route is reused for its progress and failure states by toggling fields
        // on one `in`.
        in.signingIn = true;
        activityShot(sink, "sign-in-progress", in);
        in.signingIn = false;
        in.authErrorMessage = "We didn\u2019t hear back from your browser. Try again.";
        activityShot(sink, "sign-in-failed", in);
        in = {};
        in.recentRuns = history();
        in.recentRuns.front().summary = "Delivery unconfirmed";
        // Delivery help is routed to the newest run by its id, which was just relabelled "Delivery
        // unconfirmed".
        in.route = ActivityRoute::deliveryHelp(in.recentRuns.front().id);
        in.resendError =
            "Couldn\u2019t confirm delivery. Check Messages before resending \u2014 a second brief may arrive.";
        activityShot(sink, "delivery-unconfirmed", in);
        in.route = ActivityRoute::deliveryHelp(in.recentRuns[1].id);
        in.isPaused = true;
        // The error set for the previous picture is cleared, so only the paused state and the
        // handle differ.
        in.resendError.reset();
        in.userIMessageHandle = "+1 (555) 010-2030";
        activityShot(sink, "delivery-troubleshooting-paused", in);
        in = {};
        in.route = ActivityRoute::runHistory();
        // Four copies of the five-run history make 20 entries, and the ids repeat every five.
        for (int i = 0; i < 4; ++i)
            for (auto r : history())
                in.recentRuns.push_back(r);
        activityShot(sink, "history", in);
        in.recentRuns.clear();
        activityShot(sink, "history-empty", in);
    }};

// How the fixture send behaves. `accepts` returns normally, `refuses` throws, and `neverAnswers`
// never runs the background work at all.
enum class Service { accepts, refuses, neverAnswers };

// Feedback controls over a fixture "service"; `recorded` is what the store
// already holds for the run.
std::shared_ptr<BriefFeedbackController> fixtureFeedback(std::vector<BriefFeedbackKind> recorded,
                                                         Service service = Service::accepts) {
    // Every dependency runs synchronously or not at all, so the controller's state is settled
    // before the picture is taken.
    BriefFeedbackController::Dependencies d;
    d.send = [service](const std::string&, BriefFeedbackKind) {
        if (service == Service::refuses) throw std::runtime_error("HTTP 500");
    };
    // One shared store backs both reads and writes, so a kind recorded by a press is returned by
    // later recordedKinds calls.
    auto store = std::make_shared<std::vector<BriefFeedbackKind>>(std::move(recorded));
    d.recordedKinds = [store](const std::string&) { return *store; };
    d.record = [store](const std::string&, BriefFeedbackKind kind) { store->push_back(kind); };
    d.runInBackground = [service](std::function<void()> f) {
        // Under neverAnswers the queued work is dropped, so a send that was started never finishes
        // and the controls stay in their sending state.
        if (service != Service::neverAnswers) f();
    };
    d.runOnUi = [](std::function<void()> f) { f(); };
    // Delayed callbacks are discarded, so anything the controller schedules for later never
    // changes the picture.
    d.after = [](double, std::function<void()>) {};
    return std::make_shared<BriefFeedbackController>("fixture", d);
}

void detailShot(ShotSink& sink, const std::string& state, HeartbeatRun r,
                std::vector<BriefFeedbackKind> recorded = {}) {
    // The detail always gets fixtureFeedback with the accepting service.
    RunDetailView view(RunDetailModel::make(r, ChannelNaming::catalogue()), fixtureFeedback(recorded));
    view.setAttribute(Qt::WA_DontShowOnScreen);
    // Showing the view (kept off-screen by the attribute) and then processing events lets pending
    // layout run before capture.
    view.show();
    QApplication::processEvents();
    sink.capture(state, view);
}

// The feedback controls sit at the end of the detail: scrolled into view,
// optionally after a press of "Something was wrong".
void feedbackShot(ShotSink& sink, const std::string& state, const HeartbeatRun& r,
                  std::vector<BriefFeedbackKind> recorded, Service service, bool press) {
    RunDetailView view(RunDetailModel::make(r, ChannelNaming::catalogue()), fixtureFeedback(recorded, service));
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    QApplication::processEvents();
    // The press goes through the real button for the `wrong` kind, so the controller's send path
    // runs with the chosen service.
    if (press) view.findChild<BriefFeedbackControlsView*>()->button(BriefFeedbackKind::wrong)->click();
    // Events are processed after the press so updates it caused are drawn, and again after
    // scrolling so the picture shows the final scroll position.
    QApplication::processEvents();
    auto* bar = view.findChild<QScrollArea*>()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    sink.capture(state, view);
}

const GroupRegistration rundetail{
    "rundetail", [](ShotSink& sink) {
        // Run 3 is manual. Setting deliveredAt and an empty failed list marks it as delivered with
        // no failed channels.
        auto delivered = run(3, HeartbeatRun::Status::success, "Brief delivered", brief);
        delivered.deliveredAt = delivered.finishedAt;
        delivered.failedChannelIDs = std::vector<std::string>{};
        detailShot(sink, "manual-delivered", delivered, {BriefFeedbackKind::missed});
        auto undelivered = run(1, HeartbeatRun::Status::failed, "Delivery failed", brief,
                               std::vector<std::string>{"calendar", "slack_hosted"});
        detailShot(sink, "not-delivered", undelivered);
        auto older = run(2, HeartbeatRun::Status::success, "Nothing to flag");
        // Clearing the channel list and read window leaves the older run without that information.
        older.channelsRead.reset();
        older.readWindowStart.reset();
        older.readWindowEnd.reset();
        detailShot(sink, "older-run", older);
        auto longBrief = delivered;
        // The brief appears four times, between two `rtl` lines, to make the report longer than
        // the view.
        longBrief.reportText = rtl + "\n" + brief + "\n" + brief + "\n" + brief + "\n" + brief + "\n" + rtl;
        detailShot(sink, "long-brief", longBrief);
        // The five feedback states differ only in what is already recorded, how the service
        // answers and whether the button is pressed.
        feedbackShot(sink, "feedback-idle", delivered, {}, Service::accepts, false);
        feedbackShot(sink, "feedback-recorded", delivered, {BriefFeedbackKind::missed}, Service::accepts, false);
        feedbackShot(sink, "feedback-sending", delivered, {}, Service::neverAnswers, true);
        feedbackShot(sink, "feedback-thanks", delivered, {}, Service::accepts, true);
        feedbackShot(sink, "feedback-failed", delivered, {}, Service::refuses, true);
    }};

} // namespace
} // namespace kestrovel::shots

/*
 * Tests the onboarding wizard model against fake services, a manual task runner and a recording
 * workspace, with settings kept in a plist file under a temporary home so each reopen reads back
 * only what the wizard stored. The fixture rebuilds AppConfig and the wizard on every reopen,
 * counts the quit, close and relaunch hooks, and feeds the sign-out double-click timing from a
 * clock the tests advance by hand. Tests queue work, run it with runAll or runNext, and check
 * footer labels, the stored step and the services' call log, including work that ends after the
 * window closed or the wizard was destroyed. The last test drives a whole first run through the
 * real Messages sender and a recording osascript.
 */
#include "onboarding/OnboardingWizardModel.h"

#include "foundation/AppConfig.h"
#include "onboarding/SystemSettings.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"
#include "sources/MessagesSender.h"
#include "support/FakeOnboardingServices.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using Phase = TestDeliveryState::Phase;
using Action = OnboardingWizardModel::Action;
using S = OnboardingStep;
using F = IMessageTroubleshooting::Failure;

namespace {

// A successful manual run with a chosen summary, so the ready step's "Last check" line can be
// matched against it.
HeartbeatRun manualRun(std::string id, std::string summary) {
    return HeartbeatRun(std::move(id), 1, 2, HeartbeatRun::Status::success, std::move(summary), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt,
                        HeartbeatTriggerSource::manual, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
}

// Holds one wizard and its collaborators; members are declared after the constructor that calls
// reopen, and C++ initialises them all before the constructor body runs.
class WizardTest : public ::testing::Test {
protected:
    WizardTest() { reopen(); }

    // A fresh application: settings read back from the plist file, a new wizard.
    void reopen() {
        // The wizard goes first because it was built from *config by reference; destroying the
        // config first would leave the old wizard pointing at a freed object.
        wizard.reset();
        config.reset();
        // A new PlistFileUserDefaults on the same Preferences folder sees only what earlier
        // instances wrote there, which is how the tests check that values persist across a reopen.
        defaults = std::make_shared<PlistFileUserDefaults>("app.kestrovel.mac", home.library() / "Preferences");
        AppConfig::Environment env;
        env.buildMode = BuildMode::debug;
        // The plist lookup always returns nothing, so every setting comes from the defaults file.
        env.plistLookup = [](const std::string&) { return std::optional<std::string>(); };
        config = std::make_unique<AppConfig>(defaults, env);
        OnboardingWizardModel::Hooks hooks;
        hooks.quit = [this] { ++quits; };
        hooks.closeWindow = [this] { ++closes; };
        // Either throws, to model a launch that fails at once, or counts the launch and keeps the
        // failure callback so a test can report a failure after relaunch has returned.
        hooks.relaunch = [this](std::function<void()> failed) {
            if (relaunchFails) throw platform::ProcessLaunchError("no");
            ++relaunches;
            failLater = std::move(failed);
        };
        wizard = std::make_unique<OnboardingWizardModel>(
            *config, services, runner, workspace, hooks,
            SignOut::DoubleClickTiming{[this] { return now; }, [] { return doubleClickInterval; }});
        // Runs as the window's appearance would; tests that close the window call disappeared and
        // then this again.
        wizard->restoreOnAppear();
    }

    // Appends " (off)" to disabled buttons, so one vector comparison checks both text and enabled
    // state.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& b : wizard->footerButtons())
            out.push_back(b.label + (b.enabled ? "" : " (off)"));
        return out;
    }

    // Through the delivery step with consent, onto the test step.
    void readyForTest(const std::string& handle = "+15551234567") {
        // Storing the handle and consent directly skips the delivery screen; goTo then places the
        // wizard on the test step.
        config->setUserIMessageHandle(handle);
        config->setImessageDeliveryConsentAccepted(true);
        wizard->goTo(S::test);
    }

    test::TempHome home;
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<AppConfig> config;
    test::FakeOnboardingServices services;
    test::ManualTaskRunner runner;
    RecordingWorkspace workspace;
    std::unique_ptr<OnboardingWizardModel> wizard;
    // Tests add or halve this to land inside or just outside a double-click window.
    static constexpr std::chrono::milliseconds doubleClickInterval{500};
    // Only the tests advance this value; the timing lambda returns it as the current time.
    std::chrono::steady_clock::time_point now{};
    int quits = 0, closes = 0, relaunches = 0;
    bool relaunchFails = false;
    // Failure callback from the last relaunch that did not throw; calling it models the opener
    // failing later.
    std::function<void()> failLater;
};

} // namespace

// A fresh app opens on welcome: the first header entry is current and the leading button is Quit,
// which only calls the quit hook and leaves the stored step alone.
TEST_F(WizardTest, HeaderAndLeadingButtonFollowTheStoredStep) {
    std::vector<std::string> titles;
    for (const auto& h : wizard->header())
        titles.push_back(h.title + (h.current ? "*" : ""));
    EXPECT_EQ(titles, (std::vector<std::string>{"Welcome*", "Your brief", "Connect", "Test", "Ready"}));
    EXPECT_EQ(wizard->leadingLabel(), "Quit");
    wizard->leadingPressed();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(config->onboardingStep(), S::welcome);

    // A stored done is rewritten to ready on appear, and the last header entry, Ready, becomes
    // current.
    config->setOnboardingStep(S::done);
    reopen();
    EXPECT_EQ(config->onboardingStep(), S::ready) << "done reopens on ready";
    EXPECT_TRUE(wizard->header().back().current);

    // Off the welcome step the leading button goes back one step, and the new step is written to
    // settings at once.
    wizard->goTo(S::permissions);
    wizard->leadingPressed();
    EXPECT_EQ(config->onboardingStep(), S::delivery);
    reopen();
    EXPECT_EQ(config->onboardingStep(), S::delivery) << "the step survives a quit";
}

TEST_F(WizardTest, SignInMovesOnOnlyWithServerAccess) {
    // Signed out, the footer offers one sign-in button.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Sign in with Google"}));
    wizard->trigger(Action::signIn);
    // While a sign-in task is queued the button is disabled and a second trigger queues nothing
    // more.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Connecting\u2026 (off)"}));
    wizard->trigger(Action::signIn);
    EXPECT_EQ(runner.pending(), 1u) << "no second sign-in";
    runner.runAll();
    // The step moves to delivery only after the sign-in and the server-access refresh have both
    // run.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"signIn", "refreshServerAccess"}));
    EXPECT_EQ(config->onboardingStep(), S::delivery);

    // Signed in, but the service refuses access: the step stays.
    wizard->goTo(S::welcome);
    // Access refused: the step stays on welcome and the failure alert shows the services' auth
    // error text. With no known email the label falls back to "your account".
    services.serverAccess = false;
    services.current.authErrorMessage = "Kestrovel is temporarily unavailable.";
    EXPECT_EQ(labels(), (std::vector<std::string>{"Continue as your account"}));
    wizard->trigger(Action::signIn);
    runner.runAll();
    EXPECT_EQ(config->onboardingStep(), S::welcome);
    EXPECT_TRUE(wizard->signInFailureShown());
    EXPECT_EQ(wizard->signInFailureMessage(), "Kestrovel is temporarily unavailable.");
    // Once an email is known the continue label names it.
    services.current.signedInEmail = "me@example.com";
    EXPECT_EQ(labels(), (std::vector<std::string>{"Continue as me@example.com"}));
}

// While a sign-out runs, from "Switch account" here or Sign out in another
// window, the welcome step shows it under way and nothing of the session
// being ended: no "Signed in as", no "Switch account", no Continue, and a
// press tries nothing (a server-access check without a session would say
// the connection failed). Once it ends, the signed-out sign-in screen shows.
TEST_F(WizardTest, ASignOutUnderWayShowsItselfAndTriesNothingUntilItEnds) {
    // start begins a sign-out, end finishes it, and calls lists what the services should have
    // logged in between.
    struct Case {
        const char* name;
        std::function<void()> start, end;
        std::vector<std::string> calls;
    };
    // "Switch account" here queues the signOut that runAll completes; the other window's sign-out
    // only flips signingOut in the services and notifies, so this wizard logs no call.
    const Case cases[] = {
        {"Switch account here", [this] { wizard->switchAccount(); }, [this] { runner.runAll(); }, {"signOut"}},
        {"Sign out in another window",
         [this] {
             services.current.signingOut = true;
             wizard->servicesChanged();
         },
         [this] {
             services.current.isSignedIn = false;
             services.current.signedInEmail.reset();
             services.current.signingOut = false;
             wizard->servicesChanged();
         },
         {}},
    };
    // Each case starts signed in, with an auth error present and the alert dismissed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.calls.clear();
        services.current.isSignedIn = true;
        services.current.signedInEmail = "me@example.com";
        services.current.authErrorMessage = "Kestrovel is temporarily unavailable.";
        wizard->servicesChanged();
        wizard->dismissSignInFailure();
        ASSERT_EQ(wizard->welcomeAccount().signedInAs, "Signed in as me@example.com");
        ASSERT_EQ(labels(), (std::vector<std::string>{"Continue as me@example.com"}));

        c.start();
        auto account = wizard->welcomeAccount();
        EXPECT_TRUE(wizard->signingOut());
        EXPECT_TRUE(account.signingOut);
        EXPECT_FALSE(account.signedInAs);
        EXPECT_FALSE(account.signingIn);
        EXPECT_FALSE(account.authError);
        EXPECT_EQ(labels(), (std::vector<std::string>{"Sign in with Google (off)"}));
        // Five seconds on, no press falls inside a double-click window, so whatever ignores them
        // is the sign-out alone.
        now += std::chrono::seconds(5);
        // Three different presses that could start work; none may queue a task or call a service.
        wizard->trigger(Action::signIn);
        wizard->signInAndContinue(); // the failure alert's "Try again"
        wizard->switchAccount();

        c.end();
        EXPECT_EQ(runner.pending(), 0u);
        EXPECT_EQ(services.calls, c.calls) << "nothing tried on the session being ended";
        account = wizard->welcomeAccount();
        EXPECT_FALSE(wizard->signingOut());
        EXPECT_FALSE(account.signingOut);
        EXPECT_FALSE(account.signedInAs);
        EXPECT_EQ(labels(), (std::vector<std::string>{"Sign in with Google"}));
        EXPECT_EQ(config->onboardingStep(), S::welcome);
        EXPECT_FALSE(wizard->signInFailureShown());
    }
}

// A sign-out that ends at once: a sign-in press within the double-click
// interval of the "Switch account" press is taken for that click's second
// press and starts nothing; a press after it signs in.
TEST_F(WizardTest, ASignInPressWithinADoubleClickOfSwitchAccountStartsNothing) {
    // The sign-out queued by switchAccount ends at once under runAll. Presses 50 ms and 499 ms
    // after it fall inside the 500 ms interval and start nothing; the press at exactly 500 ms
    // starts the sign-in, so the boundary counts as elapsed.
    services.current.isSignedIn = true;
    wizard->switchAccount();
    runner.runAll();
    ASSERT_EQ(labels(), (std::vector<std::string>{"Sign in with Google"}));
    now += std::chrono::milliseconds(50);
    wizard->trigger(Action::signIn);
    now += std::chrono::milliseconds(449);
    wizard->trigger(Action::signIn);
    EXPECT_EQ(runner.pending(), 0u);
    now += std::chrono::milliseconds(1);
    wizard->trigger(Action::signIn);
    runner.runAll();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"signOut", "signIn", "refreshServerAccess"}));
    EXPECT_EQ(config->onboardingStep(), S::delivery);
}

// Cancelling with no sign-in under way still opens the alert with the cancelled text. An auth
// error that arrives while on the delivery step does not open it.
TEST_F(WizardTest, SignInFailureAlertOpensOnlyOnTheWelcomeStep) {
    wizard->cancelSignIn();
    EXPECT_TRUE(wizard->signInFailureShown());
    EXPECT_EQ(wizard->signInFailureMessage(), "Sign-in cancelled. Try again.");
    wizard->dismissSignInFailure();
    wizard->goTo(S::delivery);
    services.current.authErrorMessage = "Please sign in again.";
    wizard->servicesChanged();
    EXPECT_FALSE(wizard->signInFailureShown());
}

// A cancelled sign-in may end only seconds later (a logout it was waiting for
// gets a grace first). "Try again" in the failure alert meanwhile is kept:
// the footer reads "Connecting…", and the new sign-in starts once the
// cancelled one has ended. A window closed meanwhile takes the press along.
TEST_F(WizardTest, TryAgainWhileACancelledSignInWindsDownStartsOnceItHasEnded) {
    // closeWindow chooses whether the window closes and reappears while the retry is kept; calls
    // and step are what each case must end with.
    struct Case {
        const char* name;
        bool closeWindow;
        std::vector<std::string> calls;
        S step;
    };
    // Kept: the retry's signIn runs after the first, succeeds and moves to delivery. Window
    // closed: the kept press is dropped, so only the first signIn is logged and welcome stays.
    const Case cases[] = {
        {"kept", false, {"cancelSignIn", "signIn", "signIn", "refreshServerAccess"}, S::delivery},
        {"window closed meanwhile", true, {"cancelSignIn", "signIn"}, S::welcome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restarts from welcome with fresh service state and a reopened wizard, so the
        // first case leaves nothing behind.
        config->setOnboardingStep(S::welcome);
        services.current = {};
        services.calls.clear();
        reopen();

        wizard->trigger(Action::signIn);
        ASSERT_EQ(runner.pending(), 1u);
        wizard->cancelSignIn();
        ASSERT_TRUE(wizard->signInFailureShown());
        // The alert's "Try again".
        wizard->dismissSignInFailure();
        // The clock has not moved since the cancel, yet this retry is kept rather than ignored:
        // signInAndContinue applies no double-click check.
        wizard->signInAndContinue();
        EXPECT_EQ(runner.pending(), 1u) << "nothing starts beside the sign-in still ending";
        EXPECT_EQ(labels(), (std::vector<std::string>{"Connecting\u2026 (off)"}));
        if (c.closeWindow) {
            // Closing and showing the window again between the retry press and the end of the
            // cancelled sign-in.
            wizard->disappeared();
            wizard->restoreOnAppear();
        }

        // The cancelled sign-in ends, as cancelled.
        services.signInSucceeds = false;
        services.signInError = "Sign-in cancelled. Try again.";
        runner.runNext();
        // Only in the kept case is the retry queued, and only once the first task has finished.
        EXPECT_EQ(runner.pending(), c.closeWindow ? 0u : 1u);
        EXPECT_EQ(labels(),
                  (std::vector<std::string>{c.closeWindow ? "Sign in with Google" : "Connecting\u2026 (off)"}));
        // The retry, if queued, succeeds.
        services.signInSucceeds = true;
        runner.runAll();
        EXPECT_EQ(services.calls, c.calls);
        EXPECT_EQ(config->onboardingStep(), c.step);
        EXPECT_FALSE(wizard->signInFailureShown());
    }
}

// "Cancel sign-in" pressed while a "Try again" is kept (here on a sign-in
// another window started meanwhile): each press opens the failure alert with
// the cancelled text, even when the welcome screen already showed that text,
// and the kept press goes with it: once the first sign-in has ended nothing
// starts.
TEST_F(WizardTest, CancelSignInOpensTheAlertEachTimeAndDropsAKeptTryAgain) {
    // The retry is kept behind the first sign-in, then another window reports its own sign-in,
    // which makes "Cancel sign-in" available again.
    wizard->trigger(Action::signIn);
    ASSERT_EQ(runner.pending(), 1u);
    wizard->cancelSignIn();
    ASSERT_TRUE(wizard->signInFailureShown());
    wizard->dismissSignInFailure();
    wizard->signInAndContinue(); // the alert's "Try again", kept
    ASSERT_EQ(labels(), (std::vector<std::string>{"Connecting\u2026 (off)"}));

    services.current.signingIn = true;
    wizard->servicesChanged();
    ASSERT_TRUE(wizard->welcomeAccount().signingIn) << "\"Cancel sign-in\" is offered";
    // The second cancel opens the alert again with the same text and drops the kept retry.
    wizard->cancelSignIn();
    EXPECT_TRUE(wizard->signInFailureShown());
    EXPECT_EQ(wizard->signInFailureMessage(), "Sign-in cancelled. Try again.");
    wizard->dismissSignInFailure();

    services.signInSucceeds = false;
    services.signInError = "Sign-in cancelled. Try again.";
    runner.runNext();
    EXPECT_EQ(runner.pending(), 0u) << "nothing starts once the cancelled sign-in has ended";
    // Both cancels are logged before the one signIn, because the fake logs signIn only when its
    // queued task runs.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"cancelSignIn", "cancelSignIn", "signIn"}));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Sign in with Google"}));
    EXPECT_EQ(config->onboardingStep(), S::welcome);
}

// A double click on "Cancel sign-in": the first press opens the failure
// alert, and the second lands on its "Try again". That press is the double
// click's second half and starts nothing; one after the interval retries.
TEST_F(WizardTest, TryAgainWithinADoubleClickOfCancelSignInStartsNothing) {
    // The cancel sets the double-click start; tryAgainPressed half an interval later is taken as
    // that click's second press and queues nothing.
    wizard->trigger(Action::signIn);
    ASSERT_EQ(runner.pending(), 1u);
    wizard->cancelSignIn();
    ASSERT_TRUE(wizard->signInFailureShown());
    now += doubleClickInterval / 2;
    wizard->dismissSignInFailure();
    // Unlike signInAndContinue, tryAgainPressed is checked against the time of the cancel press.
    wizard->tryAgainPressed();

    services.signInSucceeds = false;
    services.signInError = "Sign-in cancelled. Try again.";
    runner.runNext();
    EXPECT_EQ(runner.pending(), 0u) << "the second half of the double click started a sign-in";
    EXPECT_EQ(services.calls, (std::vector<std::string>{"cancelSignIn", "signIn"}));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Sign in with Google"}));

    // A full interval later the press counts on its own and queues a sign-in.
    now += doubleClickInterval;
    wizard->tryAgainPressed();
    EXPECT_EQ(runner.pending(), 1u) << "a Try again of its own retries";
}

TEST_F(WizardTest, DeliveryConsentStoresTrimmedHandleAndLegalVersion) {
    // The hint stays hidden for the initial empty draft and shows only for a draft that is blank
    // once trimmed.
    wizard->goTo(S::delivery);
    EXPECT_FALSE(wizard->showsDestinationHint());
    wizard->setDestinationDraft("   ");
    EXPECT_TRUE(wizard->showsDestinationHint());
    wizard->setDestinationDraft("  me@example.com\n");
    EXPECT_FALSE(wizard->showsDestinationHint());
    // A valid draft still leaves Continue disabled until consent is accepted.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Continue (off)"}));
    wizard->setAccepted(true);
    // Accepting stores the trimmed handle, the consent, the legal version and an unverified
    // delivery flag, then moves to permissions.
    wizard->trigger(Action::acceptConsent);
    EXPECT_EQ(config->onboardingStep(), S::permissions);
    reopen();
    EXPECT_EQ(config->userIMessageHandle(), "me@example.com");
    EXPECT_TRUE(config->imessageDeliveryConsentAccepted());
    EXPECT_EQ(config->legalAcceptedVersion(), "2026-09-19");
    EXPECT_TRUE(config->iMessageDeliveryUnverified());
    // After a reopen the draft and the accepted box are restored from settings.
    EXPECT_EQ(wizard->destinationDraft(), "me@example.com");
    EXPECT_TRUE(wizard->accepted());
    // The disclosure's length is pinned, so any edit to its text fails here.
    EXPECT_EQ(std::string(OnboardingWizardModel::deliveryDisclosure()).size(), 536u);
}

TEST_F(WizardTest, VerifyOnlyModeSkipsPermissionsAndLocksBack) {
    // A completed onboarding with verify-only mode opens on the test step with Back disabled, and
    // accepting consent on delivery returns to test, skipping permissions.
    config->setOnboardingComplete(true);
    services.current.verifyingDeliveryOnly = true;
    reopen();
    EXPECT_EQ(config->onboardingStep(), S::test);
    EXPECT_EQ(wizard->leadingLabel(), "Back");
    EXPECT_FALSE(wizard->leadingEnabled());
    wizard->goTo(S::delivery);
    wizard->setDestinationDraft("+15551234567");
    wizard->setAccepted(true);
    wizard->trigger(Action::acceptConsent);
    EXPECT_EQ(config->onboardingStep(), S::test);

    // Outside a completed onboarding the mode is cleared on appear.
    config->setOnboardingComplete(false);
    reopen();
    EXPECT_FALSE(services.current.verifyingDeliveryOnly);
}

TEST_F(WizardTest, PermissionChecks) {
    // Before a check every source reads "Not checked" and Continue is disabled.
    wizard->goTo(S::permissions);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Check access", "Continue (off)"}));
    EXPECT_EQ(wizard->sourceRows()[0].second, "Not checked");
    // While the check runs its button reads "Checking…" and is disabled.
    wizard->trigger(Action::checkPermissions);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Checking\u2026 (off)", "Continue (off)"}));
    runner.runAll();
    // The check refreshes the sources and then asks for the automation grant, in that order.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"refreshSources", "requestAutomationGrant"}));
    auto rows = wizard->sourceRows();
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Mail", "Not Configured"}));
    EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"Messages", "Granted"}));
    EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"Notifications", "Denied"}));
    EXPECT_EQ(wizard->automationValue(), "Granted");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Check again", "Continue"}));

    // After access changes, the previously denied source reads "Needs relaunch".
    wizard->noteAccessChanged();
    EXPECT_TRUE(wizard->needsRelaunch());
    EXPECT_EQ(wizard->sourceRows()[2].second, "Needs relaunch");

    struct Case {
        std::exception_ptr error;
        std::string automation;
        std::optional<std::string> help;
    };
    // Each probe maps an automation error to a stored value and help text: permission denied gives
    // "denied" with the denied help, a time-out or script failure gives "unknown" with the other
    // help, and no error gives "granted" with no help.
    const std::vector<Case> probes{
        {std::make_exception_ptr(MessagesSenderError::permissionDenied()), "denied",
         OnboardingWizardModel::automationDeniedHelp},
        {std::make_exception_ptr(MessagesSenderError::timedOut()), "unknown",
         OnboardingWizardModel::automationOtherHelp},
        {std::make_exception_ptr(MessagesSenderError::scriptFailed(1, "x")), "unknown",
         OnboardingWizardModel::automationOtherHelp},
        {nullptr, "granted", std::nullopt},
    };
    // Mail and Messages locked, Notifications in error, for every probe below.
    services.sources = {SourceReadability::locked, SourceReadability::locked, SourceReadability::error};
    for (const auto& p : probes) {
        services.automationError = p.error;
        wizard->checkPermissions();
        runner.runAll();
        EXPECT_EQ(wizard->automation(), p.automation);
        EXPECT_EQ(wizard->permissionError(), p.help);
        // The settings instruction shows only for "denied", and Continue is enabled only for
        // "granted".
        EXPECT_EQ(wizard->showsAutomationInstruction(), p.automation == "denied");
        EXPECT_EQ(labels().back(), p.automation == "granted" ? "Continue" : "Continue (off)");
    }
    // A locked source shows as Granted; an error source shows as Error.
    EXPECT_EQ(wizard->sourceRows()[0].second, "Granted") << "locked counts as readable";
    EXPECT_EQ(wizard->sourceRows()[2].second, "Error");

    // Each opener records one URL with the workspace; the first is the full-disk-access pane.
    wizard->openFullDiskAccess();
    wizard->openAutomationSettings();
    EXPECT_EQ(workspace.opened().size(), 2u);
    EXPECT_EQ(workspace.opened()[0], "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
}

TEST_F(WizardTest, RelaunchFailureIsShownAndRememberedAutomationIsRestored) {
    // The last known automation value is read back from settings on appear, yet the displayed
    // value stays "Not checked" and Continue stays disabled, since no source is readable until a
    // check runs.
    defaults->setString(AppConfig::automationLastKnownKey, "granted");
    config->setOnboardingStep(S::permissions);
    reopen();
    EXPECT_EQ(wizard->automation(), "granted");
    EXPECT_EQ(wizard->automationValue(), "Not checked");
    EXPECT_EQ(labels().back(), "Continue (off)") << "no source readable before a check";
    // The hook returns without throwing, so no error shows until the kept failure callback runs.
    wizard->relaunch();
    EXPECT_EQ(relaunches, 1);
    EXPECT_FALSE(wizard->relaunchError());
    // The opener ran and failed after the call returned.
    ASSERT_TRUE(failLater);
    failLater();
    EXPECT_EQ(wizard->relaunchError(), std::string(OnboardingWizardModel::relaunchFailure));
    // A window closed and shown again meanwhile starts afresh.
    wizard->relaunch();
    wizard->disappeared();
    wizard->restoreOnAppear();
    failLater();
    EXPECT_FALSE(wizard->relaunchError());

    // A hook that throws sets the error before relaunch returns.
    relaunchFails = true;
    wizard->relaunch();
    EXPECT_EQ(wizard->relaunchError(), std::string(OnboardingWizardModel::relaunchFailure));
}

TEST_F(WizardTest, TestDeliveryTransitions) {
    struct Case {
        std::string name;
        std::exception_ptr error;
        Phase phase;
        F failure;
    };
    // Each row is one send outcome with the phase it leads to and, where the phase is not
    // awaitingReceipt, the failure kind. An empty-text error counts as other; a time-out leaves
    // the phase unknown.
    const std::vector<Case> table{
        {"success", nullptr, Phase::awaitingReceipt, F::other},
        {"time-out", std::make_exception_ptr(MessagesSenderError::timedOut()), Phase::unknown, F::scriptFailed},
        {"permission", std::make_exception_ptr(MessagesSenderError::permissionDenied()), Phase::failed,
         F::permissionDenied},
        {"script", std::make_exception_ptr(MessagesSenderError::scriptFailed(2, "e")), Phase::failed, F::scriptFailed},
        {"empty handle", std::make_exception_ptr(MessagesSenderError::emptyHandle()), Phase::failed, F::emptyHandle},
        {"empty text", std::make_exception_ptr(MessagesSenderError::emptyText()), Phase::failed, F::other},
        {"other", std::make_exception_ptr(std::runtime_error("x")), Phase::failed, F::other},
    };
    readyForTest();
    for (const auto& c : table) {
        // A time-out keeps the failure kind of the send before it.
        if (c.name == "time-out") {
            // A script failure first sets the failure kind, so the time-out row can check that the
            // kind is kept.
            services.sendError = std::make_exception_ptr(MessagesSenderError::scriptFailed(1, ""));
            wizard->sendTest();
            runner.runAll();
        }
        // Returns the delivery to idle so each row starts from the plain "Send test message"
        // button.
        wizard->restartVerification();
        services.sendError = c.error;
        EXPECT_EQ(labels(), (std::vector<std::string>{"Send test message"})) << c.name;
        wizard->trigger(Action::sendTest);
        EXPECT_EQ(wizard->delivery().phase, Phase::sending);
        // While sending, the footer offers no button at all.
        EXPECT_TRUE(labels().empty());
        EXPECT_EQ(wizard->testTitle(), "Sending your test\u2026");
        runner.runAll();
        EXPECT_EQ(wizard->delivery().phase, c.phase) << c.name;
        if (c.phase != Phase::awaitingReceipt) {
            EXPECT_EQ(wizard->failure(), c.failure) << c.name;
        }
    }
    // After every row, delivery is still unverified and the handle is still stored as the pending
    // test destination.
    EXPECT_TRUE(config->iMessageDeliveryUnverified());
    EXPECT_EQ(config->pendingTestDestination(), std::optional<std::string>("+15551234567"));
}

TEST_F(WizardTest, StaleAndCancelledSendsChangeNothing) {
    readyForTest();
    // The handle changes while the send runs: the outcome is dropped.
    wizard->sendTest();
    // Changing the handle while the send is queued puts the phase back to idle and marks the old
    // send as winding down.
    config->setUserIMessageHandle("+15559999999");
    EXPECT_EQ(wizard->delivery().phase, Phase::idle);
    EXPECT_TRUE(wizard->cancelling());
    wizard->sendTest();
    EXPECT_EQ(wizard->delivery().phase, Phase::idle) << "no new send while the old one winds down";
    // Once the old task has run, cancelling clears and its outcome is dropped, leaving idle.
    runner.runAll();
    EXPECT_FALSE(wizard->cancelling());
    EXPECT_EQ(wizard->delivery().phase, Phase::idle);

    // Back during a send cancels it; the send sees its stop request.
    bool sawStop = false;
    // The hook records whether a stop was requested when the task runs; Back is pressed before
    // that, so it must see the request.
    services.sendHook = [&](const std::string&, std::stop_token stop) { sawStop = stop.stop_requested(); };
    wizard->sendTest();
    wizard->leadingPressed();
    EXPECT_EQ(config->onboardingStep(), S::permissions);
    runner.runAll();
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(wizard->delivery().phase, Phase::idle);

    // Back after a send that already returned leaves nothing winding down.
    wizard->goTo(S::test);
    services.sendHook = nullptr;
    wizard->sendTest();
    runner.runAll();
    EXPECT_EQ(wizard->delivery().phase, Phase::awaitingReceipt);
    wizard->leadingPressed();
    EXPECT_FALSE(wizard->cancelling());
    wizard->goTo(S::test);
    wizard->restartVerification();
    wizard->sendTest();
    EXPECT_EQ(wizard->delivery().phase, Phase::sending);
    runner.runAll();

    // A send that finishes after the wizard is gone touches nothing.
    wizard->goTo(S::test);
    wizard->sendTest();
    wizard->disappeared();
    wizard.reset();
    runner.runAll();
}

TEST_F(WizardTest, AnUnconfirmedTestSurvivesAQuit) {
    readyForTest();
    // The send is queued but never run before the reopen, yet the stored pending destination makes
    // the new wizard show the test as unconfirmed.
    wizard->sendTest(); // the app quits before the send returns
    reopen();
    EXPECT_EQ(wizard->delivery().phase, Phase::unknown);
    EXPECT_EQ(wizard->testTitle(), "Check for your test.");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Yes, it arrived"}));

    // A new handle forgets the pending test.
    wizard->changeDestination();
    wizard->setDestinationDraft("+15550000000");
    wizard->setAccepted(true);
    wizard->acceptConsent();
    wizard->goTo(S::test);
    EXPECT_EQ(wizard->delivery().phase, Phase::idle);
    EXPECT_EQ(wizard->testTitle(), "Send a test to +15550000000");
}

TEST_F(WizardTest, ConfirmFinishAndReopen) {
    readyForTest();
    wizard->sendTest();
    runner.runAll();
    // Confirming moves to ready, marks delivery verified and clears the pending destination.
    wizard->trigger(Action::confirmReceipt);
    EXPECT_EQ(config->onboardingStep(), S::ready);
    EXPECT_FALSE(config->iMessageDeliveryUnverified());
    EXPECT_FALSE(config->pendingTestDestination());
    EXPECT_EQ(labels(), (std::vector<std::string>{"Finish"}));
    EXPECT_EQ(wizard->readyTitle(), "We\u2019ll take it from here.");
    EXPECT_EQ(wizard->readyBody(), "Your brief will arrive through Messages at +15551234567.");
    services.current.verifyingDeliveryOnly = true;
    // Finish closes the window through the hook and clears verify-only mode.
    wizard->trigger(Action::finish);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(services.current.verifyingDeliveryOnly);
    // After a reopen the onboarding is complete, the step is ready, and the test step shows the
    // delivery as confirmed with a plain Continue.
    reopen();
    EXPECT_TRUE(config->onboardingComplete());
    EXPECT_EQ(config->onboardingStep(), S::ready);
    wizard->goTo(S::test);
    EXPECT_EQ(wizard->delivery().phase, Phase::confirmed);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Continue"}));
}

TEST_F(WizardTest, FinishUnverifiedThenVerifyAgain) {
    readyForTest();
    wizard->sendTest();
    // The send fails with permission denied; the help's Skip then moves to ready with delivery
    // still unverified.
    services.sendError = std::make_exception_ptr(MessagesSenderError::permissionDenied());
    runner.runAll();
    wizard->showDeliveryHelp();
    wizard->helpSkip();
    EXPECT_FALSE(wizard->helpShown());
    EXPECT_EQ(config->onboardingStep(), S::ready);
    // Unverified, the ready step offers "Verify delivery" beside Finish.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Verify delivery", "Finish"}));
    EXPECT_EQ(wizard->readyTitle(), "Delivery still needs checking");
    EXPECT_FALSE(wizard->checkNowEnabled());
    // The earlier unconfirmed test still matches the handle.
    wizard->trigger(Action::verifyDelivery);
    EXPECT_EQ(config->onboardingStep(), S::test);
    EXPECT_EQ(wizard->delivery().phase, Phase::unknown);
    // The help's edit action goes back to the delivery step.
    wizard->helpEdit();
    EXPECT_EQ(config->onboardingStep(), S::delivery);
}

TEST_F(WizardTest, DisclosureOnTheTestStepLeavesHandleAndStep) {
    // A handle without consent: sending is disabled and a sendTest call sends nothing.
    config->setUserIMessageHandle("+15551234567");
    wizard->goTo(S::test);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Send test message (off)"}));
    wizard->sendTest();
    EXPECT_TRUE(services.sentTo.empty());
    // Accepting the disclosure here stores the legal version without leaving the step, which
    // enables sending.
    wizard->acceptDisclosure();
    EXPECT_EQ(config->legalAcceptedVersion(), "2026-09-19");
    EXPECT_EQ(config->onboardingStep(), S::test);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Send test message"}));
    // A paused app disables sending again.
    config->setIsPaused(true);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Send test message (off)"}));
}

TEST_F(WizardTest, ReadyStepAllowanceAndCheck) {
    config->setOnboardingStep(S::ready);
    // The count picks singular only for 1; check now is enabled only while manual pulls remain.
    for (auto [n, text] : std::vector<std::pair<int, std::string>>{
             {2, "2 manual briefs left today"}, {1, "1 manual brief left today"}, {0, "0 manual briefs left today"}}) {
        services.current.manualPullsRemaining = n;
        EXPECT_EQ(wizard->allowanceText(), text);
        EXPECT_EQ(wizard->checkNowEnabled(), n > 0);
    }
    services.current.manualPullsRemaining = 2;
    // Heartbeats explicitly disabled turn check now off; an unset value counts as enabled, and
    // access refused turns it off as well.
    services.current.heartbeatsEnabled = false;
    EXPECT_FALSE(wizard->checkNowEnabled());
    services.current.heartbeatsEnabled.reset();
    EXPECT_TRUE(wizard->checkNowEnabled());
    services.current.accessAllowed = false;
    EXPECT_FALSE(wizard->checkNowEnabled());
    services.current.accessAllowed = true;

    services.current.lastRun = manualRun("OLD", "old");
    // A refused run shows no "Last check" line, even though an earlier run exists and the services
    // would produce a new one.
    services.refusal = "paused";
    services.runProduced = manualRun("NEW", "3 items need you");
    wizard->runReadyCheck();
    runner.runAll();
    EXPECT_FALSE(wizard->lastCheckLine());
    services.refusal.reset();
    // Without a refusal, the line is built from the summary of the run the check produced.
    wizard->runReadyCheck();
    runner.runAll();
    EXPECT_EQ(wizard->lastCheckLine(), std::optional<std::string>("Last check: 3 items need you"));
    wizard->openWhatMatters();
    EXPECT_EQ(services.calls.back(), "openSettingsPane whatMatters");
}

// Closing the window ends its content: reopening starts from fresh view
// state, and work still out for the closed content changes only settings.
TEST_F(WizardTest, ClosingTheWindowStartsItsContentAfresh) {
    // The stored automation value on appear is "denied".
    defaults->setString(AppConfig::automationLastKnownKey, "denied");
    wizard->goTo(S::permissions);
    wizard->checkPermissions();
    runner.runAll();
    wizard->noteAccessChanged();
    // A second check is still queued when the window closes; it runs before the window shows again
    // and must not mark the new content as checked.
    wizard->checkPermissions(); // still running when the window closes
    wizard->disappeared();
    runner.runAll();
    wizard->restoreOnAppear();
    EXPECT_FALSE(wizard->checked());
    EXPECT_FALSE(wizard->accessChanged());
    EXPECT_FALSE(wizard->needsRelaunch());
    EXPECT_EQ(wizard->sourceRows()[1].second, "Not checked");
    EXPECT_EQ(wizard->automation(), "denied") << "restored from what the sender last recorded";
    EXPECT_EQ(labels(), (std::vector<std::string>{"Check access", "Continue (off)"}));

    // A failing send of the closed content leaves no failure kind behind.
    readyForTest();
    // The send fails after the window has closed: on reappear no help shows and the failure kind
    // stays other, while the stored pending destination still makes the phase unknown.
    services.sendError = std::make_exception_ptr(MessagesSenderError::permissionDenied());
    wizard->sendTest();
    wizard->showDeliveryHelp();
    wizard->disappeared();
    runner.runAll();
    EXPECT_FALSE(wizard->cancelling());
    wizard->restoreOnAppear();
    EXPECT_FALSE(wizard->helpShown());
    EXPECT_EQ(wizard->failure(), F::other);
    EXPECT_EQ(wizard->delivery().phase, Phase::unknown) << "the unconfirmed test is remembered";

    // A manual check of the closed content shows no "Last check" line.
    config->setOnboardingStep(S::ready);
    // A manual check finishing after the close leaves no "Last check" line for the new content.
    services.runProduced = manualRun("NEW", "done");
    wizard->runReadyCheck();
    wizard->disappeared();
    runner.runAll();
    wizard->restoreOnAppear();
    EXPECT_FALSE(wizard->lastCheckLine());

    // A sign-in that ends after the window closed still moves the stored step.
    wizard->goTo(S::welcome);
    // A sign-in ending after the close still writes the delivery step to settings, and the
    // reappeared wizard shows that step's single footer button.
    wizard->trigger(Action::signIn);
    wizard->disappeared();
    runner.runAll();
    EXPECT_EQ(config->onboardingStep(), S::delivery);
    wizard->restoreOnAppear();
    EXPECT_EQ(wizard->footerButtons().size(), 1u);
}

// The whole first run over the stand-ins: the real Messages sender driving
// the recording osascript, settings in a plist file.
TEST_F(WizardTest, EndToEndFirstRunEndsWithOnboardingComplete) {
    const auto osascript = test::binaryDir() / "tools" / "osascript" / "osascript";
    // Skips when the recording osascript binary was not built; otherwise the sender runs it and it
    // writes the script it received to the record path.
    if (!std::filesystem::exists(osascript)) GTEST_SKIP() << "osascript stand-in not built";
    platform::setOsascriptPath(osascript);
    const auto record = home.path() / "osascript-record";
    ::setenv("KESTROVEL_OSASCRIPT_RECORD", record.c_str(), 1);
    // The real sender, given the same defaults, so the automation value it records can be read
    // back at the end.
    MessagesSender sender({}, defaults, 5, 5);
    services.sendHook = [&](const std::string& handle, std::stop_token stop) {
        sender.sendOnboardingTest(handle, stop);
    };
    // The immediate runner finishes each task before trigger returns, so every step can be checked
    // right after its trigger.
    test::ImmediateTaskRunner immediate;
    OnboardingWizardModel::Hooks hooks;
    hooks.closeWindow = [this] { ++closes; };
    OnboardingWizardModel w(*config, services, immediate, workspace, hooks);
    w.restoreOnAppear();

    w.trigger(Action::signIn);
    ASSERT_EQ(config->onboardingStep(), S::delivery);
    // The draft is padded with spaces to check that the stored handle is trimmed.
    w.setDestinationDraft(" me@example.com ");
    w.setAccepted(true);
    w.trigger(Action::acceptConsent);
    w.trigger(Action::checkPermissions);
    w.trigger(Action::continueToTest);
    ASSERT_EQ(config->onboardingStep(), S::test);
    w.trigger(Action::sendTest);
    ASSERT_EQ(w.delivery().phase, Phase::awaitingReceipt);
    w.trigger(Action::confirmReceipt);
    w.trigger(Action::finish);
    ::unsetenv("KESTROVEL_OSASCRIPT_RECORD");

    EXPECT_EQ(closes, 1);
    // A fresh AppConfig over the same defaults checks what was written to settings, not what the
    // live config holds.
    AppConfig reread(defaults);
    EXPECT_TRUE(reread.onboardingComplete());
    // The finished run stores done, which the wizard would reopen as ready.
    EXPECT_EQ(reread.onboardingStep(), S::done);
    EXPECT_FALSE(reread.iMessageDeliveryUnverified());
    EXPECT_EQ(reread.userIMessageHandle(), "me@example.com");
    // The recorded script must carry both the handle and the test message text.
    const std::string script = test::readFile(record);
    EXPECT_NE(script.find("me@example.com"), std::string::npos);
    EXPECT_NE(script.find("this is your test message"), std::string::npos);
    // The sender's successful run leaves "granted" as the last known automation value.
    EXPECT_EQ(reread.automationLastKnown(), "granted");
}

// The wizard's, the optional-context sheet's and the feedback pane's seam
// bound to the real service container over its stand-in services: the real
// store, the session service over the auth stand-in, the heartbeat stand-in,
// the Messages sender driving the recording osascript, and a UI thread that
// the test plays by draining the container's executor.

#include "support/AppServicesTestKit.h"

#include "auth/SupabaseAuthAPI.h"
#include "foundation/KeychainStore.h"
#include "foundation/PendingSecretRemoval.h"
#include "onboarding/AppServicesOnboarding.h"
#include "onboarding/FeedbackPaneModel.h"
#include "onboarding/OnboardingWizardModel.h"
#include "onboarding/SystemSettings.h"
#include "sources/CalendarProviding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace kestrovel::test {
namespace {

using Phase = TestDeliveryState::Phase;
using Action = OnboardingWizardModel::Action;
using F = IMessageTroubleshooting::Failure;

// Only the email varies: the tokens, user id and expiry (a fixed time plus 3600 s) are the same
// for every session this returns.
AuthSession sessionFor(const std::string& email) {
    return AuthSession{"access", "refresh", 1767258000.0 + 3600, "USER-1", email, std::nullopt};
}

// Always reports the permission as granted and no upcoming events; the atomic count of requests
// lets the test read it after calls made on other threads.
class GrantingCalendar final : public CalendarProviding {
public:
    std::vector<CalendarEvent> listUpcoming(double) override { return {}; }
    EventKitPermission permissionStatus() override { return EventKitPermission::granted; }
    bool requestPermission() override {
        ++requests;
        return true;
    }
    std::atomic<int> requests{0};
};

// Blocking work on a thread of its own, its continuation posted to the
// container's UI executor: what the application's task runner does.
class WorkerRunner final : public UiTaskRunner {
public:
    explicit WorkerRunner(std::shared_ptr<ManualUiExecutor> ui) : m_ui(std::move(ui)) {}
    ~WorkerRunner() override {
        for (auto& t : m_threads)
            t.join();
    }
    // Each run gets a thread of its own, and its continuation is posted to the shared executor, so
    // `then` runs only when the test drains that executor.
    void run(std::function<void()> work, std::function<void()> then) override {
        // The lambda keeps its own copy of the executor pointer, so the post stays valid however
        // long `work` takes.
        m_threads.emplace_back([ui = m_ui, work = std::move(work), then = std::move(then)]() mutable {
            work();
            ui->post(std::move(then));
        });
    }

private:
    std::shared_ptr<ManualUiExecutor> m_ui;
    std::vector<std::thread> m_threads;
};

class AppServicesOnboardingTest : public AppServicesHarness {
protected:
    AppServicesOnboardingTest() {
        // The Automation outcome is recorded where the wizard reads it.
        sender = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, defaults, 5, 3);
    }

    AppServices::Dependencies onboardingDependencies() {
        // The harness's dependencies, with this fixture's sender and calendar and a contacts
        // request that always grants.
        auto deps = dependencies();
        deps.environment.sender = sender;
        deps.environment.calendarProvider = calendar;
        deps.requestContactsAccess = [] { return true; };
        return deps;
    }

    std::unique_ptr<AppServicesOnboarding> adapterFor(const std::shared_ptr<AppServices>& services) {
        // The sources provider returns the fixture's `sources` vector as it is at each call, and
        // the settings hook only counts how often a pane was asked for.
        return std::make_unique<AppServicesOnboarding>(
            services, ui, [this] { return sources; }, [this] { ++settingsShown; });
    }

    // A call the views make off the UI thread, while the test plays the UI thread.
    template <class F> auto offUi(F f) -> decltype(f()) {
        // The call runs on its own thread because it may wait for work it posts to the UI
        // executor; run inline it would block the only thread that drains that executor.
        auto result = std::async(std::launch::async, std::move(f));
        const auto ready = [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Short turns: the call's end posts nothing that would wake the UI thread.
        while (!ready() && std::chrono::steady_clock::now() < deadline)
            ui->runUntil(ready, 0.02);
        EXPECT_TRUE(ready()) << "the call did not end";
        // get() rethrows whatever the call threw, which thrownBy relies on.
        return result.get();
    }

    // Returns the error of type E the call threw. Any other error records a failure and
    // propagates, and no error records a failure and throws, so the caller never goes on with a
    // made-up E.
    template <class E> E thrownBy(const std::function<void()>& f) {
        try {
            offUi([&] { f(); });
        } catch (const E& e) {
            return e;
        } catch (...) {
            ADD_FAILURE() << "another error";
            throw;
        }
        ADD_FAILURE() << "nothing thrown";
        throw std::logic_error("nothing thrown");
    }

    std::shared_ptr<GrantingCalendar> calendar = std::make_shared<GrantingCalendar>();
    // Three different states in a set order, so comparing refreshSources' result with this vector
    // shows the list passes through unchanged and in order.
    std::vector<SourceReadability> sources{SourceReadability::notConfigured, SourceReadability::connected,
                                           SourceReadability::permissionDenied};
    int settingsShown = 0;
};

TEST_F(AppServicesOnboardingTest, PublishedStateAndOperationsGoThroughTheContainer) {
    authClient->onSignIn = [] { return sessionFor("ada@example.com"); };
    auto services = makeSettled(onboardingDependencies());
    auto adapter = adapterFor(services);
    int notices = 0;
    adapter->observe([&] { ++notices; });

    // Before any sign-in the adapter's state mirrors the container's values.
    auto st = adapter->state();
    EXPECT_FALSE(st.isSignedIn);
    EXPECT_EQ(st.manualPullsRemaining, services->manualPullsRemaining());
    EXPECT_FALSE(st.heartbeatsEnabled) << "no kill switch fetched yet";
    EXPECT_TRUE(st.accessAllowed);
    EXPECT_EQ(st.nextScanAt, services->nextScanAt());

    // The adapter waits for the container's UI-thread work, so the call is made off the UI thread
    // while the test drains it.
    EXPECT_TRUE(offUi([&] { return adapter->signInWithGoogle(); }));
    st = adapter->state();
    EXPECT_TRUE(st.isSignedIn);
    EXPECT_EQ(st.signedInEmail, std::optional<std::string>("ada@example.com"));
    EXPECT_GT(notices, 0) << "the container's changes reach the observer";

    // A config that turns heartbeats off makes the refresh report no access and sets the
    // unavailable message; turning them back on makes it report access again.
    server.script("GET", "/config", {{200, R"({"heartbeats_enabled":false})"}});
    EXPECT_FALSE(offUi([&] { return adapter->refreshServerAccess(); }));
    st = adapter->state();
    EXPECT_EQ(st.heartbeatsEnabled, std::optional<bool>(false));
    EXPECT_EQ(st.authErrorMessage, std::optional<std::string>("Kestrovel is temporarily unavailable."));
    server.script("GET", "/config", {{200, R"({"heartbeats_enabled":true})"}});
    EXPECT_TRUE(offUi([&] { return adapter->refreshServerAccess(); }));

    config->setIsPaused(true);
    // A paused configuration makes the scan return the reason "paused"; unpaused it returns
    // nothing and records a manual run.
    EXPECT_EQ(offUi([&] { return adapter->runOnceNow(); }), std::optional<std::string>("paused"));
    config->setIsPaused(false);
    EXPECT_EQ(offUi([&] { return adapter->runOnceNow(); }), std::nullopt);
    ASSERT_TRUE(adapter->state().lastRun);
    EXPECT_EQ(adapter->state().lastRun->summary, "Manual scan");
    EXPECT_EQ(adapter->state().lastRun->triggerSource, HeartbeatTriggerSource::manual);

    // The pane is named by a string here and reaches the container as SettingsPane::whatMatters,
    // with the window hook called once.
    adapter->openSettingsPane("whatMatters");
    EXPECT_EQ(services->requestedSettingsPane(), std::optional<SettingsPane>(SettingsPane::whatMatters));
    EXPECT_EQ(settingsShown, 1);
    adapter->setVerifyingDeliveryOnly(true);
    EXPECT_TRUE(services->verifyingDeliveryOnly());
    EXPECT_TRUE(adapter->state().verifyingDeliveryOnly);

    EXPECT_EQ(offUi([&] { return adapter->refreshSources(); }), sources);
    EXPECT_TRUE(offUi([&] { return adapter->requestCalendarPermission(); }));
    EXPECT_EQ(calendar->requests.load(), 1);
    EXPECT_TRUE(offUi([&] { return adapter->requestContactsPermission(); }));
    // A contacts grant also warms the contact names once.
    EXPECT_EQ(warmCalls.load(), 1) << "a grant warms the contact names";

    // Cancelling with no sign-in in progress still sets the cancelled message.
    adapter->cancelSignIn();
    EXPECT_EQ(adapter->state().authErrorMessage, std::optional<std::string>("Sign-in cancelled. Try again."));
    offUi([&] { adapter->signOut(); });
    // The sign-out ends asynchronously, so the test drains until the adapter shows it signed out.
    settle([&] { return !adapter->state().isSignedIn; });
}

// A sign-out pressed in another window (Settings → Account): the wizard is
// told when the container's sign-out starts and when it ends, shows it under
// way meanwhile, and then the signed-out sign-in screen.
TEST_F(AppServicesOnboardingTest, ASignOutElsewhereShowsInTheWizardUntilItEnds) {
    config->setOnboardingStep(OnboardingStep::welcome);
    auto services = makeSignedIn(onboardingDependencies());
    auto adapter = adapterFor(services);
    WorkerRunner runner(ui);
    RecordingWorkspace workspace;
    OnboardingWizardModel wizard(*config, *adapter, runner, workspace, OnboardingWizardModel::Hooks{});
    wizard.restoreOnAppear();
    int changes = 0;
    wizard.setOnChange([&] { ++changes; });
    ASSERT_TRUE(wizard.welcomeAccount().signedInAs);

    bool ended = false;
    // The sign-out starts in the container, not through the wizard, as a press in another window
    // would.
    services->signOut([&] { ended = true; });
    // The signing-out state is visible at once, before any UI work has been drained.
    EXPECT_TRUE(adapter->state().signingOut);
    EXPECT_GT(changes, 0) << "the container's change reaches the wizard";
    EXPECT_TRUE(wizard.welcomeAccount().signingOut);
    EXPECT_FALSE(wizard.welcomeAccount().signedInAs);
    // The footer's first button stays disabled while the sign-out runs, so no sign-in can start
    // meanwhile.
    EXPECT_FALSE(wizard.footerButtons().front().enabled);

    // Counted again so the end of the sign-out is also shown to reach the wizard.
    const int changesBefore = changes;
    settle([&] { return ended; });
    EXPECT_GT(changes, changesBefore);
    EXPECT_FALSE(adapter->state().signingOut);
    EXPECT_FALSE(wizard.welcomeAccount().signingOut);
    EXPECT_FALSE(wizard.welcomeAccount().signedInAs);
    EXPECT_EQ(wizard.footerButtons().front().label, "Sign in with Google");
    EXPECT_TRUE(wizard.footerButtons().front().enabled);
}

// "Switch account" through the container: from the press until the
// container's sign-out has ended, then the signed-out sign-in screen, with
// no failure said for a check that never ran.
TEST_F(AppServicesOnboardingTest, SwitchAccountEndsOnTheSignedOutSignInScreen) {
    config->setOnboardingStep(OnboardingStep::welcome);
    auto services = makeSignedIn(onboardingDependencies());
    auto adapter = adapterFor(services);
    WorkerRunner runner(ui);
    RecordingWorkspace workspace;
    OnboardingWizardModel wizard(*config, *adapter, runner, workspace, OnboardingWizardModel::Hooks{});
    wizard.restoreOnAppear();
    ASSERT_TRUE(wizard.welcomeAccount().signedInAs);

    wizard.switchAccount();
    EXPECT_TRUE(wizard.welcomeAccount().signingOut);
    EXPECT_FALSE(wizard.footerButtons().front().enabled);
    // A sign-in pressed while the sign-out still runs starts nothing: afterwards the account is
    // signed out and no failure alert shows.
    wizard.trigger(Action::signIn);
    settle([&] { return !wizard.signingOut(); });
    drainQuietly();
    EXPECT_FALSE(services->isSignedIn());
    EXPECT_FALSE(wizard.welcomeAccount().signedInAs);
    EXPECT_EQ(wizard.footerButtons().front().label, "Sign in with Google");
    EXPECT_TRUE(wizard.footerButtons().front().enabled);
    EXPECT_FALSE(wizard.signInFailureShown());
    EXPECT_EQ(services->authErrorMessage(), std::nullopt);
}

// What the person does after "Cancel sign-in" while the cancelled sign-in
// still winds down, as it does when it waited for a logout owed to the auth
// service: the browser answers only after the cancel, and the session service
// ends that new session at the service before the task ends.
struct AfterCancel {
    // Row name, used in the test's name and by PrintTo.
    const char* name;
    // When "Try again" is pressed: never, while the cancelled sign-in still winds down, or once it
    // has ended.
    enum class Press { none, tryAgainMeanwhile, tryAgainAfterwards } press;
    // When the wizard window goes away: never, right after the cancel, or right after the "Try
    // again" press.
    enum class Close { never, rightAfterCancel, afterTryAgain } close;
    // How many sign-in tasks, "[auth] signingIn: true" lines and browser calls the row ends with.
    long signIns;
    // Whether the container and the session service end signed in.
    bool signedIn;
    // The onboarding step the configuration ends on.
    OnboardingStep step;
    // Signed out first while the auth service refused the logout: the
    // sign-in pays that logout, and is cancelled while the service holds it;
    // the service answers it within the cancelled task's grace.
    bool owedLogout = false;
};

// gtest prints the row by its name in failure messages instead of dumping its bytes.
void PrintTo(const AfterCancel& row, std::ostream* os) {
    *os << row.name;
}

class CancelledSignInWindsDown : public AppServicesOnboardingTest, public ::testing::WithParamInterface<AfterCancel> {
protected:
    // Runs the UI thread in short turns until `done` holds: some of what the
    // test waits for happens on a worker that posts nothing afterwards.
    bool pumpUntil(const std::function<bool()>& done) {
        // Returns whether `done` held by the 20 s deadline; each turn runs the UI executor for at
        // most 0.02 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            ui->runUntil(done, 0.02);
        return done();
    }
};

TEST_P(CancelledSignInWindsDown, NothingStartsUnlessThePersonAsks) {
    using Press = AfterCancel::Press;
    using Close = AfterCancel::Close;
    const auto& row = GetParam();
    config->setOnboardingStep(OnboardingStep::welcome);
    // Shared and atomic because onSignIn runs on worker threads; it counts browser sign-ins.
    auto browsers = std::make_shared<std::atomic<int>>(0);
    // Holds the first browser reply until the test lets it go, so the cancel lands while that
    // sign-in is still running.
    std::promise<void> answer;
    // Built from a session minted by the auth fixture and parsed at the test clock's time, so the
    // service can receive a logout for it.
    const AuthSession cancelled =
        SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(auth.mintSession(3600), clock->now()));
    // The first call returns the cancelled session, after waiting for the answer unless a logout
    // is owed (then the owed logout holds the sign-in). Every later call returns a new session at
    // once.
    authClient->onSignIn = [browsers, cancelled, owed = row.owedLogout, answered = answer.get_future().share()] {
        if (++*browsers > 1) return sessionFor("ada@example.com");
        if (!owed) answered.wait();
        return cancelled;
    };
    // An owed logout needs a signed-in container to sign out of first.
    auto services = row.owedLogout ? makeSignedIn(onboardingDependencies()) : makeSettled(onboardingDependencies());
    auto adapter = adapterFor(services);
    // Counts the wizard's sign-in tasks as they start and as they come back.
    struct CountingRunner final : UiTaskRunner {
        explicit CountingRunner(std::shared_ptr<ManualUiExecutor> ui) : runner(ui) {}
        void run(std::function<void()> work, std::function<void()> then) override {
            // Counted when scheduled, before the worker starts.
            ++started;
            runner.run(std::move(work), [this, then = std::move(then)] {
                then();
                // Counted after the continuation ran on the UI thread, so `ended` counts tasks
                // wholly finished.
                ++ended;
            });
        }
        WorkerRunner runner;
        int started = 0;
        int ended = 0;
    } runner(ui);
    RecordingWorkspace workspace;
    OnboardingWizardModel wizard(*config, *adapter, runner, workspace, OnboardingWizardModel::Hooks{});
    // Whatever happens below, the cancelled sign-in ends before anything waiting for it goes.
    struct Answer {
        std::promise<void>& promise;
        bool given = false;
        void operator()() {
            // set_value may be called only once, so `given` makes a second call do nothing.
            if (!std::exchange(given, true)) promise.set_value();
        }
        // Declared after the runner, so it is destroyed first: the worker blocked in onSignIn is
        // released before the runner joins its threads, even when an ASSERT returns early.
        ~Answer() { (*this)(); }
    } answerTheBrowser{answer};
    wizard.restoreOnAppear();
    const auto signInsStarted = [&] {
        const auto texts = logs.texts();
        // Counts exact log lines, so each sign-in the session service starts shows up once.
        return std::count(texts.begin(), texts.end(), "[auth] signingIn: true");
    };
    const auto tryAgain = [&] {
        // The ASSERT returns only from this lambda; the test goes on with the failure recorded.
        ASSERT_TRUE(wizard.signInFailureShown());
        wizard.dismissSignInFailure();
        wizard.signInAndContinue();
    };

    std::size_t logoutsBefore = 0;
    if (row.owedLogout) {
        // A refused logout makes the switch leave the old session marked for removal, which the
        // next sign-in has to settle first.
        auth.script("logout", {standin::AuthReply{503, R"({"message":"unavailable"})"}});
        wizard.switchAccount();
        ASSERT_TRUE(pumpUntil([&] { return !wizard.signingOut(); }));
        drainQuietly();
        ASSERT_TRUE(PendingSecretRemoval::contains(*defaults, AuthService::keychainAccount));
        // The next logout is scripted to succeed; the count taken after this is the baseline for
        // the logouts the sign-in sends.
        auth.script("logout", {standin::AuthReply{204, "", 1.5}});
        logoutsBefore = auth.received("logout").size();
    }
    // What the sign-out above started and logged is not counted below.
    const int tasksBefore = runner.started;
    const long signInsBefore = signInsStarted();

    if (row.owedLogout) {
        // The footer's press, past the double-click guard that follows Switch account.
        wizard.signInAndContinue();
        // The owed logout has reached the service, so the sign-in is now held inside it.
        ASSERT_TRUE(pumpUntil([&] { return auth.received("logout").size() == logoutsBefore + 1; }))
            << "the owed logout never went";
    } else {
        wizard.trigger(Action::signIn);
        // The browser has been called once, and that sign-in now waits for `answer`.
        ASSERT_TRUE(pumpUntil([&] { return browsers->load() == 1; }));
    }
    wizard.cancelSignIn();
    // The cancel shows its alert at once, while the cancelled task is still running.
    EXPECT_TRUE(wizard.signInFailureShown());
    EXPECT_EQ(wizard.signInFailureMessage(), "Sign-in cancelled. Try again.");
    if (row.close == Close::rightAfterCancel) wizard.disappeared();
    if (row.press == Press::tryAgainMeanwhile) tryAgain();
    if (row.close == Close::afterTryAgain) wizard.disappeared();
    drainQuietly();
    EXPECT_FALSE(adapter->state().signingIn);
    // Even with "Try again" pressed meanwhile, no second task starts until the first has come
    // back; the press is kept instead.
    EXPECT_EQ(runner.started - tasksBefore, 1) << "nothing starts beside the sign-in still ending";
    EXPECT_EQ(signInsStarted() - signInsBefore, 1);
    EXPECT_EQ(browsers->load(), 1);
    if (row.press == Press::tryAgainMeanwhile && row.close == Close::never) {
        EXPECT_EQ(wizard.footerButtons().front().label, "Connecting\u2026") << "the kept press is shown";
    }

    // Lets the browser answer, so the cancelled task can end.
    answerTheBrowser();
    ASSERT_TRUE(pumpUntil([&] { return runner.ended - tasksBefore == 1; }));
    // The session the browser brought back is logged out at the service, besides the owed logout
    // when there is one.
    EXPECT_EQ(auth.received("logout").size(), logoutsBefore + (row.owedLogout ? 2u : 1u))
        << "the session the browser brought is ended at the service";
    if (row.press == Press::tryAgainAfterwards) tryAgain();
    if (row.signedIn) {
        // On signed-in rows the kept or later press runs a second sign-in, which moves the step
        // asynchronously.
        ASSERT_TRUE(pumpUntil([&] { return config->onboardingStep() == row.step; }));
    }
    // All the row's tasks must have come back before the final counts are read.
    ASSERT_TRUE(pumpUntil([&] { return runner.ended - tasksBefore == static_cast<int>(row.signIns); }));
    drainQuietly();

    EXPECT_EQ(runner.started - tasksBefore, row.signIns);
    EXPECT_EQ(signInsStarted() - signInsBefore, row.signIns);
    EXPECT_EQ(browsers->load(), row.signIns);
    EXPECT_EQ(services->isSignedIn(), row.signedIn);
    EXPECT_EQ(authService->isSignedIn(), row.signedIn);
    const auto item = keychain->item({DeviceSigner::keychainService, AuthService::keychainAccount,
                                      std::string(KeychainStore::kestrovelSharedAccessGroup)});
    const auto stored = item ? AuthSession::decode(item->data) : std::nullopt;
    EXPECT_FALSE(stored && stored->refreshToken == cancelled.refreshToken) << "the cancelled sign-in was stored";
    // Where a session was signed out of, its item stays marked until its logout is settled.
    if (!row.owedLogout) {
        // The owed-logout rows are skipped because their marked item stays until its logout is
        // settled, which would break this count.
        EXPECT_EQ(keychainItems(AuthService::keychainAccount), row.signedIn ? 1u : 0u);
    }
    EXPECT_EQ(config->onboardingStep(), row.step);
    // Unanswered, the alert is still up while the window is.
    EXPECT_EQ(wizard.signInFailureShown(), row.press == Press::none && row.close == Close::never);
}

// For example, "TryAgainThenWindowClosed" presses "Try again" while the sign-in winds down and
// then closes the window, so the kept press is dropped: one sign-in, signed out, still on welcome.
INSTANTIATE_TEST_SUITE_P(
    AfterTheCancel, CancelledSignInWindsDown,
    ::testing::Values(AfterCancel{"NoPress", AfterCancel::Press::none, AfterCancel::Close::never, 1, false,
                                  OnboardingStep::welcome},
                      AfterCancel{"WindowClosedRightAfterTheCancel", AfterCancel::Press::none,
                                  AfterCancel::Close::rightAfterCancel, 1, false, OnboardingStep::welcome},
                      AfterCancel{"TryAgainWhileItWindsDown", AfterCancel::Press::tryAgainMeanwhile,
                                  AfterCancel::Close::never, 2, true, OnboardingStep::delivery},
                      AfterCancel{"TryAgainThenWindowClosed", AfterCancel::Press::tryAgainMeanwhile,
                                  AfterCancel::Close::afterTryAgain, 1, false, OnboardingStep::welcome},
                      AfterCancel{"TryAgainOnceItHasEnded", AfterCancel::Press::tryAgainAfterwards,
                                  AfterCancel::Close::never, 2, true, OnboardingStep::delivery},
                      AfterCancel{"OwedLogoutNoPress", AfterCancel::Press::none, AfterCancel::Close::never, 1, false,
                                  OnboardingStep::welcome, true},
                      AfterCancel{"OwedLogoutWindowClosedRightAfterTheCancel", AfterCancel::Press::none,
                                  AfterCancel::Close::rightAfterCancel, 1, false, OnboardingStep::welcome, true},
                      AfterCancel{"OwedLogoutTryAgainWhileItWindsDown", AfterCancel::Press::tryAgainMeanwhile,
                                  AfterCancel::Close::never, 2, true, OnboardingStep::delivery, true}),
    [](const ::testing::TestParamInfo<AfterCancel>& info) { return std::string(info.param.name); });

TEST_F(AppServicesOnboardingTest, AContainerThatGoesAwayEndsTheWait) {
    auto services = makeSettled(onboardingDependencies());
    auto adapter = adapterFor(services);
    // The call is posted to a UI thread that never runs it; the container goes.
    auto pending = std::async(std::launch::async, [&] { return adapter->runOnceNow(); });
    auto signIn = std::async(std::launch::async, [&] { return adapter->signInWithGoogle(); });
    // Waits until both posts are queued, so the container goes while both calls wait on it.
    while (ui->pendingCount() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Destroying the container must end both waits: the scan reports "gone" and the sign-in
    // reports failure.
    services.reset();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(signIn.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::optional<std::string>("gone"));
    EXPECT_FALSE(signIn.get());
    EXPECT_FALSE(adapter->state().isSignedIn);
    // The stale posts now run, and with the container gone they change nothing.
    ui->runPending();
    // Calls made once the container is gone fail at once instead of waiting.
    EXPECT_FALSE(offUi([&] { return adapter->requestContactsPermission(); }));
}

TEST_F(AppServicesOnboardingTest, TheProbeAndTheTestMessageDriveTheRecordingOsascript) {
    useOsascriptStandIn();
    auto services = makeSettled(onboardingDependencies());
    auto adapter = adapterFor(services);
    offUi([&] { adapter->requestAutomationGrant(); });
    // The handle has spaces around it; the record shows it went out trimmed.
    offUi([&] { adapter->sendOnboardingTest("  +15550100 ", {}); });
    const std::string record = osascriptRecord();
    EXPECT_NE(record.find(MessagesSender::automationProbeScript), std::string::npos);
    EXPECT_NE(record.find("\"+15550100\""), std::string::npos) << "the handle goes out trimmed";
    EXPECT_NE(record.find(MessagesSender::onboardingTestBody), std::string::npos);
    EXPECT_EQ(config->automationLastKnown(), "granted");

    // A blank handle is refused before any script runs.
    EXPECT_EQ(thrownBy<MessagesSenderError>([&] { adapter->sendOnboardingTest(" ", {}); }).errorKind(),
              MessagesSenderError::Kind::emptyHandle);
    // The script is made to fail with a not-authorized message, which the sender reports as
    // permissionDenied and the configuration records as "denied".
    setEnv("KESTROVEL_OSASCRIPT_EXIT", "1");
    setEnv("KESTROVEL_OSASCRIPT_STDERR", "execution error: Not authorized to send Apple events to Messages. (-1743)");
    EXPECT_EQ(thrownBy<MessagesSenderError>([&] { adapter->requestAutomationGrant(); }).errorKind(),
              MessagesSenderError::Kind::permissionDenied);
    EXPECT_EQ(config->automationLastKnown(), "denied");
}

// Each way the real test send can end, as the wizard shows it.
TEST_F(AppServicesOnboardingTest, TestDeliveryOutcomesThroughTheWizard) {
    useOsascriptStandIn();
    config->setOnboardingStep(OnboardingStep::test);
    auto services = makeSettled(onboardingDependencies());
    auto adapter = adapterFor(services);
    WorkerRunner runner(ui);
    RecordingWorkspace workspace;
    auto wizard =
        std::make_unique<OnboardingWizardModel>(*config, *adapter, runner, workspace, OnboardingWizardModel::Hooks{});
    wizard->restoreOnAppear();

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        Phase phase;
        F failure;
    };
    const std::vector<Case> cases{
        {"delivered", {}, Phase::awaitingReceipt, F::other},
        {"refused",
         {{"KESTROVEL_OSASCRIPT_EXIT", "1"}, {"KESTROVEL_OSASCRIPT_STDERR", "Not authorized (-1743)"}},
         Phase::failed,
         F::permissionDenied},
        {"script error",
         {{"KESTROVEL_OSASCRIPT_EXIT", "1"}, {"KESTROVEL_OSASCRIPT_STDERR", "Messages got an error"}},
         Phase::failed,
         F::scriptFailed},
        // The test time-out (three seconds here, room for a slow start) ends a hang; the kind stays.
        {"hangs", {{"KESTROVEL_OSASCRIPT_SLEEP", "30"}}, Phase::unknown, F::scriptFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every variable is cleared first, so one case's settings never carry into the next.
        for (const char* name : {"KESTROVEL_OSASCRIPT_EXIT", "KESTROVEL_OSASCRIPT_STDERR", "KESTROVEL_OSASCRIPT_SLEEP"})
            setEnv(name, "");
        for (const auto& [name, value] : c.env)
            setEnv(name, value);
        // Each case starts from a fresh verification, so the previous outcome cannot decide this
        // one.
        wizard->restartVerification();
        wizard->trigger(Action::sendTest);
        // The phase turns to sending at once, before any UI work has been drained.
        EXPECT_EQ(wizard->delivery().phase, Phase::sending);
        settle([&] { return wizard->delivery().phase != Phase::sending; });
        EXPECT_EQ(wizard->delivery().phase, c.phase);
        // A delivered send carries no failure, so the kind is checked only for the other outcomes.
        if (c.phase != Phase::awaitingReceipt) {
            EXPECT_EQ(wizard->failure(), c.failure);
        }
        // Whatever the outcome, the destination stays pending and delivery stays unverified until
        // the person confirms receipt.
        EXPECT_EQ(config->pendingTestDestination(), std::optional<std::string>("+15550100"));
        EXPECT_TRUE(config->iMessageDeliveryUnverified());
    }

    // The window closes while Messages hangs: the script is stopped, a new
    // send waits until it has, and the reopened window asks the user to look.
    setEnv("KESTROVEL_OSASCRIPT_SLEEP", "30");
    wizard->restartVerification();
    // The record grows when the script starts, so its size now is the baseline for that start.
    const auto recordedBefore = osascriptRecord().size();
    wizard->sendTest();
    // Closed once Messages is running the script.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until the script has started, for up to 60 s.
    while (osascriptRecord().size() == recordedBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    wizard->disappeared();
    // Closing drops the send to idle and disables a new send until the stopped script has ended.
    EXPECT_EQ(wizard->delivery().phase, Phase::idle);
    EXPECT_TRUE(wizard->cancelling());
    EXPECT_FALSE(wizard->sendTestEnabled());
    settle([&] { return !wizard->cancelling(); });
    wizard->restoreOnAppear();
    // Reopened after the hang, the wizard cannot know the outcome, so it asks the person to check
    // for the message.
    EXPECT_EQ(wizard->delivery().phase, Phase::unknown);
    EXPECT_EQ(wizard->testTitle(), "Check for your test.");

    // A send that ends after the wizard is gone touches nothing.
    setEnv("KESTROVEL_OSASCRIPT_SLEEP", "0.2");
    // A 0.2 s script, so the wizard is destroyed while the send is still running.
    wizard->restartVerification();
    wizard->sendTest();
    wizard.reset();
    // The send's continuation runs here after the model is gone and must touch nothing; the runner
    // outlives the wizard, so its threads are joined at the end.
    drainQuietly();
}

TEST_F(AppServicesOnboardingTest, FeedbackGoesOutWithTheSessionsTokenAndKeepsWhatWasNotSent) {
    authClient->onSignIn = [] { return sessionFor("ada@example.com"); };
    auto services = makeSettled(onboardingDependencies());
    // The sender is bound to the container, so it reads the container's current session at each
    // send.
    const auto send = AppServicesOnboarding::feedbackSender(*services);
    const FeedbackClient::Request report{"It missed my boss", "[info] line", "", "1.0+1", "debug"};

    // Signed out: no token, nothing sent.
    EXPECT_EQ(thrownBy<FeedbackClientError>([&] { send(report); }),
              FeedbackClientError::notConfigured("accessToken is missing"));
    EXPECT_TRUE(server.received("/feedback").empty());

    auto adapter = adapterFor(services);
    ASSERT_TRUE(offUi([&] { return adapter->signInWithGoogle(); }));
    server.acceptToken("access");
    // After sign-in the report goes out with the session's access token as a bearer token.
    EXPECT_TRUE(offUi([&] { return send(report); }).accepted);
    auto got = server.received("/feedback");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer access");
    EXPECT_FALSE(got[0].header("X-Device-Id")) << "written reports go unsigned";

    // The service's answers as the pane shows them: the text typed stays.
    struct Case {
        standin::ScriptedReply reply;
        std::string shown;
    };
    const std::vector<Case> cases{
        {{401, "{}"}, "Couldn't send: signed-out \u2014 sign in again and retry"},
        {{413, "payload too large"}, "Couldn't send: server error 413"},
        {{500, "{}"}, "Couldn't send: server error 500"},
        {{200, R"({"accepted":false,"id":"f-9"})"},
         std::string("Couldn't send: ") + FeedbackPaneModel::notAcceptedText},
        {{200, "{}", 0, true}, "Couldn't send: network: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        server.script("POST", "/feedback", {c.reply});
        FeedbackPaneModel pane("1.0+1", "debug");
        pane.setMessage("  It missed my boss  ");
        // The submission carries the request and a ticket; submitFinished uses the ticket to match
        // the result to this submission.
        auto submission = pane.beginSubmit();
        ASSERT_TRUE(submission);
        EXPECT_FALSE(pane.beginSubmit()) << "a second press while sending sends nothing";
        std::exception_ptr error;
        std::optional<FeedbackClient::Response> response;
        // The error is kept as an exception_ptr, so submitFinished gets either a response or an
        // error as the pane would after a real send.
        offUi([&] {
            try {
                response = send(submission->request);
            } catch (...) {
                error = std::current_exception();
            }
        });
        pane.submitFinished(submission->ticket, response, error);
        EXPECT_EQ(pane.status(), FeedbackPaneModel::Status::failure);
        // A prefix check, since the status text may add detail after the shown words.
        EXPECT_EQ(pane.statusText().rfind(c.shown, 0), 0u) << pane.statusText();
        // The typed text is kept exactly, spaces included, so a retry sends the same report.
        EXPECT_EQ(pane.message(), "  It missed my boss  ");
        EXPECT_TRUE(pane.showsRetry());
    }
    // One accepted report at the start plus one request per case: each failure came from the
    // service, not from a send that never went.
    EXPECT_EQ(server.received("/feedback").size(), 1u + cases.size());
}

// Feedback from a person whose held session ran out while the keyring
// locked: one unlock prompt; declined, the pane says that the keyring is
// locked, sends nothing and keeps the text.
TEST_F(AppServicesOnboardingTest, FeedbackOverALockedKeyringAsksOnceThenSaysSo) {
    // The auth fixture reads the test clock, so advancing that clock expires the sessions it
    // issued.
    auth.setClock([c = clock] { return c->now(); });
    allowUnlockPrompts();
    storeSignedInSession();
    auto services = makeSettled(onboardingDependencies());
    bool started = false;
    // The container starts from the stored session; the test waits until it is running and signed
    // in.
    services->startAsync([&] { started = true; });
    settle([&] { return started && services->isSignedIn(); });
    keychain->lock();
    // The keyring is locked and an hour passes, so the held session has run out and sending needs
    // the keyring again.
    clock->advance(3600);
    const auto send = AppServicesOnboarding::feedbackSender(*services);

    FeedbackPaneModel pane("1.0+1", "debug");
    pane.setMessage("It missed my boss");
    auto submission = pane.beginSubmit();
    ASSERT_TRUE(submission);
    std::exception_ptr error;
    offUi([&] {
        try {
            send(submission->request);
        } catch (...) {
            error = std::current_exception();
        }
    });
    // No response, only the error, as after a send that never reached the service.
    pane.submitFinished(submission->ticket, std::nullopt, error);
    // Exactly one unlock prompt for the whole send.
    EXPECT_EQ(keychain->prompts(), 1);
    EXPECT_EQ(pane.statusText(), std::string("Couldn't send: ") + KeyringLockedError::message);
    EXPECT_EQ(pane.message(), "It missed my boss");
    EXPECT_TRUE(server.received("/feedback").empty());
}

// The whole first run over the container and its stand-ins: browser sign-in
// through the session service, server access from the heartbeat stand-in,
// the Automation probe and the test message through the recording
// osascript, a manual check through the real store, and completion.
TEST_F(AppServicesOnboardingTest, FirstRunOverTheContainerEndsWithOnboardingComplete) {
    useOsascriptStandIn();
    // Resets the configuration to a first run: not complete, on welcome, no consent and no handle.
    config->setOnboardingComplete(false);
    config->setOnboardingStep(OnboardingStep::welcome);
    config->setImessageDeliveryConsentAccepted(false);
    config->setUserIMessageHandle("");
    authClient->onSignIn = [] { return sessionFor("ada@example.com"); };
    auto services = makeSettled(onboardingDependencies());
    auto adapter = adapterFor(services);
    WorkerRunner runner(ui);
    RecordingWorkspace workspace;
    int closes = 0;
    OnboardingWizardModel::Hooks hooks;
    hooks.closeWindow = [&] { ++closes; };
    OnboardingWizardModel wizard(*config, *adapter, runner, workspace, hooks);
    wizard.restoreOnAppear();
    // Labels of the footer buttons, with " (off)" marking a disabled one, so one comparison checks
    // both text and state.
    auto footer = [&] {
        std::vector<std::string> out;
        for (const auto& b : wizard.footerButtons())
            out.push_back(b.label + (b.enabled ? "" : " (off)"));
        return out;
    };

    ASSERT_EQ(footer(), std::vector<std::string>{"Sign in with Google"});
    wizard.trigger(Action::signIn);
    // Sign-in moves the wizard to the delivery step, and server access has been fetched on the
    // way.
    settle([&] { return config->onboardingStep() == OnboardingStep::delivery; });
    EXPECT_EQ(services->signedInEmail(), std::optional<std::string>("ada@example.com"));
    EXPECT_FALSE(server.received("/config").empty());

    // The draft has spaces around it; the saved handle is checked trimmed at the end.
    wizard.setDestinationDraft(" ada@example.com ");
    wizard.setAccepted(true);
    wizard.trigger(Action::acceptConsent);
    // Accepting the consent moves to permissions at once, without waiting on any task.
    ASSERT_EQ(config->onboardingStep(), OnboardingStep::permissions);

    wizard.trigger(Action::checkPermissions);
    // The permission check runs on a worker and must have finished, not only started.
    settle([&] { return wizard.checked() && !wizard.checking(); });
    EXPECT_EQ(wizard.automation(), "granted");
    ASSERT_EQ(footer(), (std::vector<std::string>{"Check again", "Continue"}));
    wizard.trigger(Action::continueToTest);

    ASSERT_EQ(footer(), std::vector<std::string>{"Send test message"});
    wizard.trigger(Action::sendTest);
    settle([&] { return wizard.delivery().phase == Phase::awaitingReceipt; });
    // Receipt is confirmed only after the test message reached the awaiting-receipt phase.
    wizard.trigger(Action::confirmReceipt);
    ASSERT_EQ(config->onboardingStep(), OnboardingStep::ready);

    ASSERT_TRUE(wizard.checkNowEnabled());
    // The ready step's check runs a manual scan through the real store.
    wizard.runReadyCheck();
    settle([&] { return wizard.lastCheckLine().has_value(); });
    EXPECT_EQ(wizard.lastCheckLine(), std::optional<std::string>("Last check: Manual scan"));
    ASSERT_EQ(footer(), std::vector<std::string>{"Finish"});
    wizard.trigger(Action::finish);

    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(services->verifyingDeliveryOnly());
    // A new AppConfig over the same defaults shows the values were saved, not only held in memory.
    AppConfig reread(defaults);
    EXPECT_TRUE(reread.onboardingComplete());
    EXPECT_EQ(reread.onboardingStep(), OnboardingStep::done);
    EXPECT_EQ(reread.userIMessageHandle(), "ada@example.com");
    EXPECT_TRUE(reread.imessageDeliveryConsentAccepted());
    EXPECT_EQ(reread.legalAcceptedVersion(), "2026-09-19");
    EXPECT_FALSE(reread.iMessageDeliveryUnverified());
    EXPECT_FALSE(reread.pendingTestDestination());
    EXPECT_EQ(reread.automationLastKnown(), "granted");
    const std::string record = osascriptRecord();
    EXPECT_NE(record.find(MessagesSender::automationProbeScript), std::string::npos);
    EXPECT_NE(record.find("\"ada@example.com\""), std::string::npos);
    EXPECT_NE(record.find(MessagesSender::onboardingTestBody), std::string::npos);
    // The ready step's manual check is the only run stored.
    EXPECT_EQ(store->recentRuns(50).size(), 1u);
}

} // namespace
} // namespace kestrovel::test

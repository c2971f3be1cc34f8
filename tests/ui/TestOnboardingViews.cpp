/*
 * Tests the onboarding widgets on Qt's offscreen platform: the wizard's walk through its steps,
 * its sign-in failure, sign-out and relaunch alerts, the troubleshooting view, the feedback pane,
 * the optional-context sheet and the wordmark. Each test first calls app() for the one shared
 * QApplication, then builds a model over stub services, a task runner and a recording workspace,
 * and drives the view through button clicks and synthesized key events. ImmediateRunner finishes
 * work inside the click that started it. HeldRunner queues the work, so a test can inspect the
 * in-between state and then release it with runAll. Alerts are found as visible QMessageBox
 * children of the view, matched by window title.
 */
#include "onboarding/views/FeedbackPane.h"
#include "onboarding/views/IMessageTroubleshootingView.h"
#include "onboarding/views/OnboardingWizardView.h"
#include "onboarding/views/OptionalContextSheet.h"

#include "app/PopoverState.h"
#include "foundation/AppConfig.h"
#include "onboarding/SystemSettings.h"
#include "support/FakeUserDefaults.h"
#include "uikit/SignOut.h"
#include "uikit/views/Wordmark.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

// Fontconfig keeps its pattern cache for the life of the process; that is
// not ours to free.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this hook once at start-up, one suppression per newline-terminated line;
    // a "leak:" entry drops any leak whose allocation stack passes through a module of that name.
    return "leak:libfontconfig.so\n";
}

using namespace kestrovel;

namespace {

// Builds the application on the first call and returns the same one on every later call, so each
// test can call it regardless of order. argc and argv are static because QApplication keeps
// referring to them for its whole life.
QApplication& app() {
    static int argc = 1;
    static char name[] = "ui-tests";
    static char* argv[] = {name, nullptr};
    // The test's properties do not reliably reach the environment; never a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: Qt's own exit-time clean-up must not outlive it.
    static auto* instance = new QApplication(argc, argv);
    return *instance;
}

// Runs the work and then its continuation on the calling thread before returning, so whatever a
// click starts has finished by the time the click returns.
class ImmediateRunner final : public UiTaskRunner {
public:
    void run(std::function<void()> work, std::function<void()> then) override {
        work();
        then();
    }
};

// Tests change `current` directly and then call the model's servicesChanged() to publish it;
// state() hands back a copy each time. Every permission request grants except the calendar, which
// follows `calendar` and is false by default.
class StubServices final : public OnboardingServices {
public:
    OnboardingServiceState current;
    bool calendar = false;
    bool signInSucceeds = true;
    int signIns = 0;
    OnboardingServiceState state() const override { return current; }
    bool signInWithGoogle() override {
        ++signIns;
        // The assignment's value is the result, so the reported outcome and the published
        // isSignedIn always agree; signIns counts every attempt, successful or not.
        return current.isSignedIn = signInSucceeds;
    }
    bool refreshServerAccess() override { return true; }
    void signOut() override {
        current.isSignedIn = false;
        current.signedInEmail.reset();
    }
    void cancelSignIn() override {}
    std::optional<std::string> runOnceNow() override { return std::nullopt; }
    void setVerifyingDeliveryOnly(bool v) override { current.verifyingDeliveryOnly = v; }
    void openSettingsPane(const std::string&) override {}
    // A single connected source, which lets "Check access" on the permissions step pass.
    std::vector<SourceReadability> refreshSources() override { return {SourceReadability::connected}; }
    void requestAutomationGrant() override {}
    void sendOnboardingTest(const std::string&, std::stop_token) override {}
    bool requestCalendarPermission() override { return calendar; }
    bool requestContactsPermission() override { return true; }
};

// Holds work until the test lets it run.
class HeldRunner final : public UiTaskRunner {
public:
    // Nothing runs here: each work and continuation pair waits in FIFO order until runAll, and
    // pending() reports how many are queued.
    void run(std::function<void()> work, std::function<void()> then) override {
        m_tasks.emplace_back(std::move(work), std::move(then));
    }
    std::size_t pending() const { return m_tasks.size(); }
    // The loop re-checks for emptiness on every pass, so tasks queued by a work or continuation
    // while draining also run before runAll returns.
    void runAll() {
        while (!m_tasks.empty()) {
            // Moved out before the erase, because erasing destroys the element; running it after
            // removal also keeps the queue consistent if the task queues more work.
            auto [work, then] = std::move(m_tasks.front());
            m_tasks.erase(m_tasks.begin());
            work();
            then();
        }
    }

private:
    std::vector<std::pair<std::function<void()>, std::function<void()>>> m_tasks;
};

// Typing as the user does: key events, so the editors' user-edit signals fire.
void keyClicks(QWidget* w, const QString& text) {
    // Each character goes through sendEvent, which delivers synchronously, so the widget has
    // handled one key before the next. The key code is 0, leaving the event's text as the only
    // content.
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
    }
}

void click(QPushButton* b) {
    // ASSERT_TRUE in a void helper returns from the helper on a null button, before it is
    // dereferenced.
    ASSERT_TRUE(b);
    b->click();
}

QString qs(std::string_view text) {
    // Converted with an explicit length, since a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Matches whole label texts only. isVisibleTo(&root) asks whether the label would show when root
// is shown, so it also works before root itself is on screen.
bool showsText(QWidget& root, const QString& text) {
    for (auto* l : root.findChildren<QLabel*>())
        if (l->isVisibleTo(&root) && l->text() == text) return true;
    return false;
}

} // namespace

// With sign-in succeeding and every task run at once, one press moves welcome to delivery; the
// delivery, permissions and test steps follow, each checked through the step stored in the config.
TEST(OnboardingViews, WizardWalksFromWelcomeToTheTestStep) {
    app();
    auto defaults = std::make_shared<test::FakeUserDefaults>();
    AppConfig config(defaults);
    StubServices services;
    ImmediateRunner runner;
    RecordingWorkspace workspace;
    OnboardingWizardModel model(config, services, runner, workspace, {});
    OnboardingWizardView view(model, workspace, {{"Privacy", "https://example.com/privacy"}});
    view.show();
    QApplication::processEvents();

    ASSERT_TRUE(view.button("Sign in with Google"));
    click(view.button("Sign in with Google"));
    QApplication::processEvents();
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::delivery);

    // "me@exa" is incomplete, so the validation message shows. The field is looked up again before
    // more typing because the screen rebuilds its widgets as the draft changes.
    auto* field = view.findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    keyClicks(field, "me@exa");
    QApplication::processEvents();
    EXPECT_TRUE(showsText(view, "Enter a complete email or a phone number with country code."));
    field = view.findChild<QLineEdit*>();
    keyClicks(field, "mple.com");
    QApplication::processEvents();
    EXPECT_EQ(model.destinationDraft(), "me@example.com") << "typing survives the screen's rebuilds";
    // A complete address alone leaves Continue disabled; ticking the checkbox is what enables it.
    EXPECT_FALSE(view.button("Continue")->isEnabled());
    view.findChild<QCheckBox*>()->setChecked(true);
    QApplication::processEvents();
    click(view.button("Continue"));
    QApplication::processEvents();
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::permissions);

    click(view.button("Open Full Disk Access"));
    EXPECT_EQ(workspace.opened().back(), "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
    // The stub's refreshSources reports its only source as connected, so the check passes and
    // Continue moves on to the test step.
    click(view.button("Check access"));
    QApplication::processEvents();
    click(view.button("Continue"));
    QApplication::processEvents();
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::test);
    // The test step names the destination typed on the delivery step.
    EXPECT_TRUE(showsText(view, "Send a test to me@example.com"));
}

// From the press of "Switch account" until the sign-out ends, the welcome
// screen shows it under way in the popover's words, without the account
// being ended or a way to continue as it; then the signed-out screen.
TEST(OnboardingViews, TheWelcomeScreenShowsASignOutUnderWay) {
    // The held runner keeps the sign-out queued, so the screen can be inspected while it is under
    // way, and runAll then lets it finish.
    app();
    auto defaults = std::make_shared<test::FakeUserDefaults>();
    AppConfig config(defaults);
    StubServices services;
    services.current.isSignedIn = true;
    services.current.signedInEmail = "me@example.com";
    HeldRunner runner;
    RecordingWorkspace workspace;
    OnboardingWizardModel model(config, services, runner, workspace, {});
    OnboardingWizardView view(model, workspace, {});
    view.show();
    QApplication::processEvents();
    ASSERT_TRUE(showsText(view, "Signed in as me@example.com"));
    ASSERT_TRUE(view.button("Continue as me@example.com"));

    click(view.button("Switch account"));
    QApplication::processEvents();
    // The headline and detail come from PopoverStates, so the wizard shows the same words the
    // popover uses for the signing-out state.
    EXPECT_TRUE(showsText(view, qs(PopoverStates::headline(PopoverState::signingOut))));
    EXPECT_TRUE(showsText(view, qs(PopoverStates::detail(PopoverState::signingOut))));
    EXPECT_FALSE(showsText(view, "Signed in as me@example.com"));
    EXPECT_FALSE(view.button("Switch account"));
    EXPECT_FALSE(view.button("Continue as me@example.com"));
    ASSERT_TRUE(view.button("Sign in with Google"));
    // During the sign-out the sign-in button is present but disabled; it is enabled only after the
    // queued work has run.
    EXPECT_FALSE(view.button("Sign in with Google")->isEnabled());

    runner.runAll();
    QApplication::processEvents();
    EXPECT_FALSE(showsText(view, qs(PopoverStates::headline(PopoverState::signingOut))));
    EXPECT_FALSE(view.button("Switch account"));
    ASSERT_TRUE(view.button("Sign in with Google"));
    EXPECT_TRUE(view.button("Sign in with Google")->isEnabled());
}

// Returns the first visible message box child of the view whose title matches exactly, or nullptr;
// hidden boxes left over from earlier alerts are skipped.
QMessageBox* openAlert(QWidget& view, const QString& title) {
    for (auto* box : view.findChildren<QMessageBox*>())
        if (box->isVisible() && box->windowTitle() == title) return box;
    return nullptr;
}

// Matches the button's text exactly; callers click the result without a null check.
QAbstractButton* alertButton(QMessageBox* box, const QString& text) {
    for (auto* b : box->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

// Every sign-in in this stub fails and sets an error message, and the first source reads as
// permission denied, which is what makes the permissions step show "Denied" and offer the
// relaunch.
TEST(OnboardingViews, SignInFailureAndRelaunchAlerts) {
    app();
    auto defaults = std::make_shared<test::FakeUserDefaults>();
    AppConfig config(defaults);
    class Refusing final : public OnboardingServices {
    public:
        OnboardingServiceState current;
        int signIns = 0;
        OnboardingServiceState state() const override { return current; }
        bool signInWithGoogle() override {
            ++signIns;
            current.authErrorMessage = "Sign-in cancelled. Try again.";
            return false;
        }
        bool refreshServerAccess() override { return true; }
        void signOut() override {}
        void cancelSignIn() override {}
        std::optional<std::string> runOnceNow() override { return std::nullopt; }
        void setVerifyingDeliveryOnly(bool) override {}
        void openSettingsPane(const std::string&) override {}
        std::vector<SourceReadability> refreshSources() override {
            return {SourceReadability::permissionDenied, SourceReadability::notConfigured,
                    SourceReadability::notConfigured};
        }
        void requestAutomationGrant() override {}
        void sendOnboardingTest(const std::string&, std::stop_token) override {}
        bool requestCalendarPermission() override { return false; }
        bool requestContactsPermission() override { return false; }
    } services;
    ImmediateRunner runner;
    RecordingWorkspace workspace;
    OnboardingWizardModel::Hooks hooks;
    // The opener starts, and fails after the call has returned.
    std::function<void()> failLater;
    // The hook keeps the failure callback instead of calling it, so the failure can be fired after
    // the click has returned, as a real relaunch that fails later would.
    hooks.relaunch = [&failLater](std::function<void()> failed) { failLater = std::move(failed); };
    OnboardingWizardModel model(config, services, runner, workspace, hooks);
    OnboardingWizardView view(model, workspace, {});
    view.show();
    QApplication::processEvents();

    click(view.button("Sign in with Google"));
    QApplication::processEvents();
    auto* alert = openAlert(view, QString::fromUtf8("We couldn\u2019t finish signing in."));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Sign-in cancelled. Try again.");
    EXPECT_TRUE(showsText(view, "Sign-in cancelled. Try again.")) << "the welcome screen shows it in red too";
    // "Try again" starts a second sign-in at once through the immediate runner; it fails too, so
    // signIns reaches 2 and the step stays at welcome.
    alertButton(alert, "Try again")->click();
    QApplication::processEvents();
    EXPECT_EQ(services.signIns, 2);
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::welcome);

    // With the error cleared and republished, an alert the second failure may have reopened is
    // dismissed with Cancel before moving to the permissions step.
    services.current.authErrorMessage.reset();
    model.servicesChanged();
    if (auto* again = openAlert(view, QString::fromUtf8("We couldn\u2019t finish signing in.")))
        alertButton(again, "Cancel")->click();
    QApplication::processEvents();
    model.goTo(OnboardingStep::permissions);
    QApplication::processEvents();
    // The relaunch button appears only once "Check access" has run.
    EXPECT_FALSE(view.button(QString::fromUtf8("I changed access \u2014 relaunch\u2026"))) << "only after a check";
    click(view.button("Check access"));
    QApplication::processEvents();
    EXPECT_TRUE(showsText(view, "Denied"));
    click(view.button(QString::fromUtf8("I changed access \u2014 relaunch\u2026")));
    QApplication::processEvents();
    auto* relaunch = openAlert(view, "Apply your new permission.");
    ASSERT_TRUE(relaunch);
    EXPECT_EQ(relaunch->text(),
              "If you enabled Full Disk Access, relaunch to apply it. Setup will return to this step.");
    // The relaunch alert offers exactly three buttons.
    ASSERT_EQ(relaunch->buttons().size(), 3);
    EXPECT_TRUE(showsText(view, "Needs relaunch"));
    alertButton(relaunch, "Relaunch Kestrovel")->click();
    QApplication::processEvents();
    const QString failure = QString::fromUtf8("Couldn\u2019t relaunch. Quit and open Kestrovel again.");
    // Pressing "Relaunch" only hands the callback to the hook; the failure words appear only after
    // the callback is called.
    EXPECT_FALSE(showsText(view, failure));
    ASSERT_TRUE(failLater);
    failLater();
    QApplication::processEvents();
    EXPECT_TRUE(showsText(view, failure));
    // After the failure, needsRelaunch is back to false and setup stays on the permissions step.
    EXPECT_FALSE(model.needsRelaunch());
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::permissions);
}

// A double click on "Cancel sign-in": the first press opens the failure
// alert, and the second lands on its "Try again", which starts nothing.
TEST(OnboardingViews, ADoubleClickOnCancelSignInStartsNothing) {
    app();
    auto defaults = std::make_shared<test::FakeUserDefaults>();
    AppConfig config(defaults);
    StubServices services;
    HeldRunner runner;
    RecordingWorkspace workspace;
    const auto pressedAt = std::chrono::steady_clock::now();
    // The clock always returns the same instant, so every press counts as falling within the
    // double-click interval of the one before.
    OnboardingWizardModel model(config, services, runner, workspace, {},
                                SignOut::DoubleClickTiming{[pressedAt] { return pressedAt; }});
    OnboardingWizardView view(model, workspace, {});
    view.show();
    QApplication::processEvents();
    // The sign-in press is only queued (one pending task); publishing signingIn is what brings up
    // "Cancel sign-in".
    click(view.button("Sign in with Google"));
    services.current.signingIn = true;
    model.servicesChanged();
    QApplication::processEvents();
    ASSERT_EQ(runner.pending(), 1u);

    // What the container publishes as the cancel reaches it.
    services.current.signingIn = false;
    services.current.authErrorMessage = "Sign-in cancelled. Try again.";
    click(view.button("Cancel sign-in"));
    QApplication::processEvents();
    auto* alert = openAlert(view, QString::fromUtf8("We couldn\u2019t finish signing in."));
    ASSERT_TRUE(alert);
    // This press comes in the frozen double-click interval, so it must neither start a sign-in nor
    // bring the alert back.
    alertButton(alert, "Try again")->click();
    QApplication::processEvents();
    EXPECT_FALSE(openAlert(view, QString::fromUtf8("We couldn\u2019t finish signing in.")));

    // The cancelled sign-in ends; a kept press would start another now.
    services.signInSucceeds = false;
    runner.runAll();
    QApplication::processEvents();
    EXPECT_EQ(services.signIns, 1) << "the second half of the double click started a sign-in";
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::welcome);
    view.close();
    QApplication::processEvents();
}

// The wizard's window closed while one of its alerts is up: the alert goes
// with it, unanswered, so nothing it offered can still be pressed for the
// closed content; shown again, the wizard presents its next alert.
TEST(OnboardingViews, AnAlertGoesWithTheWindowThatClosed) {
    app();
    // Each case names an alert by its title and says how to bring it up on a given model and its
    // services.
    struct Case {
        const char* title;
        std::function<void(OnboardingWizardModel&, StubServices&)> raise;
    };
    const Case cases[] = {
        {"We couldn\u2019t finish signing in.",
         [](OnboardingWizardModel& model, StubServices& services) {
             services.current.authErrorMessage = "Sign-in cancelled. Try again.";
             model.servicesChanged();
         }},
        {"Apply your new permission.",
         [](OnboardingWizardModel& model, StubServices&) {
             model.goTo(OnboardingStep::permissions);
             model.noteAccessChanged();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto defaults = std::make_shared<test::FakeUserDefaults>();
        AppConfig config(defaults);
        StubServices services;
        HeldRunner runner;
        RecordingWorkspace workspace;
        int relaunches = 0;
        OnboardingWizardModel::Hooks hooks;
        // Counts relaunches, which must stay at zero: closing the window or pressing Cancel must
        // not trigger one.
        hooks.relaunch = [&relaunches](std::function<void()>) { ++relaunches; };
        OnboardingWizardModel model(config, services, runner, workspace, hooks);
        OnboardingWizardView view(model, workspace, {});
        view.show();
        QApplication::processEvents();
        const QString title = QString::fromUtf8(c.title);

        c.raise(model, services);
        QApplication::processEvents();
        // A QPointer becomes null if the box is deleted, so the later comparison stays valid after
        // the window's close.
        const QPointer<QMessageBox> first = openAlert(view, title);
        ASSERT_TRUE(first);
        view.close();
        QApplication::processEvents();
        // processEvents alone does not run deleteLater deletions posted outside an event loop;
        // this flushes them, so an alert deleted on close is gone before the checks.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(openAlert(view, title)) << "the alert outlived its window";
        for (auto* box : view.findChildren<QMessageBox*>())
            EXPECT_FALSE(box->isVisible());
        // Closing also resets the model's own flags, so it no longer considers the alert shown or
        // a relaunch pending.
        EXPECT_FALSE(model.signInFailureShown());
        EXPECT_FALSE(model.needsRelaunch());

        view.show();
        QApplication::processEvents();
        // The previous error is cleared and the step set back to welcome, so raising the same case
        // again starts from a fresh state.
        services.current.authErrorMessage.reset();
        model.servicesChanged();
        config.setOnboardingStep(OnboardingStep::welcome);
        c.raise(model, services);
        QApplication::processEvents();
        auto* again = openAlert(view, title);
        ASSERT_TRUE(again);
        EXPECT_NE(again, first.data()) << "the next alert is presented";
        // Cancel, then every queued task is run: neither a sign-in nor a relaunch may result.
        alertButton(again, "Cancel")->click();
        QApplication::processEvents();
        runner.runAll();
        EXPECT_EQ(services.current.isSignedIn, false) << "no sign-in was started";
        EXPECT_EQ(relaunches, 0);
        view.close();
        QApplication::processEvents();
    }
}

// With retrying set, the retry button reads "Sending…" and both retry and skip are disabled, while
// "Edit" and "Open Messages" still work: each is clicked once, giving one edit callback and one
// opened URL.
TEST(OnboardingViews, TroubleshootingRetryingDisablesBothButtons) {
    app();
    RecordingWorkspace workspace;
    int edits = 0;
    IMessageTroubleshootingView::Config cfg;
    cfg.failure = IMessageTroubleshooting::Failure::permissionDenied;
    cfg.retrying = true;
    cfg.destination = "";
    cfg.onEdit = [&] { ++edits; };
    cfg.retryLabel = "Send another test";
    cfg.skipLabel = "Finish unverified";
    IMessageTroubleshootingView view(cfg, workspace);
    EXPECT_EQ(view.retryButton()->text(), QString::fromUtf8("Sending\u2026"));
    EXPECT_FALSE(view.retryButton()->isEnabled());
    EXPECT_FALSE(view.skipButton()->isEnabled());
    EXPECT_EQ(view.skipButton()->text(), "Finish unverified");
    EXPECT_TRUE(showsText(view, IMessageTroubleshooting::permissionNote));
    for (auto* b : view.findChildren<QPushButton*>()) {
        if (b->text() == "Edit") click(b);
        if (b->text() == "Open Messages") click(b);
    }
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(workspace.opened(), std::vector<std::string>{"messages://"});
}

// The fake send throws a server error 500 for the message "fail" and accepts anything else; the
// immediate runner makes each outcome visible as soon as the click returns.
TEST(OnboardingViews, FeedbackPaneSendsAndKeepsTheTextOnFailure) {
    app();
    ImmediateRunner runner;
    int sends = 0;
    FeedbackPane::Services s;
    s.appVersion = "1.0+1";
    s.buildMode = "debug";
    s.readExcerpt = [] { return std::string("log line"); };
    s.send = [&](const FeedbackClient::Request& r) -> FeedbackClient::Response {
        ++sends;
        if (r.message == "fail") throw FeedbackClientError::serverError(500);
        return {true, "f-1"};
    };
    FeedbackPane pane(s, runner);
    pane.show();
    QApplication::processEvents();
    EXPECT_EQ(pane.excerptEditor()->toPlainText(), "log line");
    // Send stays disabled while the message is empty.
    EXPECT_FALSE(pane.sendButton()->isEnabled());

    keyClicks(pane.messageEditor(), "fail");
    // Four typed characters give "4 / 5000".
    EXPECT_EQ(pane.counterLabel()->text(), "4 / 5000");
    click(pane.sendButton());
    EXPECT_EQ(pane.statusLabel()->text(), "Couldn't send: server error 500");
    EXPECT_TRUE(pane.retryButton()->isVisibleTo(&pane));
    EXPECT_EQ(pane.messageEditor()->toPlainText(), "fail");

    pane.messageEditor()->setPlainText("works");
    click(pane.sendButton());
    EXPECT_EQ(sends, 2);
    EXPECT_EQ(pane.statusLabel()->text(), QString::fromUtf8("Sent \u2014 thanks."));
    EXPECT_EQ(pane.messageEditor()->toPlainText(), "");

    // A 6000-character text is cut down to the 5000-character limit.
    pane.messageEditor()->setPlainText(QString(6000, 'a'));
    EXPECT_EQ(pane.messageEditor()->toPlainText().size(), 5000);
}

// The stub refuses the calendar and grants contacts: the calendar button keeps its "Allow
// Calendar" label, contacts shows "Allowed", and the not-granted note appears.
TEST(OnboardingViews, OptionalContextSheetShowsEachAnswer) {
    app();
    StubServices services;
    ImmediateRunner runner;
    int dismissed = 0;
    OptionalContextSheet sheet(services, runner, [&] { ++dismissed; });
    EXPECT_EQ(sheet.calendarButton()->text(), "Allow Calendar");
    click(sheet.calendarButton());
    click(sheet.contactsButton());
    EXPECT_EQ(sheet.calendarButton()->text(), "Allow Calendar");
    EXPECT_EQ(sheet.contactsButton()->text(), "Allowed");
    EXPECT_TRUE(showsText(sheet, OptionalContextSheetModel::notGrantedNote));
}

TEST(OnboardingViews, WordmarkDrawsTwoRunsAtItsSize) {
    app();
    Wordmark small(14), large(24);
    // A larger size gives a strictly wider and taller size hint; the two text runs together form
    // the full name.
    EXPECT_GT(large.sizeHint().width(), small.sizeHint().width());
    EXPECT_GT(large.sizeHint().height(), small.sizeHint().height());
    EXPECT_EQ(std::string(Wordmark::firstRun) + Wordmark::struckRun, "Kestrovel");
}

// The onboarding wizard's screens, the delivery checklist, the optional
// context sheet, the feedback pane and the wordmark over fixture states.
#include "Shots.h"

#include "foundation/AppConfig.h"
#include "onboarding/SystemSettings.h"
#include "onboarding/views/FeedbackPane.h"
#include "onboarding/views/IMessageTroubleshootingView.h"
#include "onboarding/views/OnboardingWizardView.h"
#include "onboarding/views/OptionalContextSheet.h"
#include "platform/UserDefaults.h"
#include "sources/MessagesSender.h"
#include "uikit/ProductConstants.h"
#include "uikit/views/Wordmark.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

// Fontconfig keeps its pattern cache for the life of the process; that is
// not ours to free.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this hook for its default suppression list, one pattern per line; the
    // weak definition gives way to any strong one linked in.
    return "leak:libfontconfig.so\n";
}

namespace kestrovel::shots {
namespace {

// Runs the work and then its continuation at once on the calling thread, so by the time `run`
// returns the view has already seen the result. This is how the settled states are reached.
class Immediate final : public UiTaskRunner {
public:
    void run(std::function<void()> work, std::function<void()> then) override {
        work();
        then();
    }
};

// Work that never finishes: the states a view shows while it waits.
class Held final : public UiTaskRunner {
public:
    // Drops both callbacks, so neither the work nor its continuation ever runs. The view stays in
    // whatever waiting state it entered before handing the work over.
    void run(std::function<void()>, std::function<void()>) override {}
};

// Scripted onboarding services. `state()` hands back `current` exactly as the shot arranged it.
// The setters and `runOnceNow` write back into `current`, so later `state()` calls reflect what
// the model asked for.
class Fixture final : public OnboardingServices {
public:
    OnboardingServiceState current;
    // Three different readabilities, handed back unchanged by every `refreshSources` call.
    std::vector<SourceReadability> sources{SourceReadability::notConfigured, SourceReadability::connected,
                                           SourceReadability::permissionDenied};
    // When set, `requestAutomationGrant` rethrows `probe` and `sendOnboardingTest` rethrows
    // `send`. When null, both return normally.
    std::exception_ptr probe, send;
    OnboardingServiceState state() const override { return current; }
    // The assignment both marks the session signed in and yields true as the call's result.
    bool signInWithGoogle() override { return current.isSignedIn = true; }
    bool refreshServerAccess() override { return true; }
    void signOut() override {}
    void cancelSignIn() override {}
    std::optional<HeartbeatRun> produced;
    // Copies `produced` into `current.lastRun` and returns no string, so the model finds the run
    // through its next `state()` read. With `produced` unset, `lastRun` becomes empty.
    std::optional<std::string> runOnceNow() override {
        current.lastRun = produced;
        return std::nullopt;
    }
    void setVerifyingDeliveryOnly(bool v) override { current.verifyingDeliveryOnly = v; }
    void openSettingsPane(const std::string&) override {}
    std::vector<SourceReadability> refreshSources() override { return sources; }
    void requestAutomationGrant() override {
        if (probe) std::rethrow_exception(probe);
    }
    void sendOnboardingTest(const std::string&, std::stop_token) override {
        if (send) std::rethrow_exception(send);
    }
    // Calendar answers false and Contacts answers true, so a sheet that asks both gets two
    // different outcomes.
    bool requestCalendarPermission() override { return false; }
    bool requestContactsPermission() override { return true; }
};

const std::vector<OnboardingWizardView::LegalLink> legalLinks{
    {"Privacy Policy", std::string(product::privacyPolicyURL)}, {"Terms", std::string(product::termsURL)}};

// A fixed instant, so the scheduled-scan text is the same in every picture and on every run.
constexpr double nextScan = 1781078400; // a morning slot

// One wizard over fresh settings; `prepare` sets the scene before the grab.
void wizardShot(ShotSink& sink, const std::string& state, UiTaskRunner& runner,
                const std::function<void(AppConfig&, Fixture&)>& arrange,
                const std::function<void(OnboardingWizardModel&, AppConfig&, Fixture&)>& act = {}) {
    // Removed with its contents when the function returns. Each shot therefore starts from empty
    // defaults and writes nothing outside this directory.
    QTemporaryDir dir;
    auto defaults = std::make_shared<PlistFileUserDefaults>("app.kestrovel.shots", dir.path().toStdString());
    AppConfig::Environment env;
    // Every key lookup comes back empty, so the configuration sees only what `arrange` writes into
    // the temporary defaults.
    env.plistLookup = [](const std::string&) { return std::optional<std::string>(); };
    AppConfig config(defaults, env);
    Fixture services;
    // Baseline values set before `arrange`, which may override them; ready-verified, for example,
    // lowers the pulls from 2 to 1.
    services.current.manualPullsRemaining = 2;
    services.current.nextScanAt = nextScan;
    arrange(config, services);
    RecordingWorkspace workspace;
    // Built only after `arrange`, so the model's first reads already see the arranged settings and
    // service state.
    OnboardingWizardModel model(config, services, runner, workspace, {});
    OnboardingWizardView view(model, workspace, legalLinks);
    // Showing the view restores the wizard's state, as opening the window does.
    view.show();
    // `act` runs after `show()`, so it works on the restored wizard. In test-confirmed, for
    // example, the restore lands on the ready step and `act` then moves back to the test step.
    if (act) act(model, config, services);
    view.render();
    sink.capture(state, view);
}

// Writes the three settings the test step depends on: a destination, accepted consent and the
// current step. Most shots keep the default phone-style handle; ready-verified passes an email
// address instead.
void deliveryReady(AppConfig& c, const std::string& handle = "+1 (555) 123-4567") {
    c.setUserIMessageHandle(handle);
    c.setImessageDeliveryConsentAccepted(true);
    c.setOnboardingStep(OnboardingStep::test);
}

void renderWizard(ShotSink& sink) {
    Immediate now;
    Held held;
    wizardShot(sink, "welcome", now, [](AppConfig&, Fixture&) {});
    // A long address, an error and an access notice all at once, so the welcome screen must wrap
    // several long blocks together.
    wizardShot(sink, "welcome-signed-in-error", now, [](AppConfig&, Fixture& f) {
        f.current.isSignedIn = true;
        f.current.signedInEmail = "a.very.long.address.for.someone@subdomain.example-company.co.uk";
        f.current.authErrorMessage = "Couldn\u2019t reach the sign-in service. Check your connection and try again.";
        f.current.accessNotice = "Kestrovel is in a private beta. Your account is on the waiting list.";
        f.current.heartbeatsEnabled = false;
    });
    wizardShot(sink, "welcome-signing-in", now, [](AppConfig&, Fixture& f) { f.current.signingIn = true; });
    // "Switch account" pressed; the service has not answered yet.
    wizardShot(sink, "welcome-signing-out", now, [](AppConfig&, Fixture& f) {
        f.current.isSignedIn = true;
        f.current.signedInEmail = "a.very.long.address.for.someone@subdomain.example-company.co.uk";
        f.current.signingOut = true;
    });
    wizardShot(sink, "delivery", now, [](AppConfig& c, Fixture&) { c.setOnboardingStep(OnboardingStep::delivery); });
    wizardShot(
        sink, "delivery-invalid", now, [](AppConfig& c, Fixture&) { c.setOnboardingStep(OnboardingStep::delivery); },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) {
            // The draft and the acceptance go through the model after the view is shown, so the
            // picture shows the view's reaction to that input.
            m.setDestinationDraft("\u05DE\u05E9\u05EA\u05DE\u05E9@\u05D3\u05D5\u05D2\u05DE\u05D4"); // right-to-left
            m.setAccepted(true);
        });
    wizardShot(sink, "permissions", now,
               [](AppConfig& c, Fixture&) { c.setOnboardingStep(OnboardingStep::permissions); });
    wizardShot(
        sink, "permissions-checked-denied", now,
        [](AppConfig& c, Fixture& f) {
            c.setOnboardingStep(OnboardingStep::permissions);
            // `requestAutomationGrant` on the fixture will rethrow this denial.
            f.probe = std::make_exception_ptr(MessagesSenderError::permissionDenied());
        },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) {
            // The four calls run in this order on the immediate runner, and the picture shows the
            // state left after the last one.
            m.checkPermissions();
            m.noteAccessChanged();
            m.dismissRelaunchAlert();
            m.relaunch();
        });
    wizardShot(
        sink, "permissions-checked-granted", now,
        [](AppConfig& c, Fixture&) { c.setOnboardingStep(OnboardingStep::permissions); },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) { m.checkPermissions(); });
    wizardShot(sink, "test-idle", now, [](AppConfig& c, Fixture&) { deliveryReady(c); });
    wizardShot(sink, "test-consent-paused", now, [](AppConfig& c, Fixture&) {
        deliveryReady(c);
        // Consent is turned back off after `deliveryReady` accepted it, and delivery is paused as
        // well.
        c.setImessageDeliveryConsentAccepted(false);
        c.setIsPaused(true);
    });
    // On the held runner the send never completes, so the view stays in its sending state.
    wizardShot(
        sink, "test-sending", held, [](AppConfig& c, Fixture&) { deliveryReady(c); },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) { m.sendTest(); });
    // Same setup on the immediate runner: the send returns without an error before the render.
    wizardShot(
        sink, "test-awaiting", now, [](AppConfig& c, Fixture&) { deliveryReady(c); },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) { m.sendTest(); });
    wizardShot(
        sink, "test-unknown", now,
        [](AppConfig& c, Fixture& f) {
            deliveryReady(c);
            // `sendOnboardingTest` rethrows this timeout, giving an outcome the view cannot
            // confirm either way.
            f.send = std::make_exception_ptr(MessagesSenderError::timedOut());
        },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) { m.sendTest(); });
    wizardShot(
        sink, "test-failed", now,
        [](AppConfig& c, Fixture& f) {
            deliveryReady(c);
            // A script failure carrying status 1, rethrown from the send.
            f.send = std::make_exception_ptr(MessagesSenderError::scriptFailed(1, "error"));
        },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) { m.sendTest(); });
    // Reopened after a verified delivery: the test step shows it confirmed.
    wizardShot(
        sink, "test-confirmed", now,
        [](AppConfig& c, Fixture&) {
            deliveryReady(c);
            // The saved step is ready; `act` then navigates back to the test step over a delivery
            // already marked verified.
            c.setIMessageDeliveryUnverified(false);
            c.setOnboardingStep(OnboardingStep::ready);
        },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) { m.goTo(OnboardingStep::test); });
    wizardShot(sink, "ready-unverified", now, [](AppConfig& c, Fixture&) {
        deliveryReady(c);
        c.setIMessageDeliveryUnverified(true);
        c.setOnboardingStep(OnboardingStep::ready);
    });
    wizardShot(
        sink, "ready-verified", now,
        [](AppConfig& c, Fixture& f) {
            deliveryReady(c, "someone@example.com");
            c.setIMessageDeliveryUnverified(false);
            c.setOnboardingStep(OnboardingStep::done);
            f.current.manualPullsRemaining = 1;
            // Stored in `produced` and only copied into `lastRun` when `runReadyCheck` leads to
            // `runOnceNow`, so the result appears after the check rather than at restore.
            f.produced = HeartbeatRun("NEW", 1, 2, HeartbeatRun::Status::success,
                                      "3 items need you: your landlord, the school and a parcel", std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, std::nullopt,
                                      std::nullopt, HeartbeatTriggerSource::manual, false, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        },
        [](OnboardingWizardModel& m, AppConfig&, Fixture&) { m.runReadyCheck(); });
}

// One view per row of the table, all sharing one workspace. The fixed 460-pixel width makes
// wrapping comparable across the four states.
void renderTroubleshooting(ShotSink& sink) {
    RecordingWorkspace workspace;
    struct State {
        std::string name;
        IMessageTroubleshooting::Failure failure;
        bool retrying;
        std::string destination;
    };
    for (const auto& s : std::vector<State>{
             {"permission-denied", IMessageTroubleshooting::Failure::permissionDenied, false, "+1 (555) 123-4567"},
             {"retrying", IMessageTroubleshooting::Failure::scriptFailed, true, "someone@example.com"},
             {"empty-destination", IMessageTroubleshooting::Failure::emptyHandle, false, ""},
             {"long-destination", IMessageTroubleshooting::Failure::other, false,
              "a.very.long.address.for.someone.who.likes.long.names@subdomain.example-company.co.uk"},
         }) {
        IMessageTroubleshootingView::Config cfg;
        cfg.failure = s.failure;
        cfg.retrying = s.retrying;
        cfg.destination = s.destination;
        cfg.retryLabel = "Send another test";
        cfg.skipLabel = "Finish unverified";
        IMessageTroubleshootingView view(cfg, workspace);
        view.setFixedWidth(460);
        sink.capture(s.name, view);
    }
}

// Each block builds a fresh sheet that is destroyed at its closing brace, while one set of
// services is shared by all three. The calendar request is refused and the contacts request
// granted.
void renderOptionalContext(ShotSink& sink) {
    Fixture services;
    Immediate now;
    Held held;
    {
        OptionalContextSheet sheet(services, now, {});
        sheet.setFixedWidth(440);
        sink.capture("fresh", sheet);
    }
    {
        OptionalContextSheet sheet(services, now, {});
        sheet.setFixedWidth(440);
        sheet.calendarButton()->click();
        sheet.contactsButton()->click();
        sink.capture("answered", sheet);
    }
    {
        // On the held runner the calendar request never returns, leaving the sheet mid-request.
        OptionalContextSheet sheet(services, held, {});
        sheet.setFixedWidth(440);
        sheet.calendarButton()->click();
        sink.capture("requesting", sheet);
    }
}

void renderFeedback(ShotSink& sink) {
    Immediate now;
    Held held;
    // The third line is long enough that the log preview has to scroll sideways.
    const std::string log = "2026-06-05T09:12:01.123Z info app [scan] run finished status=success items=12\n"
                            "2026-06-05T09:12:02.456Z warning app [delivery] Messages answered slowly (4.2 s)\n"
                            "2026-06-05T09:13:10.001Z info app [sentry] DSN not configured \u2014 error reporting "
                            "disabled, and this line is long enough to need a horizontal scroll bar in the preview";
    // Builds a pane over the given runner and send function. `readExcerpt` copies `log` into its
    // lambda, so the excerpt does not depend on this frame.
    auto make = [&](UiTaskRunner& runner,
                    std::function<FeedbackClient::Response(const FeedbackClient::Request&)> send) {
        FeedbackPane::Services s;
        s.appVersion = "1.4+27";
        s.buildMode = "debug";
        s.readExcerpt = [log] { return log; };
        s.send = std::move(send);
        auto pane = std::make_unique<FeedbackPane>(s, runner);
        pane->setMinimumSize(560, 640);
        return pane;
    };
    // A successful send that returns an identifier.
    auto ok = [](const FeedbackClient::Request&) { return FeedbackClient::Response{true, "f-1"}; };
    {
        auto p = make(now, ok);
        p->show();
        sink.capture("empty", *p);
    }
    {
        auto p = make(now, ok);
        p->show();
        p->messageEditor()->setPlainText("The brief said nothing about my landlord's message.\n\nI expected it first.");
        // Clicks the first QToolButton child the pane holds, which the state name calls the log
        // toggle.
        p->findChild<QToolButton*>()->click();
        sink.capture("typed-log-open", *p);
    }
    {
        // The send is handed to the held runner, so it never finishes and the pane stays sending.
        auto p = make(held, ok);
        p->show();
        p->messageEditor()->setPlainText("It froze after the update.");
        p->sendButton()->click();
        sink.capture("sending", *p);
    }
    {
        auto p = make(now, ok);
        p->show();
        p->messageEditor()->setPlainText("Thanks!");
        p->sendButton()->click();
        sink.capture("success", *p);
    }
    {
        // The send throws a validation error whose 300-character message tests how long error text
        // wraps.
        auto p = make(now, [](const FeedbackClient::Request&) -> FeedbackClient::Response {
            throw FeedbackClientError::validation(std::string(300, 'x'));
        });
        p->show();
        p->messageEditor()->setPlainText("\u05D4\u05D3\u05D5\u05D7 \u05DC\u05D0 \u05D4\u05D2\u05D9\u05E2 "
                                         "\u0627\u0644\u0645\u0648\u062C\u0632 \u0644\u0645 \u064A\u0635\u0644");
        p->sendButton()->click();
        sink.capture("failure-rtl", *p);
    }
    {
        auto p = make(now, ok);
        p->show();
        // Exactly 6000 characters typed and never sent.
        p->messageEditor()->setPlainText(QString(6000, 'w'));
        sink.capture("at-limit", *p);
    }
}

void renderWordmark(ShotSink& sink) {
    QWidget row;
    // The layout and the four wordmarks are parented to `row`, which deletes them when it goes out
    // of scope.
    auto* layout = new QHBoxLayout(&row);
    for (double size : {14.0, 16.0, 22.0, 24.0})
        layout->addWidget(new Wordmark(size));
    sink.capture("sizes", row);
}

// Each registration pairs a group name with the function that renders its pictures.
const GroupRegistration wizard{"onboarding", renderWizard};
const GroupRegistration troubleshooting{"troubleshooting", renderTroubleshooting};
const GroupRegistration optionalContext{"optional-context", renderOptionalContext};
const GroupRegistration feedback{"feedback", renderFeedback};
const GroupRegistration wordmark{"wordmark", renderWordmark};

} // namespace
} // namespace kestrovel::shots

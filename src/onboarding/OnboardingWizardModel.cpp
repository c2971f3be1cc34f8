/*
 * Drives the first-run wizard's screens from two sources: the stored AppConfig (step, handle,
 * consent, pause and verification flags) and the services snapshot, plus window-local state held
 * in members. Views read computed labels and enabled flags, and footer presses go through
 * trigger(), which checks the button's enabled state again before acting. Blocking work goes
 * through the UiTaskRunner, and each continuation checks a weak copy of m_alive and usually
 * m_generation, so a result that returns after destruction or after the window disappeared skips
 * its updates. The config and services observers registered in the constructor end in changed(),
 * which forwards to m_onChange.
 */
#include "onboarding/OnboardingWizardModel.h"

#include "foundation/AppConfig.h"
#include "foundation/CancellationError.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Text.h"
#include "onboarding/SystemSettings.h"
#include "sources/MessagesSender.h"
#include "uikit/RunDateText.h"

#include <utility>

namespace kestrovel {

namespace {

using Phase = TestDeliveryState::Phase;

// Uppercases ASCII a to z at the start of the string and after each space, and passes every other
// byte through unchanged, so "not configured" becomes "Not Configured".
std::string capitalizedWords(const std::string& words) {
    std::string out = words;
    bool start = true;
    for (char& c : out) {
        if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        start = c == ' ';
    }
    return out;
}

// locked reads as connected here, which matches isReadable treating both of them as readable.
std::string statusWord(SourceReadability r) {
    switch (r) {
    case SourceReadability::checking:
        return "checking";
    case SourceReadability::connected:
    case SourceReadability::locked:
        return "connected";
    case SourceReadability::notConfigured:
        return "not configured";
    case SourceReadability::permissionDenied:
        return "permission needed";
    case SourceReadability::error:
        return "error";
    }
    return "error";
}

} // namespace

// Built once, on the first call, as a function-local static and returned by reference.
const std::string& OnboardingWizardModel::deliveryDisclosure() {
    static const std::string text =
        "Kestrovel sends message excerpts, selected full message bodies and sender/recipient addresses to our server "
        "and Morvanta and OpenRouter to prepare your brief. Real content leaves this Mac.\n\n"
        "Your brief travels through Messages and can appear on synced devices, notifications and iCloud backups. Once "
        "sent, it can't be taken back.\n\n"
        "AI can miss important items or flag unimportant ones. Keep checking your own inboxes for anything important. "
        "Sign out under Account to stop future checks; local history and account deletion are in Settings.";
    return text;
}

OnboardingWizardModel::OnboardingWizardModel(AppConfig& config, OnboardingServices& services, UiTaskRunner& runner,
                                             Workspace& workspace, Hooks hooks, SignOut::DoubleClickTiming timing)
    : m_config(config), m_services(services), m_runner(runner), m_workspace(workspace), m_hooks(std::move(hooks)),
      m_presses(std::move(timing)), m_lastHandle(config.userIMessageHandle()), m_lastStep(config.onboardingStep()) {
    // Both observers below capture the raw this pointer. The weak copy of m_alive lets each
    // callback see that the model is gone once the destructor has reset it.
    std::weak_ptr<bool> alive = m_alive;
    m_config.addDidChangeObserver([this, alive](AppConfig::Property p) {
        if (alive.expired()) return;
        // Comparing with the last seen value means that writing the same handle or step again
        // neither cancels a running test nor restores state a second time; only a real change
        // acts.
        if (p == AppConfig::Property::userIMessageHandle && m_config.userIMessageHandle() != m_lastHandle) {
            m_lastHandle = m_config.userIMessageHandle();
            resetTestOnHandleChange();
        } else if (p == AppConfig::Property::onboardingStep && m_config.onboardingStep() != m_lastStep) {
            m_lastStep = m_config.onboardingStep();
            restoreTestOnStepChange(m_lastStep);
        }
        // Runs for every property notification, including unrelated ones, so the views refresh on
        // any config change.
        changed();
    });
    m_services.observe([this, alive] {
        if (!alive.expired()) servicesChanged();
    });
}

OnboardingWizardModel::~OnboardingWizardModel() {
    // Clears the single services observer first, so no later state change calls into this object,
    // and then stops any test send that is in flight.
    m_services.observe({});
    if (m_sendStop) m_sendStop->request_stop();
    *m_alive = false;
    m_alive.reset();
}

void OnboardingWizardModel::changed() {
    if (m_onChange) m_onChange();
}

OnboardingStep OnboardingWizardModel::step() const {
    return m_config.onboardingStep();
}

bool OnboardingWizardModel::verifyingDeliveryOnly() const {
    // The services flag is ignored until onboarding has been marked complete.
    return m_config.onboardingComplete() && m_services.state().verifyingDeliveryOnly;
}

void OnboardingWizardModel::goTo(OnboardingStep to) {
    // Writes the stored step. The config observer reacts to the new value by restoring the pending
    // test or the automation result.
    m_config.setOnboardingStep(to);
    changed();
}

// ----- frame

std::vector<OnboardingWizardModel::HeaderLabel> OnboardingWizardModel::header() const {
    std::vector<HeaderLabel> out;
    // Every step but done gets a label. While on done none is marked current, because ready and
    // done share a title but are not the same step.
    for (auto s : allOnboardingSteps)
        if (s != OnboardingStep::done) out.push_back({std::string(OnboardingSteps::title(s)), s == step()});
    return out;
}

std::vector<std::string> OnboardingWizardModel::notices() const {
    const auto st = m_services.state();
    std::vector<std::string> out;
    if (st.accessNotice) out.push_back(*st.accessNotice);
    // Only an explicit false adds the pause notice; before the kill switch has been fetched
    // (nullopt), nothing is shown.
    if (st.heartbeatsEnabled && !*st.heartbeatsEnabled) out.push_back(pauseNotice);
    return out;
}

std::string OnboardingWizardModel::leadingLabel() const {
    return step() == OnboardingStep::welcome || step() == OnboardingStep::done ? "Quit" : "Back";
}

bool OnboardingWizardModel::leadingEnabled() const {
    // Quit is always available. Back is off while only delivery is being re-verified, which keeps
    // the user on the test step.
    return leadingLabel() == "Quit" || !verifyingDeliveryOnly();
}

void OnboardingWizardModel::leadingPressed() {
    if (leadingLabel() == "Quit") {
        if (m_hooks.quit) m_hooks.quit();
        return;
    }
    if (!leadingEnabled()) return;
    // Stops the in-flight test send and returns a sending phase to idle before leaving the step.
    cancelSend();
    goTo(OnboardingSteps::previous(step()));
}

std::vector<OnboardingWizardModel::FooterButton> OnboardingWizardModel::footerButtons() const {
    const auto st = m_services.state();
    switch (step()) {
    case OnboardingStep::welcome:
        // Off while this model or the container is connecting, and while a sign-out from either
        // source is in progress.
        return {{welcomeButtonLabel(), !(m_connecting || st.signingIn || signingOut()), true, Action::signIn}};
    case OnboardingStep::delivery:
        return {{"Continue", OnboardingSteps::canContinueDelivery(m_destinationDraft.value, m_accepted), true,
                 Action::acceptConsent}};
    case OnboardingStep::permissions:
        // One button with three labels: "Checking…" while a check runs, "Check again" after one
        // has finished, and "Check access" before any.
        return {{m_checking  ? "Checking\u2026"
                 : m_checked ? "Check again"
                             : "Check access",
                 !m_checking, false, Action::checkPermissions},
                {"Continue", !m_checking && OnboardingSteps::canContinuePermissions(anyReadable(), m_automation), true,
                 Action::continueToTest}};
    case OnboardingStep::test:
        switch (m_delivery.phase) {
        case Phase::idle:
        case Phase::failed:
            return {{"Send test message", sendTestEnabled(), true, Action::sendTest}};
        case Phase::awaitingReceipt:
        case Phase::unknown:
            return {{"Yes, it arrived", true, true, Action::confirmReceipt}};
        case Phase::confirmed:
            return {{"Continue", true, true, Action::continueToReady}};
        // No button while the test is sending; the send is stopped through cancelSend, by Back or
        // Change destination.
        case Phase::sending:
            return {};
        }
        return {};
    case OnboardingStep::ready:
    case OnboardingStep::done: {
        std::vector<FooterButton> out;
        // Shown only while the stored flag says the test message was never confirmed.
        if (m_config.iMessageDeliveryUnverified())
            out.push_back({"Verify delivery", true, true, Action::verifyDelivery});
        out.push_back({"Finish", true, true, Action::finish});
        return out;
    }
    }
    return {};
}

void OnboardingWizardModel::trigger(Action action) {
    // Checks the current footer again, so a stale view cannot run an action whose button is now
    // disabled. An action that has no button on the current footer is not blocked here.
    for (const auto& b : footerButtons())
        if (b.action == action && !b.enabled) return;
    switch (action) {
    case Action::signIn:
        // m_presses.admitsSignIn() can still refuse the press by its own timing.
        if (!m_presses.admitsSignIn()) return;
        return signInAndContinue();
    case Action::acceptConsent:
        return acceptConsent();
    case Action::checkPermissions:
        return checkPermissions();
    case Action::continueToTest:
        return goTo(OnboardingStep::test);
    case Action::sendTest:
        return sendTest();
    case Action::confirmReceipt:
        return confirmReceipt();
    case Action::continueToReady:
        return goTo(OnboardingStep::ready);
    case Action::verifyDelivery:
        return restartVerification();
    case Action::finish:
        return finish();
    }
}

// ----- welcome and sign-in

bool OnboardingWizardModel::signingOut() const {
    // True from this window's own Sign out press (the local flag) or from the container's
    // published flag, whichever is set first.
    return m_signingOut || m_services.state().signingOut;
}

OnboardingWizardModel::WelcomeAccount OnboardingWizardModel::welcomeAccount() const {
    WelcomeAccount out;
    // While signing out, only that flag is reported, and the account, progress and error fields
    // stay empty.
    if (signingOut()) {
        out.signingOut = true;
        return out;
    }
    const auto st = m_services.state();
    // A signed-in state without an email reads "Signed in as your account".
    if (st.isSignedIn) out.signedInAs = "Signed in as " + st.signedInEmail.value_or("your account");
    out.signingIn = st.signingIn;
    out.authError = st.authErrorMessage;
    return out;
}

std::string OnboardingWizardModel::welcomeButtonLabel() const {
    const auto st = m_services.state();
    if (m_connecting || st.signingIn) return "Connecting\u2026";
    // The session being ended is no one to continue as; the button waits,
    // naming what it will do once the sign-out has ended.
    if (st.isSignedIn && !signingOut()) return "Continue as " + st.signedInEmail.value_or("your account");
    return "Sign in with Google";
}

void OnboardingWizardModel::signInAndContinue() {
    // During a sign-out the server-access check would run without a session
    // and report a connection failure for what was never tried.
    if (signingOut()) return;
    if (m_connecting) {
        // Only the failure alert's "Try again" gets here (the footer button
        // is off meanwhile): the sign-in it retries may still be winding
        // down, as a cancelled one does while a logout it waited for has its
        // grace. The press is kept and starts the sign-in once that task has
        // ended; dropped, it would close the alert and start nothing.
        m_signInKept = true;
        return changed();
    }
    m_connecting = true;
    changed();
    // Shared between worker and continuation. It stays false unless the access refresh ran and
    // returned true.
    auto result = std::make_shared<bool>(false);
    OnboardingServices* services = &m_services;
    std::weak_ptr<bool> alive = m_alive;
    // Read on the UI thread: an existing session skips the interactive sign-in and only refreshes
    // server access.
    const bool signedIn = m_services.state().isSignedIn;
    m_runner.run(
        [services, result, signedIn] {
            // A sign-in that ends signed out stops here, with the result still false, so the step
            // stays on welcome.
            if (!signedIn && !services->signInWithGoogle()) return;
            *result = services->refreshServerAccess();
        },
        [this, alive, result, generation = m_generation] {
            if (alive.expired()) return;
            // Success moves the stored step whatever the generation is; only the window-local
            // flags below depend on it.
            if (*result) goTo(OnboardingStep::delivery);
            // A press kept by a window since closed went with its content.
            const bool current = generation == m_generation;
            if (current) m_connecting = false;
            servicesChanged();
            // Retries once, for a press kept during this task, and only while still on welcome.
            // std::exchange clears the kept flag before the retry starts.
            if (current && std::exchange(m_signInKept, false) && step() == OnboardingStep::welcome) signInAndContinue();
        });
}

void OnboardingWizardModel::switchAccount() {
    m_presses.signOutPressed();
    // The press reaches m_presses even when a sign-out is already running and this returns.
    if (signingOut()) return;
    // Shown from the press: the container takes the sign-out up only once
    // the worker's call reaches it.
    m_signingOut = true;
    changed();
    OnboardingServices* services = &m_services;
    std::weak_ptr<bool> alive = m_alive;
    // signOut blocks, so it runs on the worker. The continuation clears the local flag whatever
    // the container still reports.
    m_runner.run([services] { services->signOut(); },
                 [this, alive] {
                     if (alive.expired()) return;
                     m_signingOut = false;
                     servicesChanged();
                 });
}

void OnboardingWizardModel::tryAgainPressed() {
    // Passes through the same press timing gate as the footer's sign-in.
    if (!m_presses.admitsSignIn()) return;
    signInAndContinue();
}

void OnboardingWizardModel::cancelSignIn() {
    m_presses.cancelSignInPressed();
    // The person asked for no sign-in: a "Try again" kept from before goes.
    m_signInKept = false;
    m_services.cancelSignIn();
    // The press itself opens the failure alert with what the container
    // published for it, whether or not that text differs from what the
    // welcome screen showed before.
    m_lastAuthError.reset();
    servicesChanged();
}

void OnboardingWizardModel::servicesChanged() {
    const auto error = m_services.state().authErrorMessage;
    // Opens the failure alert only when the error text changes, including a new error after none,
    // and only on the welcome step. The same text published twice opens it once, unless
    // cancelSignIn has reset the last seen value.
    if (error != m_lastAuthError) {
        m_lastAuthError = error;
        if (error && step() == OnboardingStep::welcome) m_signInFailure = true;
    }
    changed();
}

std::string OnboardingWizardModel::signInFailureMessage() const {
    // Falls back to generic advice when the container has published no error text.
    return m_services.state().authErrorMessage.value_or("Check your connection and try again.");
}

void OnboardingWizardModel::dismissSignInFailure() {
    m_signInFailure = false;
    changed();
}

// ----- delivery

void OnboardingWizardModel::setDestinationDraft(const std::string& value) {
    m_destinationDraft.value = value;
    changed();
}

void OnboardingWizardModel::setAccepted(bool value) {
    m_accepted = value;
    changed();
}

bool OnboardingWizardModel::showsDestinationHint() const {
    // Empty input shows no hint. Any non-empty text that the rule rejects does: "abc" shows it,
    // "+1 555 123 4567" (11 digits) does not.
    return !m_destinationDraft.value.empty() && !OnboardingSteps::validDestination(m_destinationDraft.value);
}

void OnboardingWizardModel::acceptConsent() {
    // Stored trimmed. A new handle also reaches the config observer, which resets the test state
    // kept for the old one.
    m_config.setUserIMessageHandle(text::trimmed(m_destinationDraft.value));
    m_config.setImessageDeliveryConsentAccepted(true);
    m_config.setLegalAcceptedVersion(AppConfig::currentLegalVersion);
    // A re-verification goes straight back to the test step and skips permissions.
    goTo(verifyingDeliveryOnly() ? OnboardingStep::test : OnboardingStep::permissions);
}

// ----- permissions

bool OnboardingWizardModel::isReadable(int source) const {
    // at() throws for an index outside m_sources.
    const auto r = m_sources.at(static_cast<std::size_t>(source));
    return r == SourceReadability::connected || r == SourceReadability::locked;
}

bool OnboardingWizardModel::anyReadable() const {
    // Indices follow refreshSources' order: Mail, Messages, notifications.
    return isReadable(0) || isReadable(1) || isReadable(2);
}

std::array<std::pair<std::string, std::string>, 3> OnboardingWizardModel::sourceRows() const {
    static const char* names[] = {"Mail", "Messages", "Notifications"};
    std::array<std::pair<std::string, std::string>, 3> out;
    for (int i = 0; i < 3; ++i) {
        std::string value;
        // Until the first check has completed, every row reads "Not checked", whatever m_sources
        // holds.
        if (!m_checked)
            value = "Not checked";
        else if (isReadable(i))
            value = "Granted";
        else if (m_sources[static_cast<std::size_t>(i)] == SourceReadability::permissionDenied)
            value = m_accessChanged ? "Needs relaunch" : "Denied";
        else
            value = capitalizedWords(statusWord(m_sources[static_cast<std::size_t>(i)]));
        out[static_cast<std::size_t>(i)] = {names[i], value};
    }
    return out;
}

std::string OnboardingWizardModel::automationValue() const {
    // For example "granted" shows "Granted" and "unknown" shows "Unknown".
    return m_checked ? capitalizedWords(m_automation) : "Not checked";
}

void OnboardingWizardModel::checkPermissions() {
    m_checking = true;
    changed();
    struct Outcome {
        std::vector<SourceReadability> sources;
        std::string automation;
        std::optional<std::string> error;
    };
    auto outcome = std::make_shared<Outcome>();
    OnboardingServices* services = &m_services;
    std::weak_ptr<bool> alive = m_alive;
    m_runner.run(
        [services, outcome] {
            // Sources are refreshed before the Automation probe, and a failed probe does not
            // discard them.
            outcome->sources = services->refreshSources();
            try {
                services->requestAutomationGrant();
                outcome->automation = "granted";
            } catch (const MessagesSenderError& e) {
                // Only a permission denial gets the denied help. Every other sender error, and any
                // other exception, gives "unknown" with the other help.
                const bool denied = e.errorKind() == MessagesSenderError::Kind::permissionDenied;
                outcome->automation = denied ? "denied" : "unknown";
                outcome->error = denied ? automationDeniedHelp : automationOtherHelp;
            } catch (...) {
                outcome->automation = "unknown";
                outcome->error = automationOtherHelp;
            }
        },
        [this, alive, outcome, generation = m_generation] {
            // Skipped once the window has disappeared (generation bumped), which leaves the reset
            // state; disappeared() has already cleared m_checking.
            if (alive.expired() || generation != m_generation) return;
            // Copies only as many entries as both sides hold, so a short result leaves the later
            // rows at their earlier values.
            for (std::size_t i = 0; i < m_sources.size() && i < outcome->sources.size(); ++i)
                m_sources[i] = outcome->sources[i];
            m_automation = outcome->automation;
            m_permissionError = outcome->error;
            m_checking = false;
            m_checked = true;
            changed();
        });
}

void OnboardingWizardModel::openFullDiskAccess() {
    SystemSettings::openPrivacyPane(m_workspace, SystemSettings::fullDiskAccessAnchor);
}

void OnboardingWizardModel::openAutomationSettings() {
    SystemSettings::openPrivacyPane(m_workspace, SystemSettings::automationAnchor);
}

void OnboardingWizardModel::noteAccessChanged() {
    m_accessChanged = true;
    m_needsRelaunch = true;
    changed();
}

void OnboardingWizardModel::relaunch() {
    // Cleared first, so the relaunch prompt is not shown again while the attempt runs.
    m_needsRelaunch = false;
    std::weak_ptr<bool> alive = m_alive;
    try {
        // A missing hook goes down the same path as a thrown error, so the user sees
        // relaunchFailure in either case.
        if (!m_hooks.relaunch) throw std::runtime_error("no relaunch");
        // A failure found once the opener has run arrives later; a window
        // closed since then starts afresh and is not told.
        m_hooks.relaunch([this, alive, generation = m_generation] {
            if (alive.expired() || generation != m_generation) return;
            m_relaunchError = relaunchFailure;
            changed();
        });
    } catch (const std::exception&) {
        m_relaunchError = relaunchFailure;
    }
    changed();
}

void OnboardingWizardModel::restoreAutomation() {
    // Takes the automation result last stored in config, so the Continue gate can use it without
    // running a new probe.
    m_automation = m_config.automationLastKnown();
}

// ----- test delivery

void OnboardingWizardModel::restorePendingTest() {
    const auto pending = m_config.pendingTestDestination();
    // A pending test counts only if it was sent to the current handle. The phase is unknown and no
    // attempt id is set, so no late send outcome can apply to it.
    if (pending && *pending == m_config.userIMessageHandle())
        m_delivery = {Phase::unknown, std::nullopt, m_config.userIMessageHandle()};
}

void OnboardingWizardModel::restoreOnAppear() {
    if (m_hooks.activate) m_hooks.activate();
    // What the container's routeOnboardingToDeliveryTest does.
    if (!m_config.onboardingComplete()) m_services.setVerifyingDeliveryOnly(false);
    // The verifying flag has been cleared above for unfinished onboarding before it is read here,
    // so a stale flag cannot force the test step.
    if (verifyingDeliveryOnly()) goTo(OnboardingStep::test);
    m_destinationDraft.value = m_config.userIMessageHandle();
    m_accepted = m_config.imessageDeliveryConsentAccepted();
    restoreAutomation();
    restorePendingTest();
    // With delivery already verified, ready and done show a confirmed test rather than an idle
    // one.
    if (!m_config.iMessageDeliveryUnverified() && (step() == OnboardingStep::ready || step() == OnboardingStep::done))
        m_delivery = {Phase::confirmed, std::nullopt, m_config.userIMessageHandle()};
    // Reopening after finishing shows ready rather than done.
    if (step() == OnboardingStep::done) goTo(OnboardingStep::ready);
    // Seeds the last seen error, so an error published before the window appeared does not open
    // the failure alert.
    m_lastAuthError = m_services.state().authErrorMessage;
    changed();
}

void OnboardingWizardModel::disappeared() {
    cancelSend();
    // Bumping the generation makes pending continuations that check it skip their updates. The
    // stored step and handle are kept.
    ++m_generation;
    m_destinationDraft = {};
    m_accepted = false;
    m_checking = false;
    m_checked = false;
    // Set to "unknown", the same value checkPermissions gives an inconclusive probe.
    m_automation = "unknown";
    m_permissionError.reset();
    m_needsRelaunch = false;
    m_accessChanged = false;
    m_relaunchError.reset();
    m_sources.fill(SourceReadability::checking);
    m_delivery = {};
    m_failure = IMessageTroubleshooting::Failure::other;
    m_help = false;
    m_optionalContext = false;
    m_connecting = false;
    m_signInKept = false;
    m_signInFailure = false;
    m_readyResult = {};
    changed();
}

void OnboardingWizardModel::restoreTestOnStepChange(OnboardingStep to) {
    // Entering test picks up a pending test; entering permissions reloads the stored automation
    // result.
    if (to == OnboardingStep::test) restorePendingTest();
    if (to == OnboardingStep::permissions) restoreAutomation();
}

void OnboardingWizardModel::resetTestOnHandleChange() {
    cancelSend();
    // Any phase, including confirmed, goes back to idle, since the result belonged to the previous
    // handle. The old destination stays until the next send sets one.
    m_delivery.phase = Phase::idle;
    m_delivery.attempt.reset();
}

void OnboardingWizardModel::acceptDisclosure() {
    m_config.acceptLegalDisclosure();
    changed();
}

std::string OnboardingWizardModel::handle() const {
    return m_config.userIMessageHandle();
}

bool OnboardingWizardModel::deliveryConsentAccepted() const {
    return m_config.imessageDeliveryConsentAccepted();
}

bool OnboardingWizardModel::paused() const {
    return m_config.isPaused();
}

bool OnboardingWizardModel::sendTestEnabled() const {
    // Matches sendTest's own guard and also needs a valid stored handle. m_cancelling keeps it off
    // until a cancelled send's worker has returned.
    return !m_config.isPaused() && m_config.imessageDeliveryConsentAccepted() && !m_cancelling &&
           OnboardingSteps::validDestination(m_config.userIMessageHandle());
}

void OnboardingWizardModel::sendTest() {
    // A send that is running or still winding down after a cancel keeps a second one from
    // starting.
    if (m_config.isPaused() || !m_config.imessageDeliveryConsentAccepted() || m_delivery.phase == Phase::sending ||
        m_cancelling)
        return;
    const std::string handle = m_config.userIMessageHandle();
    const std::string attempt = DeviceIdentity::newUUID();
    m_delivery = {Phase::sending, attempt, handle};
    // Marked unverified and pending before the send starts, so a window closed mid-send reopens
    // this test as unknown through restorePendingTest.
    m_config.setIMessageDeliveryUnverified(true);
    m_config.setPendingTestDestination(handle);

    // Task numbers tie the continuation to this send. m_runningTask marks it as running, and
    // m_cancelledTask lets only this send's return clear m_cancelling.
    const std::uint64_t task = ++m_sendTask;
    m_runningTask = task;
    m_sendStop.emplace();
    const std::stop_token stop = m_sendStop->get_token();
    // The worker catches every exception into this pointer, so it is examined on the UI thread.
    auto error = std::make_shared<std::exception_ptr>();
    OnboardingServices* services = &m_services;
    std::weak_ptr<bool> alive = m_alive;
    m_runner.run(
        [services, handle, stop, error] {
            try {
                services->sendOnboardingTest(handle, stop);
            } catch (...) {
                *error = std::current_exception();
            }
        },
        [this, alive, task, attempt, stop, error, generation = m_generation] {
            if (alive.expired()) return;
            // These two updates run even for a closed window, so a send that disappeared()
            // cancelled still frees the Send button once it returns.
            if (m_runningTask == task) m_runningTask = 0;
            if (m_cancelledTask == task) m_cancelling = false;
            // A send of content that was closed has no screen to report to.
            if (generation != m_generation) return changed();
            // A stop request counts as a cancel even when the send returned normally or with
            // another error.
            bool cancelled = stop.stop_requested();
            Phase outcome = Phase::awaitingReceipt;
            if (*error) {
                try {
                    std::rethrow_exception(*error);
                } catch (const CancellationError&) {
                    cancelled = true;
                } catch (const MessagesSenderError& e) {
                    // A timeout maps to unknown, whose text asks the user to check for the test,
                    // rather than to failed.
                    if (e.errorKind() == MessagesSenderError::Kind::timedOut) {
                        outcome = Phase::unknown;
                    } else {
                        m_failure = IMessageTroubleshooting::failureFor(e);
                        outcome = Phase::failed;
                    }
                } catch (const std::exception& e) {
                    m_failure = IMessageTroubleshooting::failureFor(e);
                    outcome = Phase::failed;
                } catch (...) {
                    m_failure = IMessageTroubleshooting::Failure::other;
                    outcome = Phase::failed;
                }
            }
            // Compared with the handle stored now, so the outcome of a send whose destination
            // changed mid-send is ignored. A cancelled send leaves the phase as cancelSend set it.
            if (!cancelled) m_delivery.applySendOutcome(attempt, m_config.userIMessageHandle(), outcome);
            changed();
        });
    changed();
}

void OnboardingWizardModel::cancelSend() {
    // Read before the reset below, which would erase the sign that a send was started.
    const bool hadTask = m_sendStop.has_value();
    if (m_sendStop) m_sendStop->request_stop();
    m_sendStop.reset();
    if (m_delivery.phase == Phase::sending) {
        m_delivery.phase = Phase::idle;
        m_delivery.attempt.reset();
    }
    // Only a cancel of the latest send while it is still running blocks new sends. For example,
    // with task 3 running, m_cancelledTask becomes 3, and m_cancelling stays set until task 3's
    // continuation runs.
    if (hadTask && m_runningTask == m_sendTask) {
        // Set free again when that task has returned.
        m_cancelledTask = m_sendTask;
        m_cancelling = true;
    }
    changed();
}

void OnboardingWizardModel::confirmReceipt() {
    // The phase only moves to confirmed from a waiting state, but the pending test and the
    // unverified flag are cleared and the step advances in every case.
    if (m_delivery.phase == Phase::awaitingReceipt || m_delivery.phase == Phase::unknown)
        m_delivery.phase = Phase::confirmed;
    m_config.setPendingTestDestination(std::nullopt);
    m_config.setIMessageDeliveryUnverified(false);
    goTo(OnboardingStep::ready);
}

void OnboardingWizardModel::showDeliveryHelp() {
    m_help = true;
    changed();
}

void OnboardingWizardModel::helpRetry() {
    m_help = false;
    sendTest();
    changed();
}

void OnboardingWizardModel::helpSkip() {
    m_help = false;
    // Skipping leaves delivery marked unverified, so ready offers "Verify delivery" and "Check
    // now" stays disabled.
    m_config.setIMessageDeliveryUnverified(true);
    goTo(OnboardingStep::ready);
}

void OnboardingWizardModel::helpEdit() {
    m_help = false;
    cancelSend();
    goTo(OnboardingStep::delivery);
}

void OnboardingWizardModel::changeDestination() {
    cancelSend();
    goTo(OnboardingStep::delivery);
}

void OnboardingWizardModel::restartVerification() {
    // Drops a confirmed phase so the test step offers Send again. The unverified flag is left as
    // stored.
    m_delivery.phase = Phase::idle;
    m_delivery.attempt.reset();
    goTo(OnboardingStep::test);
}

std::string OnboardingWizardModel::testTitle() const {
    switch (m_delivery.phase) {
    case Phase::idle:
        return "Send a test to " + m_config.userIMessageHandle();
    case Phase::sending:
        return "Sending your test\u2026";
    case Phase::awaitingReceipt:
    case Phase::confirmed:
        return "Did your message arrive?";
    case Phase::unknown:
        return "Check for your test.";
    case Phase::failed:
        return "We couldn\u2019t send your test message.";
    }
    return {};
}

std::string OnboardingWizardModel::testBody() const {
    switch (m_delivery.phase) {
    case Phase::idle:
        return "We\u2019ll send a short test when you choose Send test message.";
    case Phase::sending:
        // Names the destination recorded when the send started, not the current handle.
        return "To " + m_delivery.destination + ". Please wait before sending another test.";
    case Phase::awaitingReceipt:
    case Phase::confirmed:
        return "Check Messages on your Mac or another signed-in device.";
    case Phase::unknown:
        return "We couldn\u2019t confirm Messages finished sending. Check for the test before trying again.";
    case Phase::failed:
        return {};
    }
    return {};
}

// ----- ready

std::string OnboardingWizardModel::readyTitle() const {
    return m_config.iMessageDeliveryUnverified() ? "Delivery still needs checking" : "We\u2019ll take it from here.";
}

std::string OnboardingWizardModel::readyBody() const {
    return m_config.iMessageDeliveryUnverified()
               ? "Confirm your test arrived before running a manual check."
               : "Your brief will arrive through Messages at " + m_config.userIMessageHandle() + ".";
}

std::string OnboardingWizardModel::nextDailyCheckText() const {
    return RunDateText::abbreviated(m_services.state().nextScanAt);
}

std::string OnboardingWizardModel::allowanceText() const {
    const int n = m_services.state().manualPullsRemaining;
    // Singular only for exactly one: 1 gives "1 manual brief left today", 0 gives "0 manual briefs
    // left today".
    return std::to_string(n) + (n == 1 ? " manual brief" : " manual briefs") + " left today";
}

std::string OnboardingWizardModel::checkNowLabel() const {
    return m_services.state().isHeartbeatInFlight ? "Checking\u2026" : "Check now";
}

bool OnboardingWizardModel::checkNowEnabled() const {
    const auto st = m_services.state();
    // Any one of these disables it: paused, helper or heartbeat in flight, unverified delivery, no
    // manual pulls left, heartbeats switched off, or access not allowed.
    return !(m_config.isPaused() || st.helperInFlight || m_config.iMessageDeliveryUnverified() ||
             st.isHeartbeatInFlight || st.manualPullsRemaining == 0 ||
             (st.heartbeatsEnabled && !*st.heartbeatsEnabled) || !st.accessAllowed);
}

std::optional<std::string> OnboardingWizardModel::lastCheckLine() const {
    if (!m_readyResult.run) return std::nullopt;
    return "Last check: " + m_readyResult.run->summary;
}

void OnboardingWizardModel::runReadyCheck() {
    // The latest run's id is taken before the check, so record() can tell a new run from the one
    // already shown.
    const auto before = m_services.state().lastRun;
    const std::optional<std::string> previousID = before ? std::optional<std::string>(before->id) : std::nullopt;
    auto refusal = std::make_shared<std::optional<std::string>>();
    OnboardingServices* services = &m_services;
    std::weak_ptr<bool> alive = m_alive;
    m_runner.run([services, refusal] { *refusal = services->runOnceNow(); },
                 [this, alive, refusal, previousID, generation = m_generation] {
                     if (alive.expired() || generation != m_generation) return;
                     // lastRun is read again after the worker has returned, from the state
                     // published at that point.
                     m_readyResult.record(m_services.state().lastRun, previousID, refusal->has_value());
                     changed();
                 });
    changed();
}

void OnboardingWizardModel::openWhatMatters() {
    // The activate hook runs before the settings pane is requested.
    if (m_hooks.activate) m_hooks.activate();
    m_services.openSettingsPane("whatMatters");
}

void OnboardingWizardModel::finish() {
    // Completion is stored before the step change and before the verifying flag is cleared. The
    // window is closed last, and only if a hook was given.
    m_config.setOnboardingComplete(true);
    goTo(OnboardingStep::done);
    m_services.setVerifyingDeliveryOnly(false);
    if (m_hooks.closeWindow) m_hooks.closeWindow();
}

} // namespace kestrovel

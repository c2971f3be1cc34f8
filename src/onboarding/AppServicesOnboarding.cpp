/*
 * Adapts a shared AppServices container to the onboarding flow's blocking calls. The container is
 * held only weakly, so each method locks it first and falls back to a default result once it is
 * gone. Operations that finish through a completion go through awaitOnUi, which posts the start
 * onto the UI executor and blocks the caller until the completion fires or the container expires.
 * The messages sender and calendar provider are read from the container's environment once, at
 * construction.
 */
#include "onboarding/AppServicesOnboarding.h"

#include "appservices/AppServices.h"
#include "auth/AuthService.h"
#include "foundation/AppConfig.h"
#include "server/HttpSession.h"
#include "sources/CalendarProviding.h"
#include "sources/MessagesSender.h"
#include "uikit/SentryConfig.h"

#include <chrono>
#include <future>

namespace kestrovel {

struct AppServicesOnboarding::Observation {
    AppServices::Subscription subscription;
};

// The shared pointer is copied rather than moved because it is read again for the environment
// below; after construction only the weak reference is kept.
AppServicesOnboarding::AppServicesOnboarding(std::shared_ptr<AppServices> services, std::shared_ptr<UiExecutor> ui,
                                             std::function<std::vector<SourceReadability>()> readSources,
                                             std::function<void()> showSettings)
    : m_services(services), m_ui(std::move(ui)), m_sender(services->environment().sender),
      m_calendar(services->environment().calendarProvider), m_readSources(std::move(readSources)),
      m_showSettings(std::move(showSettings)) {}

AppServicesOnboarding::~AppServicesOnboarding() = default;

// Drops any earlier subscription first, so an empty callback or a vanished container leaves no
// observer; the changed property is not passed on to the callback.
void AppServicesOnboarding::observe(std::function<void()> changed) {
    m_observation.reset();
    auto s = m_services.lock();
    if (!s || !changed) return;
    m_observation = std::make_unique<Observation>();
    m_observation->subscription = s->observe([changed](AppServices::Property) { changed(); });
}

// The promise is shared by the posted task and the completion; gone is returned when the container
// is missing as the task runs, or when it expires while the caller polls every 250 ms.
template <class T>
T AppServicesOnboarding::awaitOnUi(std::function<void(AppServices&, std::function<void(T)>)> start, T gone) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    std::weak_ptr<AppServices> weak = m_services;
    m_ui->post([weak, start = std::move(start), promise, gone] {
        auto services = weak.lock();
        if (!services) return promise->set_value(gone);
        start(*services, [promise](T value) { promise->set_value(std::move(value)); });
    });
    // A container that goes away drops its completions: stop waiting then.
    while (future.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready)
        if (weak.expired()) return gone;
    return future.get();
}

// A vanished container yields a default-constructed state, and heartbeatsEnabled keeps its default
// when there is no kill switch.
OnboardingServiceState AppServicesOnboarding::state() const {
    OnboardingServiceState out;
    auto s = m_services.lock();
    if (!s) return out;
    out.isSignedIn = s->isSignedIn();
    out.signedInEmail = s->signedInEmail();
    out.signingIn = s->signingIn();
    out.signingOut = s->signingOut();
    out.authErrorMessage = s->authErrorMessage();
    out.accessNotice = s->accessState().popoverMessage();
    out.accessAllowed = s->accessState().kind() == ServerAccessState::Kind::allowed;
    if (s->killSwitch()) out.heartbeatsEnabled = s->killSwitch()->heartbeatsEnabled;
    out.manualPullsRemaining = static_cast<int>(s->manualPullsRemaining());
    out.isHeartbeatInFlight = s->isHeartbeatInFlight();
    out.helperInFlight = s->helperInFlight();
    out.verifyingDeliveryOnly = s->verifyingDeliveryOnly();
    out.nextScanAt = s->nextScanAt();
    out.lastRun = s->lastRun();
    return out;
}

// Success is judged after the completion by whether the container still exists and reports a
// signed-in user; the weak reference keeps the completion from holding the container alive.
bool AppServicesOnboarding::signInWithGoogle() {
    return awaitOnUi<bool>(
        [](AppServices& s, std::function<void(bool)> done) {
            std::weak_ptr<AppServices> weak = s.shared_from_this();
            s.signInWithGoogle([weak, done] {
                auto alive = weak.lock();
                done(alive && alive->isSignedIn());
            });
        },
        false);
}

bool AppServicesOnboarding::refreshServerAccess() {
    return awaitOnUi<bool>([](AppServices& s, std::function<void(bool)> done) { s.refreshServerAccess(done); }, false);
}

// Blocks until sign-out completes; the true it reports is discarded.
void AppServicesOnboarding::signOut() {
    awaitOnUi<bool>([](AppServices& s, std::function<void(bool)> done) { s.signOut([done] { done(true); }); }, false);
}

void AppServicesOnboarding::cancelSignIn() {
    if (auto s = m_services.lock()) s->cancelSignIn();
}

// An empty result means the run was accepted; a refusal becomes its raw string, and a vanished
// container reads as the refusal "gone".
std::optional<std::string> AppServicesOnboarding::runOnceNow() {
    using Refusal = std::optional<std::string>;
    return awaitOnUi<Refusal>(
        [](AppServices& s, std::function<void(Refusal)> done) {
            s.runOnceNow([done](std::optional<ManualCheckRefusal> refusal) {
                done(refusal ? Refusal(std::string(rawValue(*refusal))) : std::nullopt);
            });
        },
        Refusal("gone"));
}

void AppServicesOnboarding::setVerifyingDeliveryOnly(bool value) {
    if (auto s = m_services.lock()) s->setVerifyingDeliveryOnly(value);
}

// An unknown pane name still opens settings, only without requesting a pane.
void AppServicesOnboarding::openSettingsPane(const std::string& pane) {
    auto s = m_services.lock();
    if (!s) return;
    if (auto p = settingsPane(pane)) s->setRequestedSettingsPane(*p);
    if (m_showSettings) m_showSettings();
}

// Without a reader, three entries all marked checking are reported.
std::vector<SourceReadability> AppServicesOnboarding::refreshSources() {
    return m_readSources ? m_readSources() : std::vector<SourceReadability>(3, SourceReadability::checking);
}

// Both sender calls throw the same script failure when the environment had no sender.
void AppServicesOnboarding::requestAutomationGrant() {
    if (!m_sender) throw MessagesSenderError::scriptFailed(-1, "no sender");
    m_sender->requestAutomationGrant();
}

void AppServicesOnboarding::sendOnboardingTest(const std::string& handle, std::stop_token stop) {
    if (!m_sender) throw MessagesSenderError::scriptFailed(-1, "no sender");
    m_sender->sendOnboardingTest(handle, stop);
}

// Returns false without asking when there is no calendar provider.
bool AppServicesOnboarding::requestCalendarPermission() {
    return m_calendar && m_calendar->requestPermission();
}

bool AppServicesOnboarding::requestContactsPermission() {
    return awaitOnUi<bool>([](AppServices& s, std::function<void(bool)> done) { s.requestContactsPermission(done); },
                           false);
}

// The server URL is read once when the sender is made; the auth service is asked for a token on
// every request, and a failed lookup sends none.
std::function<FeedbackClient::Response(const FeedbackClient::Request&)>
AppServicesOnboarding::feedbackSender(const AppServices& services) {
    auto auth = services.environment().authService;
    return [serverURL = services.config()->serverURL(), auth](const FeedbackClient::Request& request) {
        // The person pressed Send: one unlock prompt at most, and a locked
        // keyring that keeps the session is said as such.
        const AuthService::UserAction action;
        if (auth) auth->requireSessionForAction();
        FeedbackClient client(
            [serverURL, auth] {
                std::optional<std::string> token;
                try {
                    if (auth) token = auth->currentAccessToken();
                } catch (...) {
                    // No token: the client says the user is not signed in.
                }
                return ServiceConfig{serverURL, token};
            },
            HttpSession::shared(), 30, nullptr);
        return client.send(request);
    };
}

std::string AppServicesOnboarding::feedbackAppVersion(const InfoLookup& mainBundleInfo) {
    return SentryConfig::appVersion(mainBundleInfo) + "+" + SentryConfig::buildNumber(mainBundleInfo);
}

} // namespace kestrovel

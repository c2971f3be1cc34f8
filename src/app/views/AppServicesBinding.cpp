/*
 * Connects the service container and the app shell in both directions. Notifications from the
 * container, the settings and the coverage refresh schedule a render, which reads the container
 * and settings into popover and activity-window inputs and hands them to the shell. Each shell
 * signal becomes a container call or a window action. Scheduled renders are merged into one queued
 * call, while commands that change the companion route render at once, before the window opens.
 * The coverage refresh starts and stops with the popover and restarts when the popover's partial
 * state flips.
 */
#include "app/views/AppServicesBinding.h"

#include "app/ActivityWindowModel.h"
#include "app/views/AppShell.h"
#include "foundation/AppConfig.h"
#include "platform/Paths.h"
#include "settings/QtViewDispatch.h"
#include "sources/CalendarProviding.h"

#include <QMetaObject>
#include <QUrl>

namespace kestrovel {

namespace {

// Maps the container's companion route onto the window's route. A run-detail route without a run
// becomes absent, the same as no route at all.
std::optional<ActivityRoute> activityRoute(const std::optional<AppServices::CompanionRoute>& route) {
    if (!route) return std::nullopt;
    switch (route->kind) {
    case AppServices::CompanionRoute::Kind::deliveryHelp:
        return ActivityRoute::deliveryHelp(route->runID);
    case AppServices::CompanionRoute::Kind::signIn:
        return ActivityRoute::signIn();
    case AppServices::CompanionRoute::Kind::runHistory:
        return ActivityRoute::runHistory();
    case AppServices::CompanionRoute::Kind::runDetail:
        if (route->run) return ActivityRoute::runDetail(*route->run);
        return std::nullopt;
    }
    // Reached only for a kind outside the enumerated ones.
    return std::nullopt;
}

} // namespace

PopoverCoverageRefresh::Dependencies AppServicesBinding::standardCoverage(const AppServices& services) {
    PopoverCoverageRefresh::Dependencies d;
    d.providers = SourceProviders::forHome(platform::homeDirectory().string());
    // The provider is captured when the dependencies are made, so a later change of the
    // environment's provider is not seen. Without a provider the status is notDetermined.
    d.calendarPermission = [provider = services.environment().calendarProvider] {
        return provider ? provider->permissionStatus() : EventKitPermission::notDetermined;
    };
    d.dispatch = qtViewDispatch();
    return d;
}

// Delegates with the standard coverage. services is dereferenced here, so it must not be null.
AppServicesBinding::AppServicesBinding(std::shared_ptr<AppServices> services, AppShell* shell, Openers openers,
                                       QObject* parent)
    : AppServicesBinding(services, shell, std::move(openers), standardCoverage(*services), parent) {}

AppServicesBinding::AppServicesBinding(std::shared_ptr<AppServices> services, AppShell* shell, Openers openers,
                                       PopoverCoverageRefresh::Dependencies coverage, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_shell(shell), m_openers(std::move(openers)),
      m_coverage(std::move(coverage)) {
    // Coverage results and every container property change only schedule a render. The property
    // itself is ignored because render reads everything.
    m_coverage.setObserver([this] { scheduleRender(); });
    m_subscription = m_services->observe([this](AppServices::Property) { scheduleRender(); });
    // The settings object offers no way to stop observing: the flag keeps a
    // late notification from reaching a binding that is gone.
    std::weak_ptr<bool> alive = m_alive;
    m_services->config()->addDidChangeObserver([this, alive](AppConfig::Property) {
        if (alive.lock()) scheduleRender();
    });

    // The raw container pointer in the lambdas below relies on m_services keeping the container
    // alive. The connections use this as context, so they end with the binding.
    auto* s = m_services.get();
    connect(shell, &AppShell::refreshRequested, this, [s] { s->refreshRuns(); });
    // The coverage refresh runs while the popover shows: when it comes on
    // screen and whenever the partial state starts or ends (render()).
    connect(shell, &AppShell::popoverShown, this, [this] { m_coverage.start(m_partial); });
    connect(shell, &AppShell::popoverHidden, this, [this] { m_coverage.cancel(); });
    connect(shell, &AppShell::popoverAction, this, [this, s](PopoverAction action) {
        switch (action) {
        case PopoverAction::openMessages:
            openMessages();
            break;
        // Both actions open delivery help for the last run and do nothing when there is none.
        case PopoverAction::resendAnyway:
        case PopoverAction::resolveDelivery:
            if (auto last = s->lastRun()) openCompanion(AppServices::CompanionRoute::deliveryHelp(last->id));
            break;
        case PopoverAction::resume:
            s->config()->setIsPaused(false);
            break;
        case PopoverAction::checkNow:
            // The popover goes away before runOnceNow only when the container says an unlock
            // prompt may follow.
            if (s->mayAskToUnlock()) hidePopoverForPrompt();
            s->runOnceNow();
            break;
        case PopoverAction::verifyDelivery:
            // Verifying delivery reuses onboarding, which is set to its test step before it opens.
            s->setVerifyingDeliveryOnly(true);
            s->config()->setOnboardingStep(OnboardingStep::test);
            if (m_openers.openOnboarding) m_openers.openOnboarding();
            break;
        case PopoverAction::signIn:
            openCompanion(AppServices::CompanionRoute::signIn());
            break;
        case PopoverAction::unlockKeyring:
            hidePopoverForPrompt();
            s->unlockKeyring();
            break;
        case PopoverAction::fixAccess:
            showSettings(SettingsPane::connections);
            break;
        }
    });
    connect(shell, &AppShell::wasThisRightClicked, this, [this, s] {
        if (auto last = s->lastRun()) openCompanion(AppServices::CompanionRoute::runDetail(*last));
    });
    connect(shell, &AppShell::whatMattersClicked, this, [this] { showSettings(SettingsPane::whatMatters); });
    connect(shell, &AppShell::settingsClicked, this, [this] { showSettings(SettingsPane::connections); });
    connect(shell, &AppShell::pauseClicked, this, [s] { s->config()->setIsPaused(true); });
    connect(shell, &AppShell::quitClicked, this, [this] {
        if (m_openers.quit) m_openers.quit();
    });
    // Rows and "show more" change only the route through openListRoute. openCompanion, by
    // contrast, also clears the resend error.
    connect(shell, &AppShell::runClicked, this, &AppServicesBinding::openRun);
    connect(shell, &AppShell::showMoreClicked, this,
            [this] { openListRoute(AppServices::CompanionRoute::runHistory()); });
    connect(shell, &AppShell::closeCompanionRequested, this, &AppServicesBinding::closeCompanion);
    connect(shell, &AppShell::cancelSignInRequested, this, [s] { s->cancelSignIn(); });
    connect(shell, &AppShell::beginSignInRequested, this, [s] { s->beginSignIn(); });
    connect(shell, &AppShell::openMessagesRequested, this, &AppServicesBinding::openMessages);
    connect(shell, &AppShell::resendRequested, this, [s](const QString& id) { s->resendBrief(id.toStdString()); });
    // Editing the destination closes the companion first, then opens the connections settings.
    connect(shell, &AppShell::editDestinationRequested, this, [this] {
        closeCompanion();
        showSettings(SettingsPane::connections);
    });
    // The first draw happens at construction, so the shell shows the current state without waiting
    // for a notification.
    render();
}

AppServicesBinding::~AppServicesBinding() {
    *m_alive = false;
}

void AppServicesBinding::scheduleRender() {
    // Many publications arrive together (a refresh sets several fields):
    // draw once, after them.
    if (m_renderQueued) return;
    // The flag is cleared inside the queued call before render runs, so publications made during
    // render queue a new call.
    m_renderQueued = true;
    // The call is queued with this object as context, so it never runs if the binding is destroyed
    // first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_renderQueued = false;
            render();
        },
        Qt::QueuedConnection);
}

void AppServicesBinding::render() {
    const auto& s = *m_services;
    const auto& config = *s.config();
    MenuBarPopoverInputs popover;
    popover.isSignedIn = s.isSignedIn();
    popover.keyringLocked = s.keyringLocked();
    popover.restoringSession = s.restoringSession();
    popover.signingOut = s.signingOut();
    popover.accessState = s.accessState();
    popover.killSwitch = s.killSwitch();
    popover.isHeartbeatInFlight = s.isHeartbeatInFlight();
    popover.helperInFlight = s.helperInFlight();
    popover.iMessageDeliveryUnverified = config.iMessageDeliveryUnverified();
    popover.imessageDeliveryConsentAccepted = config.imessageDeliveryConsentAccepted();
    popover.manualPullsRemaining = s.manualPullsRemaining();
    popover.recentRuns = s.recentRuns();
    popover.isPaused = config.isPaused();
    popover.testMode = config.testMode();
    popover.schedulerStatusWarning = s.schedulerStatusWarning();
    popover.nextScanAt = s.nextScanAt();
    // The refusal is turned into its message text only when one is present.
    if (auto refusal = s.manualCheckRefusal()) popover.manualCheckRefusalMessage = std::string(message(*refusal));
    const bool partial = MenuBarPopoverModel::stateFor(popover) == PopoverState::partial;
    if (partial != m_partial) {
        m_partial = partial;
        if (m_shell->popoverVisible()) m_coverage.start(partial);
    }
    popover.sourceCoverageCheck = m_coverage.sourceCoverageCheck();
    m_shell->setPopoverInputs(popover);

    ActivityWindowInputs activity;
    activity.route = activityRoute(s.companionRoute());
    activity.signingIn = s.signingIn();
    activity.authErrorMessage = s.authErrorMessage();
    activity.recentRuns = s.recentRuns();
    activity.resending = s.resending();
    activity.resendError = s.resendError();
    activity.isPaused = config.isPaused();
    activity.userIMessageHandle = config.userIMessageHandle();
    m_shell->setActivityInputs(activity);
}

// Sets the route and clears any old resend failure. It then renders synchronously, so the window
// already has the new route when it opens.
void AppServicesBinding::openCompanion(AppServices::CompanionRoute route) {
    m_services->setCompanionRoute(std::move(route));
    m_services->setResendError(std::nullopt);
    render();
    m_shell->openActivityWindow();
}

// Looks the id up among the recent runs; an id that is not there opens nothing.
void AppServicesBinding::openRun(const QString& runID) {
    const std::string id = runID.toStdString();
    for (const auto& run : m_services->recentRuns())
        if (run.id == id) return openListRoute(AppServices::CompanionRoute::runDetail(run));
}

void AppServicesBinding::openListRoute(AppServices::CompanionRoute route) {
    // The list's rows change nothing but the route (a resend failure text stays).
    m_services->setCompanionRoute(std::move(route));
    render();
    m_shell->openActivityWindow();
}

void AppServicesBinding::closeCompanion() {
    m_services->setCompanionRoute(std::nullopt);
    render();
    // The window is also closed directly, not only through the cleared route, and only when the
    // shell has one.
    if (m_shell->activityWindow()) m_shell->activityWindow()->close();
}

// The pane is stored before the settings opener runs, and the popover is hidden before that.
void AppServicesBinding::showSettings(SettingsPane pane) {
    m_services->setRequestedSettingsPane(pane);
    m_shell->hidePopover();
    if (m_openers.openSettings) m_openers.openSettings();
}

void AppServicesBinding::hidePopoverForPrompt() {
    // The popover is a popup window: while it shows it holds the pointer and
    // keyboard grab, and the desktop's unlock prompt, another program's
    // window, then cannot take typing. It goes before the prompt is asked
    // for, not after: the hide gives the grab back at once.
    m_shell->hidePopover();
}

void AppServicesBinding::openMessages() {
    // The Messages application of the platform this build stands in for: a
    // desktop has no such application, so the request is recorded and
    // logged as the other platform-only addresses are. Its result is not
    // examined either way.
    m_workspace.open(QUrl::fromLocalFile(QStringLiteral("/System/Applications/Messages.app")).toString().toStdString());
}

} // namespace kestrovel

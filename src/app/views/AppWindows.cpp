/*
 * Creates on demand, and owns, the settings window and the onboarding wizard, together with the
 * models and service adapters they draw from. Each window is built on its first open call and
 * reused after that. Every open call brings the window forward and calls the container's
 * startAsync. One onboarding-services object, made lazily, serves both the wizard and the
 * optional-context sheets hosted by the settings window, and one task runner serves both windows.
 */
#include "app/views/AppWindows.h"

#include "app/views/FloatingWindowAnchor.h"
#include "onboarding/AppServicesOnboarding.h"
#include "onboarding/FeedbackLogReader.h"
#include "onboarding/OnboardingWizardModel.h"
#include "onboarding/QtTaskRunner.h"
#include "onboarding/views/OnboardingWizardView.h"
#include "onboarding/views/OptionalContextSheet.h"
#include "settings/QtViewDispatch.h"
#include "settings/SourceRowModel.h"
#include "settings/views/SettingsWindow.h"
#include "uikit/ProductConstants.h"
#include "uikit/views/DoubleClickTiming.h"

#include <QApplication>
#include <QDialog>
#include <QVBoxLayout>

namespace kestrovel {

namespace {

// Maps a settings row state onto the readability value the onboarding services take. error, and
// any kind not listed in the switch, gives error.
SourceReadability readability(const SourceRowState& state) {
    switch (state.kind) {
    case SourceRowState::Kind::connected:
        return SourceReadability::connected;
    case SourceRowState::Kind::checking:
        return SourceReadability::checking;
    case SourceRowState::Kind::notConfigured:
        return SourceReadability::notConfigured;
    case SourceRowState::Kind::permissionDenied:
        return SourceReadability::permissionDenied;
    case SourceRowState::Kind::locked:
        return SourceReadability::locked;
    case SourceRowState::Kind::error:
        break;
    }
    return SourceReadability::error;
}

// Mail, Messages and notifications, read the way the settings rows read them.
std::function<std::vector<SourceReadability>()> sourceReader(std::string home) {
    // Captures the home directory by value and builds fresh providers on each call, so every read
    // reports the current state rather than a snapshot.
    return [home] {
        const auto providers = SourceProviders::forHome(home);
        // The order is fixed: mail, messages, notifications.
        return std::vector<SourceReadability>{
            readability(SourceRowModel::read(*providers.mail, stateForMailIndexFailure)),
            readability(SourceRowModel::read(*providers.messages, stateForMailIndexFailure)),
            readability(SourceRowModel::read(*providers.notifications, stateForNotificationsFailure)),
        };
    };
}

// Shows the window, puts it above its siblings and gives it focus, in that order.
void bringForward(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

// m_workspace is built from m_hooks after m_hooks has been moved in. That works only because
// m_hooks is declared before m_workspace.
AppWindows::AppWindows(std::shared_ptr<AppServices> services, std::shared_ptr<UiExecutor> ui, Hooks hooks,
                       QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_ui(std::move(ui)), m_hooks(std::move(hooks)),
      m_workspace(m_hooks.settings.openURL), m_runner(std::make_unique<QtTaskRunner>(this)) {}

AppWindows::~AppWindows() {
    // The views refer to their models and services: views first. The settings
    // window may be showing a sheet over the onboarding services.
    m_settingsWindow.reset();
    m_wizardView.reset();
    m_wizardModel.reset();
    // The onboarding services go after the wizard model and the views, which hold references to
    // them; the settings services go last because the settings window refers to them.
    m_onboardingServices.reset();
    m_settingsServices.reset();
}

void AppWindows::openSettings() {
    if (!m_settingsWindow) {
        // Works on a copy, so m_hooks keeps exactly what the caller passed in.
        auto hooks = m_hooks.settings;
        // The settings window opens the wizard through this object, so there is still only one
        // wizard.
        hooks.openOnboardingWindow = [this] { openOnboarding(); };
        // A privacy-settings opener is supplied only when the caller gave none.
        if (!hooks.openPrivacySettings)
            hooks.openPrivacySettings = [this](const std::string& anchor) {
                SystemSettings::openPrivacyPane(m_workspace, anchor);
            };
        // The settings services are made only together with the window, and therefore only once.
        m_settingsServices = std::make_unique<AppServicesSettings>(m_services, m_ui, std::move(hooks));
        SettingsWindow::Hosted hosted;
        // Builds a new pane on each call. The version string joins appVersion, a plus sign and
        // buildNumber.
        hosted.feedbackPane = [this]() -> QWidget* {
            const auto& build = m_hooks.settings;
            return new FeedbackPane(
                FeedbackPane::servicesFor(m_services, build.appVersion + "+" + build.buildNumber, build.buildMode),
                *m_runner);
        };
        hosted.optionalContext = [this](QWidget* parent, std::function<void()> closed) {
            presentOptionalContext(parent, std::move(closed));
        };
        // The window receives a reference to m_settingsServices, which must outlive it; the
        // destructor's order ensures that.
        m_settingsWindow = std::make_unique<SettingsWindow>(*m_settingsServices, qtViewDispatch(), std::move(hosted));
    } else if (!m_settingsWindow->isVisible()) {
        // Closed since it was last shown: what the panes held is gone.
        m_settingsWindow->startAfresh();
    }
    bringForward(m_settingsWindow.get());
    // Called after the window is shown, on every open call, whether the window is new or reused.
    m_settingsWindow->takeRequest();
    // The first window shown under a test host starts the container; later
    // calls only re-check the agent and reload the run history.
    m_services->startAsync();
}

// Made on first use by either window, then shared by both.
AppServicesOnboarding& AppWindows::onboardingServices() {
    if (!m_onboardingServices)
        m_onboardingServices = std::make_unique<AppServicesOnboarding>(
            m_services, m_ui, sourceReader(m_hooks.settings.homeDirectory), [this] { openSettings(); });
    return *m_onboardingServices;
}

void AppWindows::presentOptionalContext(QWidget* parent, std::function<void()> closed) {
    auto* dialog = new QDialog(parent);
    // The dialog deletes itself once it is closed, so nothing here holds on to it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("optionalContext"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sheet's done callback accepts the dialog, which emits finished and then deletes it.
    layout->addWidget(new OptionalContextSheet(onboardingServices(), *m_runner, [dialog] { dialog->accept(); }));
    // Tied to the presenting pane: a pane that has gone refreshes nothing.
    connect(dialog, &QDialog::finished, parent, [closed = std::move(closed)] {
        // An empty callback is skipped.
        if (closed) closed();
    });
    // open() shows the dialog as window-modal to its parent and returns at once.
    dialog->open();
}

void AppWindows::openOnboarding() {
    if (!m_wizardView) {
        auto& onboarding = onboardingServices();
        OnboardingWizardModel::Hooks hooks;
        hooks.quit = m_hooks.quit;
        // Only hides the wizard. The view and its model stay alive, so reopening it keeps its
        // state.
        hooks.closeWindow = [this] {
            if (m_wizardView) m_wizardView->hide();
        };
        hooks.activate = [this] {
            if (m_wizardView) bringForward(m_wizardView.get());
        };
        hooks.relaunch = m_hooks.relaunch;
        m_wizardModel =
            std::make_unique<OnboardingWizardModel>(*m_services->config(), onboarding, *m_runner, m_workspace,
                                                    std::move(hooks), SignOut::platformDoubleClickTiming());
        std::vector<OnboardingWizardView::LegalLink> legal{{"Privacy Policy", std::string(product::privacyPolicyURL)},
                                                           {"Terms", std::string(product::termsURL)}};
        m_wizardView = std::make_unique<OnboardingWizardView>(*m_wizardModel, m_workspace, std::move(legal));
        // Each call builds a new sheet over the shared onboarding services.
        m_wizardView->optionalContextSheet = [this](std::function<void()> done) -> QWidget* {
            return new OptionalContextSheet(onboardingServices(), *m_runner, std::move(done));
        };
        // Above other windows and centred whenever it is shown.
        FloatingWindowAnchor::attach(m_wizardView.get());
    }
    bringForward(m_wizardView.get());
    // Called on every open, as openSettings does.
    m_services->startAsync();
}

} // namespace kestrovel

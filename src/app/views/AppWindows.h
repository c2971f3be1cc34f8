#pragma once

// The windows the tray opens on request but does not draw itself: the
// settings window and the first-run wizard, each over the service container.
// There is at most one of each; asking again brings the open one forward.
// Both are made on first request and live until this object goes.

#include "appservices/AppServices.h"
#include "onboarding/SystemSettings.h"
#include "onboarding/views/FeedbackPane.h"
#include "settings/AppServicesSettings.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kestrovel {

class AppServicesOnboarding;
class OnboardingWizardModel;
class OnboardingWizardView;
class QtTaskRunner;
class SettingsWindow;
class UiExecutor;

class AppWindows final : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The settings window's shell hooks; the opener of the wizard is
        // filled in here, and the privacy settings when none is given.
        AppServicesSettings::ShellHooks settings;
        std::function<void()> quit;
        // Throws when no new instance could be started at once; calls its
        // argument on the UI thread when that turns out later.
        std::function<void(std::function<void()> failed)> relaunch;
    };

    AppWindows(std::shared_ptr<AppServices> services, std::shared_ptr<UiExecutor> ui, Hooks hooks,
               QObject* parent = nullptr);
    ~AppWindows() override;

    // The settings window, showing the pane requested through the container.
    void openSettings();
    void openOnboarding();

    SettingsWindow* settingsWindow() const { return m_settingsWindow.get(); }
    OnboardingWizardView* onboardingWindow() const { return m_wizardView.get(); }

private:
    // Shared by the wizard and the settings window's hosted views.
    AppServicesOnboarding& onboardingServices();
    void presentOptionalContext(QWidget* parent, std::function<void()> closed);

    std::shared_ptr<AppServices> m_services;
    std::shared_ptr<UiExecutor> m_ui;
    Hooks m_hooks;
    RecordingWorkspace m_workspace;
    std::unique_ptr<QtTaskRunner> m_runner;
    std::unique_ptr<AppServicesSettings> m_settingsServices;
    std::unique_ptr<SettingsWindow> m_settingsWindow;
    std::unique_ptr<AppServicesOnboarding> m_onboardingServices;
    std::unique_ptr<OnboardingWizardModel> m_wizardModel;
    std::unique_ptr<OnboardingWizardView> m_wizardView;
};

} // namespace kestrovel

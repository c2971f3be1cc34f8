#pragma once

// Binds the shell's windows to the service container: every publication of
// the container or of the settings redraws them (once per turn of the event
// loop), and every command of the windows becomes a container operation.

#include "app/PopoverCoverageRefresh.h"
#include "appservices/AppServices.h"
#include "onboarding/SystemSettings.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kestrovel {

class AppShell;

class AppServicesBinding : public QObject {
    Q_OBJECT
public:
    // Windows this shell does not own, opened on request; empty: nothing opens.
    struct Openers {
        std::function<void()> openSettings; // after requestedSettingsPane was set
        std::function<void()> openOnboarding;
        std::function<void()> quit;
    };

    // The popover's coverage refresh reads the user's own sources and the
    // container's calendar permission, off the UI thread.
    AppServicesBinding(std::shared_ptr<AppServices> services, AppShell* shell, Openers openers,
                       QObject* parent = nullptr);
    AppServicesBinding(std::shared_ptr<AppServices> services, AppShell* shell, Openers openers,
                       PopoverCoverageRefresh::Dependencies coverage, QObject* parent = nullptr);
    ~AppServicesBinding() override;

    // Draws the current state at once.
    void render();
    void openCompanion(AppServices::CompanionRoute route);

    const PopoverCoverageRefresh& coverage() const { return m_coverage; }
    // Where addresses that only the platform this build stands in for can
    // open (the Messages application) are recorded.
    const RecordingWorkspace& workspace() const { return m_workspace; }

    // The coverage refresh over the user's home folder and the container's calendar.
    static PopoverCoverageRefresh::Dependencies standardCoverage(const AppServices& services);

private:
    void scheduleRender();
    void showSettings(SettingsPane pane);
    void openRun(const QString& runID);
    void openListRoute(AppServices::CompanionRoute route);
    void closeCompanion();
    // Before any operation that may show the desktop's unlock prompt.
    void hidePopoverForPrompt();
    void openMessages();

    std::shared_ptr<AppServices> m_services;
    AppShell* m_shell;
    Openers m_openers;
    PopoverCoverageRefresh m_coverage;
    RecordingWorkspace m_workspace;
    // Whether the popover showed the partial state at the last drawing.
    bool m_partial = false;
    AppServices::Subscription m_subscription;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_renderQueued = false;
};

} // namespace kestrovel

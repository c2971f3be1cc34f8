/*
 * Declares the single SettingsServices implementation, which holds the container, the UI executor
 * and a copy of the shell hooks. Most accessors are inline one-line forwards, so each read sees
 * the container's current value. The stateful parts live in the cpp: the observer list, the cached
 * last scheduler fire and the blocking bridges. Absent shell hooks fall back to doing nothing or
 * returning false, except relaunchApp, which throws.
 */
#pragma once

// The settings window's services over the application's container. Published
// values are read from the container on the UI thread; the blocking
// operations, which the settings models call on a worker, hand the
// container's own operation to the UI thread and wait for its completion
// there. What belongs to the application shell (windows, the browser, the
// updater, crash reporting, relaunch) comes in as hooks.

#include "appservices/AppServices.h"
#include "settings/SettingsServices.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrovel {

class AppServicesSettings final : public SettingsServices {
public:
    // Every callable is optional. A default-constructed set reports version "0", build "0", the
    // shipped mode and an empty home directory.
    struct ShellHooks {
        std::function<void()> openOnboardingWindow;
        std::function<void(const std::string& url)> openURL;
        std::function<void(const std::string& anchor)> openPrivacySettings;
        // Throws when it cannot at once; calls its argument on the UI thread
        // when it fails later.
        std::function<void(std::function<void()> failed)> relaunchApp;
        std::function<void()> terminateApp;
        std::function<bool()> crashReportingStarted;
        std::function<void(const std::string& text)> captureCrashReportMessage;
        std::string appVersion = "0";
        std::string buildNumber = "0";
        BuildMode buildMode = BuildMode::shipped;
        std::string homeDirectory;
    };

    AppServicesSettings(std::shared_ptr<AppServices> services, std::shared_ptr<UiExecutor> ui, ShellHooks hooks);

    AppConfig& config() override;
    BuildMode buildMode() const override { return m_hooks.buildMode; }
    std::string homeDirectory() const override { return m_hooks.homeDirectory; }

    int addChangeObserver(std::function<void()> observer) override;
    void removeChangeObserver(int id) override;
    // Forwarded on every call, so the settings see whatever the container holds at that moment.
    bool isSignedIn() const override { return m_services->isSignedIn(); }
    bool keyringLocked() const override { return m_services->keyringLocked(); }
    bool restoringSession() const override { return m_services->restoringSession(); }
    bool signingOut() const override { return m_services->signingOut(); }
    std::optional<std::string> signedInEmail() const override { return m_services->signedInEmail(); }
    std::optional<std::string> authErrorMessage() const override { return m_services->authErrorMessage(); }
    std::optional<SettingsPane> requestedSettingsPane() const override { return m_services->requestedSettingsPane(); }
    void setRequestedSettingsPane(std::optional<SettingsPane> pane) override {
        m_services->setRequestedSettingsPane(pane);
    }
    void setVerifyingDeliveryOnly(bool value) override { m_services->setVerifyingDeliveryOnly(value); }
    const std::vector<HeartbeatRun>& recentRuns() const override { return m_services->recentRuns(); }
    // Unlike its neighbours, this is answered from the cached copy rather than from the container
    // directly.
    const std::optional<SchedulerFireRecord>& lastSchedulerFire() const override;
    std::optional<std::string> stoppedSchedulerFireID() const override { return m_services->stoppedSchedulerFireID(); }
    const std::optional<HeartbeatRun>& lastCompletedScheduledRun() const override {
        return m_services->lastCompletedScheduledRun();
    }
    ContactNameCacheStats contactNameCacheStats() const override { return m_services->contactNameCacheStats(); }
    std::string schedulerAgentStatusName() const override;
    bool schedulerAgentIsHealthy() const override;
    std::optional<std::string> schedulerStatusWarning() const override { return m_services->schedulerStatusWarning(); }
    std::string activeScheduleDescription() const override { return m_services->activeScheduleDescription(); }

    EventKitPermission calendarPermission() override;
    bool requestCalendarPermission() override;
    void requestAutomationGrant() override;
    void signOut() override;
    void signInWithGoogle() override;
    void unlockKeyring() override;
    void deleteAccount() override;
    long long deleteAllLocalRuns() override;
    void reconcileSchedulerAgent() override { m_services->reconcileSchedulerAgent(); }
    void runSchedulerHelperOnce() override;
    bool requestContactsPermission() override;
    void refreshRuns() override;
    ContactsAuthorization contactsAuthorization() override;

    // Empty hooks are skipped through call, so these actions do nothing when the shell supplies
    // none.
    void openOnboardingWindow() override { call(m_hooks.openOnboardingWindow); }
    void openURL(const std::string& url) override {
        if (m_hooks.openURL) m_hooks.openURL(url);
    }
    void openPrivacySettings(const std::string& anchor) override {
        if (m_hooks.openPrivacySettings) m_hooks.openPrivacySettings(anchor);
    }
    void relaunchApp(std::function<void()> failed) override;
    void terminateApp() override { call(m_hooks.terminateApp); }
    bool crashReportingStarted() const override {
        // False when the shell supplied no hook, without calling anything.
        return m_hooks.crashReportingStarted && m_hooks.crashReportingStarted();
    }
    void captureCrashReportMessage(const std::string& text) override {
        if (m_hooks.captureCrashReportMessage) m_hooks.captureCrashReportMessage(text);
    }
    std::string appVersion() const override { return m_hooks.appVersion; }
    std::string buildNumber() const override { return m_hooks.buildNumber; }

private:
    // Runs f only when it holds a target; calling an empty std::function would throw
    // bad_function_call.
    static void call(const std::function<void()>& f) {
        if (f) f();
    }
    // Notifies the settings observers from a copy of the list.
    void publish();
    // Worker thread: runs `start` on the UI thread and waits until it calls
    // the completion it is given.
    void onUiAndWait(const std::function<void(std::function<void()> finished)>& start);

    std::shared_ptr<AppServices> m_services;
    std::shared_ptr<UiExecutor> m_ui;
    ShellHooks m_hooks;
    // Pairs of id and callback in registration order, which is the order publish calls them in.
    std::vector<std::pair<int, std::function<void()>>> m_observers;
    // The last id handed out; zero means none yet.
    int m_nextObserver = 0;
    // Keeps the container observation made in the constructor for as long as this object holds it.
    AppServices::Subscription m_subscription;
    // Refreshed only when the container reports a recentSchedulerFires change.
    std::optional<SchedulerFireRecord> m_lastFire;
    // Only weak copies leave this object, in the config observer, so they expire when this object
    // and its flag are destroyed.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace kestrovel

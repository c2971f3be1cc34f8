#pragma once

// What the settings window needs of the application's service container, in
// one place. Published values are read and written on the UI thread; the
// operations block and are called by the models on a worker (never on the
// UI thread). The application binds this to its container; tests bind it to
// a fake over real settings files and the real store.

#include "settings/SettingsPane.h"
#include "sources/EventKitPermission.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class AppConfig;
struct HeartbeatRun;
struct SchedulerFireRecord;
struct ContactNameCacheStats;

enum class ContactsAuthorization { notDetermined, restricted, denied, authorized, unknown };

class SettingsServices {
public:
    virtual ~SettingsServices() = default;

    virtual AppConfig& config() = 0;
    virtual BuildMode buildMode() const = 0;
    // The user's home folder, under which the source readers look.
    virtual std::string homeDirectory() const = 0;

    // Published fields. A change of any of them, or of a setting in config(),
    // calls the observers on the UI thread.
    virtual int addChangeObserver(std::function<void()> observer) = 0;
    virtual void removeChangeObserver(int id) = 0;
    virtual bool isSignedIn() const = 0;
    // Nobody is signed in because the keyring holding the session was locked
    // when last read; never while signed in.
    virtual bool keyringLocked() const = 0;
    // Nobody is held yet while a restore reads or renews the stored session
    // from an open keyring.
    virtual bool restoringSession() const = 0;
    // A sign-out is under way (from any window).
    virtual bool signingOut() const = 0;
    virtual std::optional<std::string> signedInEmail() const = 0;
    virtual std::optional<std::string> authErrorMessage() const = 0;
    virtual std::optional<SettingsPane> requestedSettingsPane() const = 0;
    virtual void setRequestedSettingsPane(std::optional<SettingsPane> pane) = 0;
    virtual void setVerifyingDeliveryOnly(bool value) = 0;
    // Newest first.
    virtual const std::vector<HeartbeatRun>& recentRuns() const = 0;
    virtual const std::optional<SchedulerFireRecord>& lastSchedulerFire() const = 0;
    // The last fire's id when its pass stopped before it finished (its
    // stored outcome stays `scan_started`); changes with lastSchedulerFire.
    virtual std::optional<std::string> stoppedSchedulerFireID() const = 0;
    virtual const std::optional<HeartbeatRun>& lastCompletedScheduledRun() const = 0;
    virtual ContactNameCacheStats contactNameCacheStats() const = 0;
    // "Enabled", "Not registered", "Requires approval", "Not found", "Unknown".
    virtual std::string schedulerAgentStatusName() const = 0;
    virtual bool schedulerAgentIsHealthy() const = 0;
    virtual std::optional<std::string> schedulerStatusWarning() const = 0;
    virtual std::string activeScheduleDescription() const = 0;

    // Blocking operations (a worker calls them).
    virtual EventKitPermission calendarPermission() = 0;
    virtual bool requestCalendarPermission() = 0;
    // Throws MessagesSenderError or another error.
    virtual void requestAutomationGrant() = 0;
    virtual void signOut() = 0;
    virtual void signInWithGoogle() = 0;
    // Asks the desktop to unlock the keyring, then reads the session again;
    // returns once the person has answered.
    virtual void unlockKeyring() = 0;
    // Throws AccountDeletionError when the service refuses; nothing local is
    // removed then.
    virtual void deleteAccount() = 0;
    // The number of runs removed; throws the store's error.
    virtual long long deleteAllLocalRuns() = 0;
    virtual void reconcileSchedulerAgent() = 0;
    virtual void runSchedulerHelperOnce() = 0;
    virtual bool requestContactsPermission() = 0;
    virtual void refreshRuns() = 0;
    virtual ContactsAuthorization contactsAuthorization() = 0;

    // Application actions (UI thread).
    virtual void openOnboardingWindow() = 0;
    virtual void openURL(const std::string& url) = 0;
    // "Privacy_AllFiles", "Privacy_Calendars", "Privacy_Automation".
    virtual void openPrivacySettings(const std::string& anchor) = 0;
    // Starts a new instance and ends this one; throws when it cannot at once.
    // `failed` runs on the UI thread when it turns out later that it could
    // not (the opener failed or never finished); this one then keeps running.
    virtual void relaunchApp(std::function<void()> failed) = 0;
    virtual void terminateApp() = 0;
    virtual bool crashReportingStarted() const = 0;
    virtual void captureCrashReportMessage(const std::string& text) = 0;
    virtual std::string appVersion() const = 0;
    virtual std::string buildNumber() const = 0;
};

// Observes the published fields for as long as it lives.
class ServicesSubscription {
public:
    ServicesSubscription(SettingsServices& services, std::function<void()> observer)
        : m_services(services), m_id(services.addChangeObserver(std::move(observer))) {}
    ~ServicesSubscription() { m_services.removeChangeObserver(m_id); }
    ServicesSubscription(const ServicesSubscription&) = delete;
    ServicesSubscription& operator=(const ServicesSubscription&) = delete;

private:
    SettingsServices& m_services;
    int m_id;
};

} // namespace kestrovel

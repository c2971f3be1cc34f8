/*
 * Implements SettingsServices for tests and screenshots. Reads answer straight from public fields,
 * and each action increments a public counter or calls an optional hook that may throw to simulate
 * failure. Change observers are kept here by integer id. publish() runs them whenever the
 * underlying AppConfig reports a change or a test calls it directly. Calendar permission is the
 * only state read and written under the mutex. unlocks is the only atomic counter.
 */
#pragma once

// A settings services over plain values and a real AppConfig whose settings
// live in a plist file under a given home folder: the container's stand-in
// for the screenshots and the tests. Its operations answer what the fields
// say and count their calls.

#include "foundation/AppConfig.h"
#include "foundation/store/ContactNameCacheEntry.h"
#include "foundation/store/HeartbeatRun.h"
#include "foundation/store/SchedulerFireRecord.h"
#include "settings/SettingsServices.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class Clock;

class FixtureSettingsServices final : public SettingsServices {
public:
    explicit FixtureSettingsServices(const std::filesystem::path& home, BuildMode mode = BuildMode::debug,
                                     std::shared_ptr<Clock> clock = {});

    AppConfig& config() override { return *m_config; }
    BuildMode buildMode() const override { return m_buildMode; }
    std::string homeDirectory() const override { return m_home.string(); }
    // Ids start at 1 and only grow, so an id is never reused after removal.
    int addChangeObserver(std::function<void()> observer) override {
        m_observers.emplace_back(++m_nextObserver, std::move(observer));
        return m_nextObserver;
    }
    void removeChangeObserver(int id) override {
        // Removing an unknown or already removed id does nothing.
        std::erase_if(m_observers, [id](const auto& o) { return o.first == id; });
    }
    std::size_t observerCount() const { return m_observers.size(); }
    void publish() {
        // Iterates over a copy, so an observer may add or remove observers during publish. One
        // removed mid-round is still called this round.
        auto observers = m_observers;
        for (auto& o : observers)
            o.second();
    }

    bool isSignedIn() const override { return signedIn; }
    bool keyringLocked() const override { return keyringIsLocked; }
    bool restoringSession() const override { return restoring; }
    bool signingOut() const override { return signOutUnderWay; }
    std::optional<std::string> signedInEmail() const override { return email; }
    std::optional<std::string> authErrorMessage() const override { return authError; }
    std::optional<SettingsPane> requestedSettingsPane() const override { return requestedPane; }
    void setRequestedSettingsPane(std::optional<SettingsPane> pane) override { requestedPane = pane; }
    void setVerifyingDeliveryOnly(bool value) override { verifyingDeliveryOnly = value; }
    const std::vector<HeartbeatRun>& recentRuns() const override { return runs; }
    const std::optional<SchedulerFireRecord>& lastSchedulerFire() const override { return fire; }
    std::optional<std::string> stoppedSchedulerFireID() const override { return stoppedFireID; }
    const std::optional<HeartbeatRun>& lastCompletedScheduledRun() const override { return completedRun; }
    ContactNameCacheStats contactNameCacheStats() const override { return cacheStats; }
    std::string schedulerAgentStatusName() const override { return agentStatus; }
    // Healthy only when the status text is exactly "Enabled", the field's default.
    bool schedulerAgentIsHealthy() const override { return agentStatus == "Enabled"; }
    std::optional<std::string> schedulerStatusWarning() const override { return agentWarning; }
    // Always the same fixed schedule text, whatever the config holds.
    std::string activeScheduleDescription() const override { return "Daily (08:00)"; }

    EventKitPermission calendarPermission() override;
    bool requestCalendarPermission() override;
    void requestAutomationGrant() override;
    void signOut() override;
    void signInWithGoogle() override { ++signIns; }
    void unlockKeyring() override { ++unlocks; }
    void deleteAccount() override;
    long long deleteAllLocalRuns() override;
    void reconcileSchedulerAgent() override { ++reconciles; }
    void runSchedulerHelperOnce() override { ++helperRuns; }
    // Counts the request and always reports it granted, without changing `contacts`.
    bool requestContactsPermission() override { return ++contactsRequests, true; }
    void refreshRuns() override { ++runRefreshes; }
    ContactsAuthorization contactsAuthorization() override { return contacts; }

    void openOnboardingWindow() override { ++onboardingOpened; }
    void openURL(const std::string& url) override { openedURLs.push_back(url); }
    void openPrivacySettings(const std::string& anchor) override { openedAnchors.push_back(anchor); }
    void relaunchApp(std::function<void()> failed) override;
    void terminateApp() override { ++terminations; }
    bool crashReportingStarted() const override { return crashStarted; }
    void captureCrashReportMessage(const std::string& text) override { crashMessages.push_back(text); }
    // Fixed version and build strings, so texts built from them, such as the test event, are
    // predictable.
    std::string appVersion() const override { return "1.4"; }
    std::string buildNumber() const override { return "212"; }

    // Stand-in state, set by the tests.
    bool signedIn = false;
    bool keyringIsLocked = false;
    bool restoring = false;
    bool signOutUnderWay = false;
    std::optional<std::string> email;
    std::optional<std::string> authError;
    std::optional<SettingsPane> requestedPane;
    bool verifyingDeliveryOnly = false;
    std::vector<HeartbeatRun> runs;
    std::optional<SchedulerFireRecord> fire;
    std::optional<std::string> stoppedFireID;
    std::optional<HeartbeatRun> completedRun;
    ContactNameCacheStats cacheStats;
    std::string agentStatus = "Enabled";
    std::optional<std::string> agentWarning;
    EventKitPermission calendar = EventKitPermission::notDetermined;
    // A calendar request succeeds by default. A test sets this to denied to make requests fail.
    EventKitPermission calendarAfterRequest = EventKitPermission::granted;
    ContactsAuthorization contacts = ContactsAuthorization::notDetermined;
    std::function<void()> automationProbe;  // throws to fail; empty: succeeds
    std::function<void()> accountDeletion;  // throws to fail
    std::function<long long()> runDeletion; // throws to fail
    // Throws to fail at once; keeps or calls its argument to fail later.
    std::function<void(std::function<void()> failed)> relaunch;
    bool crashStarted = false;

    // Plain ints, so they must be read on the thread that calls the operations.
    int automationProbes = 0, signIns = 0, signOuts = 0, deletions = 0, reconciles = 0, helperRuns = 0,
        contactsRequests = 0, runRefreshes = 0, onboardingOpened = 0, terminations = 0, calendarRequests = 0;
    std::vector<std::string> openedURLs, openedAnchors, crashMessages;
    // Counted on the worker the pane sends it to, read on the test's thread.
    std::atomic<int> unlocks{0};

private:
    std::filesystem::path m_home;
    BuildMode m_buildMode;
    std::shared_ptr<AppConfig> m_config;
    // Each entry pairs the id returned by addChangeObserver with its callback, kept in insertion
    // order.
    std::vector<std::pair<int, std::function<void()>>> m_observers;
    int m_nextObserver = 0;
    // Held only by calendarPermission and requestCalendarPermission. No other field is protected
    // by it.
    std::mutex m_mutex;
};

// A run record with the fields the settings views read.
HeartbeatRun settingsRun(std::string id, double finishedAt, std::optional<std::vector<std::string>> channelsRead,
                         HeartbeatRun::Status status = HeartbeatRun::Status::success);

} // namespace kestrovel

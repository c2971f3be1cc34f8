#pragma once

// The composition root of a scan, the same in both programs: it builds, in
// one fixed order, every object a heartbeat run needs (keychain items, the
// session lock and service, the device signer, the contact-name resolver, the
// calendar, the service clients, the optional local model with its journal,
// and the runner), and owns them for the life of the process. Every client
// reads the settings through one function that loads a fresh snapshot on
// each call, so a change made in the application reaches the next request of
// either program without a rebuild.

#include "foundation/HeartbeatRuntimeConfig.h"
#include "scan/ScanCoreEnvironmenting.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class AccountDeletionClient;
class AuthService;
class CalendarProvider;
class ChannelProvider;
class Clock;
class ContactNameResolver;
class DeviceSigner;
class EventStore;
class HeartbeatRunStages;
class HeartbeatRunner;
class HeartbeatStateStore;
class HttpSession;
class KeychainBackend;
class KillSwitchClienting;
class MessagesSender;
class ModelDecisionJournal;
class ServerClienting;
class Sleeper;
class SleepWakeObserver;
class StatusReporter;
class SupabaseAuthClienting;
class UserDefaults;
class HeartbeatInferenceClienting;
struct RunnerConfig;

// The keychain service name of both keychain items.
namespace KeychainService {
inline constexpr const char* kestrovel = "app.kestrovel.mac";
}

class HeartbeatEnvironment final : public ScanCoreEnvironmenting {
public:
    using RuntimeConfigProvider = std::function<HeartbeatRuntimeConfig()>;
    using DeviceLabelProvider = std::function<std::optional<std::string>()>;
    // The finish of a run after its items are prepared (ranking, delivery and
    // the finishes), built over the runner's collaborators.
    using StagesFactory = std::function<std::shared_ptr<HeartbeatRunStages>()>;

    static constexpr double serverTimeoutSeconds = 120;
    static constexpr double killSwitchTimeoutSeconds = 15;
    static constexpr double statusTimeoutSeconds = 10;
    static constexpr double accountDeletionTimeoutSeconds = 60;
    static constexpr double collectionFallbackSeconds = 3600;
    static constexpr double wakeCatchUpThresholdSeconds = 7200;
    static constexpr int journalRetentionDays = 14;
    static constexpr std::int64_t journalMaximumBytes = 134217728;
    static constexpr const char* localModelEndpoint = "http://127.0.0.1:11434";

    // The operating system's facilities the environment is built over. Each
    // empty member stands for the real one; tests replace what they must.
    struct Platform {
        std::shared_ptr<KeychainBackend> keychain;                      // the secret service
        std::shared_ptr<HttpSession> session;                           // the shared HTTP session
        std::shared_ptr<SleepWakeObserver> workspaceNotificationCenter; // logind's sleep and wake
        std::shared_ptr<EventStore> eventStore;                         // ~/Library/Calendars
        std::shared_ptr<Clock> clock;                                   // the system clock
        std::shared_ptr<UserDefaults> standardDefaults;                 // this program's own domain
        std::shared_ptr<UserDefaults> sharedDefaults;                   // the settings both programs read
        std::optional<std::map<std::string, std::string>> environment;  // the process environment
        std::filesystem::path sessionLockPath;                          // the shared session lock
        std::shared_ptr<Sleeper> sessionLockSleeper;                    // paces its polling
        std::shared_ptr<Sleeper> serverRetrySleeper;                    // the heartbeat client's waits between attempts
        std::optional<std::string> appVersion;                          // the main bundle's version
        // The most recent due slot the wake catch-up looks for: the
        // production schedule's in the current calendar.
        std::function<std::optional<double>(double now)> mostRecentDueSlot;
        StagesFactory stages; // the run's own finish
        // Whether this program may show the desktop's prompt to unlock a
        // locked keyring: the tray application may, the helper never.
        bool keychainUnlockPrompts = false;
    };

    // Builds the environment of this program from its settings, its Info.plist
    // and the runtime configuration. Never fails: a state store that cannot be
    // opened on disk is replaced by one in memory for the whole process (with
    // one error line), a local model that cannot be configured is left out
    // (with one warning).
    static std::shared_ptr<HeartbeatEnvironment> live(std::shared_ptr<SupabaseAuthClienting> authClient);
    static std::shared_ptr<HeartbeatEnvironment> live(std::shared_ptr<SupabaseAuthClienting> authClient,
                                                      Platform platform);

    // Builds every service in order over the given store and sender; does no
    // network or database work. Both functions are called from any thread,
    // many times.
    HeartbeatEnvironment(std::shared_ptr<HeartbeatStateStore> store, std::shared_ptr<SupabaseAuthClienting> authClient,
                         RuntimeConfigProvider runtimeConfigProvider, DeviceLabelProvider deviceLabelProvider,
                         std::shared_ptr<MessagesSender> sender, Platform platform);
    HeartbeatEnvironment(std::shared_ptr<HeartbeatStateStore> store, std::shared_ptr<SupabaseAuthClienting> authClient,
                         RuntimeConfigProvider runtimeConfigProvider, DeviceLabelProvider deviceLabelProvider,
                         std::shared_ptr<MessagesSender> sender);
    // Tears the services down in the reverse order of construction.
    ~HeartbeatEnvironment() override;
    HeartbeatEnvironment(const HeartbeatEnvironment&) = delete;
    HeartbeatEnvironment& operator=(const HeartbeatEnvironment&) = delete;

    // ScanCoreEnvironmenting.
    HeartbeatStateStore& store() override { return *m_store; }
    // The pause flag of a fresh settings snapshot.
    bool isPaused() override;
    // Where prompts are allowed, and the person's action has not asked yet.
    void askToUnlockKeychain() override;
    // Restores the stored session under the session lock (waiting at most its
    // time-out), then starts the device registration in the background. Where
    // prompts are allowed, first asks to unlock a locked keyring.
    SessionRestore restoreAuthSession() override;
    void runManualScan() override;
    bool runScheduledScan(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced) override;

    // Starts the device registration in the background and returns at once.
    void registerDeviceIfNeeded();
    // Resolves the names of the `limit` most recent Messages senders into the
    // caches; nothing while paused. Never throws.
    void warmContactNameCacheFromMessages(int limit);
    // Waits for the background work this environment started (device
    // registrations, the runner's status reports and catch-ups); a stop of
    // the calling task asks it to end early. Programs call it before exit.
    void drainBackgroundWork();

    // The runner's configuration for the next run, from a fresh snapshot.
    RunnerConfig makeRunnerConfig() const;
    // The channel providers of the next run: the fixture set in test mode,
    // the readers of the user's Mail, Messages and notifications otherwise.
    std::vector<std::shared_ptr<ChannelProvider>> makeProviders() const;

    const std::shared_ptr<HeartbeatStateStore>& storePointer() const { return m_store; }
    const std::shared_ptr<AuthService>& authService() const { return m_authService; }
    const std::shared_ptr<CalendarProvider>& calendarProvider() const { return m_calendarProvider; }
    const std::shared_ptr<MessagesSender>& sender() const { return m_sender; }
    const std::shared_ptr<ServerClienting>& serverClient() const { return m_serverClient; }
    const std::shared_ptr<KillSwitchClienting>& killSwitchClient() const { return m_killSwitchClient; }
    const std::shared_ptr<StatusReporter>& statusReporter() const { return m_statusReporter; }
    const std::shared_ptr<HeartbeatRunner>& runner() const { return m_runner; }
    const std::shared_ptr<AccountDeletionClient>& accountDeletionClient() const { return m_accountDeletionClient; }
    const std::shared_ptr<DeviceSigner>& deviceSigner() const { return m_deviceSigner; }
    const std::shared_ptr<ContactNameResolver>& contactsResolver() const { return m_contactsResolver; }
    const RuntimeConfigProvider& runtimeConfigProvider() const { return m_runtimeConfigProvider; }
    // Present only when the local-model flag was set and both built.
    const std::shared_ptr<HeartbeatInferenceClienting>& localModelClient() const { return m_localModelClient; }
    const std::shared_ptr<ModelDecisionJournal>& decisionJournal() const { return m_decisionJournal; }

private:
    struct Background;

    void buildLocalModel();
    std::filesystem::path homeDirectory() const;

    Platform m_platform;
    std::shared_ptr<HeartbeatStateStore> m_store;
    RuntimeConfigProvider m_runtimeConfigProvider;
    DeviceLabelProvider m_deviceLabelProvider;
    std::shared_ptr<MessagesSender> m_sender;
    std::shared_ptr<AuthService> m_authService;
    std::shared_ptr<DeviceSigner> m_deviceSigner;
    std::shared_ptr<ContactNameResolver> m_contactsResolver;
    std::shared_ptr<CalendarProvider> m_calendarProvider;
    std::shared_ptr<ServerClienting> m_serverClient;
    std::shared_ptr<ModelDecisionJournal> m_decisionJournal;
    std::shared_ptr<HeartbeatInferenceClienting> m_localModelClient;
    std::shared_ptr<KillSwitchClienting> m_killSwitchClient;
    std::shared_ptr<StatusReporter> m_statusReporter;
    std::shared_ptr<AccountDeletionClient> m_accountDeletionClient;
    std::shared_ptr<HeartbeatRunner> m_runner;
    std::unique_ptr<Background> m_background;
};

} // namespace kestrovel

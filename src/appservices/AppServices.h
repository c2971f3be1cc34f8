#pragma once

// The tray application's service container: created once at start-up and
// kept for the life of the process, it owns the long-lived services and
// publishes the state every window shows.
//
// Threading: the container lives on the UI thread. Every getter, setter and
// operation is called there, and every published property changes there,
// each assignment notifying the observers (also when the value is the same).
// Operations that wait (the store, the network, a scan, a child process) run
// their blocking part on a worker thread and publish through the UiExecutor;
// their completion, when given, is called on the UI thread once everything
// they publish has been published. Workers never touch the container: they
// hand their results back to the UI thread, where a container that is gone
// simply drops them. Destroying the container (on the UI thread) asks its
// workers to stop and waits for them: a browser sign-in ends, a self-test's
// helper is asked to end and killed after a short grace, and a running scan
// sees the cancellation in its waits.

#include "appservices/AppServicesEnvironment.h"
#include "appservices/ManualCheckRefusal.h"
#include "appservices/SettingsPane.h"
#include "appservices/UiExecutor.h"
#include "foundation/PendingSecretRemoval.h"
#include "foundation/store/ContactNameCacheEntry.h"
#include "foundation/store/HeartbeatRun.h"
#include "foundation/store/SchedulerFireRecord.h"
#include "scan/SchedulerAgentStatus.h"
#include "server/KillSwitchState.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class AppConfig;
class AuthCallbackRouter;
class BackgroundTasks;
class Clock;
class HelperProcessRunner;
class ScanCore;
class SchedulerAgentService;
class UserDefaults;
class WebsiteDataStore;
struct AuthSession;
struct AuthSnapshot;

class AppServices final : public std::enable_shared_from_this<AppServices> {
public:
    // The published properties, in declared order.
    enum class Property {
        recentRuns,
        recentSchedulerFires,
        lastCompletedScheduledRun,
        contactNameCacheStats,
        lastRefreshAt,
        isHeartbeatInFlight,
        isSignedIn,
        signedInEmail,
        authErrorMessage,
        schedulerAgentStatus,
        killSwitch,
        accessState,
        requestedSettingsPane,
        helperInFlight,
        manualPullsRemaining,
        manualCheckRefusal,
        companionRoute,
        resending,
        resendError,
        verifyingDeliveryOnly,
        signingIn,
        // Nobody is signed in because the keyring keeping the session was
        // locked when last read.
        keyringLocked,
        // Nobody is held yet while a restore reads or renews the stored
        // session from an open keyring.
        restoringSession,
        // From the press of "Sign out" until the sign-out has ended.
        signingOut,
    };
    // Called on the UI thread, once per assignment of a published property.
    using Observer = std::function<void(Property)>;

    // Keeps an observer registered while it lives; may outlive the container.
    class Subscription {
    public:
        Subscription() = default;
        ~Subscription();
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        void reset();

    private:
        friend class AppServices;
        struct Registry;
        Subscription(std::weak_ptr<Registry> registry, std::uint64_t id) : m_registry(std::move(registry)), m_id(id) {}
        std::weak_ptr<Registry> m_registry;
        std::uint64_t m_id = 0;
    };

    // What the activity window shows.
    struct CompanionRoute {
        enum class Kind { deliveryHelp, runDetail, signIn, runHistory };
        Kind kind = Kind::runHistory;
        std::string runID;               // deliveryHelp
        std::optional<HeartbeatRun> run; // runDetail

        static CompanionRoute deliveryHelp(std::string runID) { return {Kind::deliveryHelp, std::move(runID), {}}; }
        static CompanionRoute runDetail(HeartbeatRun run) { return {Kind::runDetail, {}, std::move(run)}; }
        static CompanionRoute signIn() { return {Kind::signIn, {}, {}}; }
        static CompanionRoute runHistory() { return {Kind::runHistory, {}, {}}; }
        bool operator==(const CompanionRoute&) const = default;
    };

    // The popover's state inputs, in the order its resolver takes them.
    struct PopoverInputs {
        bool signedIn = false;
        bool keyringLocked = false;
        bool restoringSession = false;
        bool blocked = false;
        bool inFlight = false;
        bool deliveryNeedsAttention = false;
        std::int64_t manualPullsRemaining = 2;
        std::optional<HeartbeatRun> latestRun;
        bool paused = false;
        bool operator==(const PopoverInputs&) const = default;
    };

    // Where the application's bundle is and which build it is; the agent
    // registration is renewed whenever this changes.
    struct BundleIdentity {
        std::filesystem::path path;
        std::optional<std::string> shortVersion;
        std::optional<std::string> buildNumber;
        // The running program's bundle.
        static BundleIdentity main();
    };

    struct Dependencies {
        std::shared_ptr<AppConfig> config;
        AppServicesEnvironment environment;
        std::shared_ptr<SchedulerAgentService> schedulerAgentService;
        std::optional<std::string> startupConfigError;
        // Null: the standard scan core over the environment's scan environment.
        std::shared_ptr<ScanCore> scanCore;
        // Whether the helper is running a scan; any thread. Empty: the run marker.
        std::function<bool()> inFlightProbe;
        // Replaces the session service's browser sign-in; runs on a worker
        // with the attempt's cancellation bound (TaskCancellation::current()).
        std::function<AuthSession()> signInOperation;
        std::shared_ptr<UiExecutor> ui;

        // Seams; each has the application's value when left empty.
        std::optional<bool> isRunningTests;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<UserDefaults> standardDefaults; // config's defaults
        std::optional<BundleIdentity> bundle;
        // The website data an embedded Gmail view once filled; null: the
        // empty store of this build.
        std::shared_ptr<WebsiteDataStore> websiteDataStore;
        // Asks for access to the contacts; blocking, any thread. Linux has no
        // contacts store to grant it, so by default it is never granted.
        std::function<bool()> requestContactsAccess;
        std::shared_ptr<HelperProcessRunner> helperRunner;
        std::filesystem::path scanLockPath; // ScanRunLock::defaultPath()
        std::shared_ptr<AuthCallbackRouter> signInCallbacks;
        // Kept alive with the container (the scan composition root).
        std::shared_ptr<void> owner;
    };

    using Completion = std::function<void()>;
    using RefusalCompletion = std::function<void(std::optional<ManualCheckRefusal>)>;
    using FlagCompletion = std::function<void(bool)>;
    // Null on success.
    using ErrorCompletion = std::function<void(std::exception_ptr)>;
    // The count on success; the error (and 0) on failure.
    using CountCompletion = std::function<void(int count, std::exception_ptr error)>;

    static constexpr int manualPullsPerDay = 2;
    static constexpr int recentRunsLimit = 50;
    static constexpr int recentSchedulerFiresLimit = 8;
    static constexpr int contactWarmUpLimit = 250;
    static constexpr double refusalDisplaySeconds = 6;
    static constexpr std::string_view registrationRevisionKey = "appConfig.schedulerRegistrationRevision";
    // The keychain accounts (comma-separated) of a deleted account's secrets
    // that the keychain refused to remove; removed again at the next start.
    static constexpr std::string_view pendingSecretRemovalKey = PendingSecretRemoval::key;
    static constexpr std::string_view startupSupabaseProblem =
        "Supabase URL / anon key not configured \u2014 see docs/AUTH-1-SETUP.md";
    static constexpr std::string_view startupServerURLProblem =
        "KV_SERVER_URL not configured \u2014 see docs/AUTH-1-SETUP.md";
    static constexpr std::string_view startupProblemSeparator = " \u00B7 ";
    static constexpr std::string_view resendFailureText =
        "Couldn\u2019t confirm delivery. Check Messages before resending \u2014 a second brief may arrive.";
    static constexpr std::string_view signInCancelledText = "Sign-in cancelled. Try again.";
    static constexpr std::string_view serviceUnavailableText = "Kestrovel is temporarily unavailable.";
    static constexpr std::string_view serviceUnreachableText =
        "We couldn\u2019t connect to Kestrovel. Check your connection and try again.";
    // The scheduler warning when the agent cannot be registered because the
    // login has no systemd user session.
    static constexpr std::string_view schedulerNeedsUserSessionText =
        "Daily checks need a systemd user session, and this login has none. Sign in through a desktop session "
        "that starts one, then reopen Kestrovel.";
    static constexpr std::string_view helperRelativePath =
        "Contents/Library/LoginItems/KestrovelScheduler.app/Contents/MacOS/KestrovelScheduler";

    // The application's container: settings, hosted-auth configuration, the
    // scan composition root and the agent service, with every configuration
    // problem joined into the start-up error. Never fails. Sign-in callbacks
    // that reach the application go to `signInCallbacks` (a new router when
    // null; see signInCallbacks()).
    static std::shared_ptr<AppServices> create(std::shared_ptr<UiExecutor> ui,
                                               std::shared_ptr<AuthCallbackRouter> signInCallbacks = nullptr);
    // The designated constructor. Publishes the agent status, starts the
    // first refresh, the session-state bridge and the runner's observers.
    static std::shared_ptr<AppServices> create(Dependencies dependencies);
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // A test host: "XCTestConfigurationFilePath" or "KESTROVEL_TEST" in the
    // environment. Under one the agent registration is left alone.
    static bool isRunningTests();
    // Joins the start-up problems in order; nothing for none.
    static std::optional<std::string> joinStartupProblems(const std::vector<std::string>& problems);
    // "packaged-helper-v3:<bundle path>:<short version>+<build number>".
    static std::string schedulerRegistrationRevision(const BundleIdentity& bundle);
    // The sign-in views' words for a failed sign-in attempt.
    static std::string signInFailureText(std::exception_ptr error);

    Subscription observeWillChange(Observer observer);
    Subscription observe(Observer observer);

    // The services.
    const std::shared_ptr<AppConfig>& config() const;
    const AppServicesEnvironment& environment() const;
    const std::shared_ptr<ScanCore>& scanCore() const;
    const std::shared_ptr<SchedulerAgentService>& schedulerAgentService() const;
    const std::optional<std::string>& startupConfigError() const;
    // Where the application hands a sign-in callback URL; null for a
    // container built without the browser sign-in.
    const std::shared_ptr<AuthCallbackRouter>& signInCallbacks() const;

    // Published properties.
    const std::vector<HeartbeatRun>& recentRuns() const;
    void setRecentRuns(std::vector<HeartbeatRun> value);
    const std::vector<SchedulerFireRecord>& recentSchedulerFires() const;
    void setRecentSchedulerFires(std::vector<SchedulerFireRecord> value);
    const std::optional<HeartbeatRun>& lastCompletedScheduledRun() const;
    void setLastCompletedScheduledRun(std::optional<HeartbeatRun> value);
    const ContactNameCacheStats& contactNameCacheStats() const;
    void setContactNameCacheStats(ContactNameCacheStats value);
    double lastRefreshAt() const;
    void setLastRefreshAt(double value);
    bool isHeartbeatInFlight() const;
    void setIsHeartbeatInFlight(bool value);
    bool isSignedIn() const;
    void setIsSignedIn(bool value);
    const std::optional<std::string>& signedInEmail() const;
    void setSignedInEmail(std::optional<std::string> value);
    const std::optional<std::string>& authErrorMessage() const;
    void setAuthErrorMessage(std::optional<std::string> value);
    SchedulerAgentStatus schedulerAgentStatus() const;
    void setSchedulerAgentStatus(SchedulerAgentStatus value);
    const std::optional<KillSwitchState>& killSwitch() const;
    void setKillSwitch(std::optional<KillSwitchState> value);
    const ServerAccessState& accessState() const;
    void setAccessState(ServerAccessState value);
    const std::optional<SettingsPane>& requestedSettingsPane() const;
    void setRequestedSettingsPane(std::optional<SettingsPane> value);
    bool helperInFlight() const;
    void setHelperInFlight(bool value);
    std::int64_t manualPullsRemaining() const;
    void setManualPullsRemaining(std::int64_t value);
    const std::optional<ManualCheckRefusal>& manualCheckRefusal() const;
    void setManualCheckRefusal(std::optional<ManualCheckRefusal> value);
    const std::optional<CompanionRoute>& companionRoute() const;
    void setCompanionRoute(std::optional<CompanionRoute> value);
    bool resending() const;
    void setResending(bool value);
    const std::optional<std::string>& resendError() const;
    void setResendError(std::optional<std::string> value);
    bool verifyingDeliveryOnly() const;
    void setVerifyingDeliveryOnly(bool value);
    bool signingIn() const;
    void setSigningIn(bool value);
    bool keyringLocked() const;
    void setKeyringLocked(bool value);
    bool restoringSession() const;
    void setRestoringSession(bool value);
    bool signingOut() const;
    void setSigningOut(bool value);

    // Derived, computed at each read.
    std::optional<HeartbeatRun> lastRun() const;
    std::optional<HeartbeatRun> lastMeaningfulRun() const;
    std::optional<std::string> latestSkipReason() const;
    std::optional<SchedulerFireRecord> lastSchedulerFire() const;
    // The newest fire's id when its pass stopped before it finished: left at
    // `scan_started` while no pass holds the scan lock. The fire keeps its
    // stored outcome; this is read with the fires and changes with them.
    const std::optional<std::string>& stoppedSchedulerFireID() const;
    // The production schedule's next fire after now, in the local calendar.
    double nextScanAt() const;
    std::string activeScheduleDescription() const;
    std::optional<std::string> schedulerStatusWarning() const;
    PopoverInputs popoverInputs() const;
    bool isVerifyingDeliveryOnly() const;

    // Start-up: the first call restores the session, checks access, cleans up,
    // warms the contact names, keeps the agent registered and refreshes;
    // later calls only re-check the agent and refresh.
    void startAsync(Completion done = {});
    // The application holds no process activity on this system: nothing to end.
    void stop();
    // Blocks the UI thread for the agent service's calls.
    void reconcileSchedulerAgent();
    // Reloads the stored state on a worker and publishes it.
    void refreshRuns(Completion done = {});

    // "Check now". Where the keyring kept the session from being read, it
    // asks the desktop to unlock it first, once.
    void runOnceNow(RefusalCompletion done = {});
    ManualCheckRefusal noteManualCheckRefusal(ManualCheckRefusal refusal);

    // Account.
    // "Unlock…": asks the desktop to unlock the keyring (its own prompt, on
    // a worker), then reads the session again.
    void unlockKeyring(Completion done = {});
    // Whether a person's action now (Check now, Unlock…) would show the
    // desktop's unlock prompt: the locked keyring keeps the session. A
    // window that holds the keyboard grab gives it up first, or the prompt
    // cannot take typing.
    bool mayAskToUnlock() const;
    // Reads the keyring again, without asking anything, when what it holds
    // matters here: nobody is signed in because it was locked, or the held
    // session is newer than what it could store. The desktop's news of a
    // keyring unlocked (by anyone) and every showing of the popover bring
    // this.
    void restoreIfKeyringWasLocked();
    void signInWithGoogle(Completion done = {});
    void beginSignIn();
    void cancelSignIn();
    void signOut(Completion done = {});
    // The error is the service's AccountDeletionError; after the service
    // deleted the account nothing fails.
    void deleteAccount(ErrorCompletion done = {});
    void deleteAllLocalRuns(CountCompletion done = {});

    // Diagnostics and delivery.
    void runSchedulerHelperOnce(Completion done = {});
    void refreshServerAccess(FlagCompletion done = {});
    void resendBrief(const std::string& runID);
    void sendOnboardingTestMessage(ErrorCompletion done = {});
    void routeOnboardingToDeliveryTest();
    void requestContactsPermission(FlagCompletion done = {});

    // One reload's worth of the stored state, read off the UI thread.
    struct StoredState;

    // The helper inside the bundle that the self-test starts.
    std::filesystem::path helperExecutablePath() const;

private:
    struct Private;
    explicit AppServices(Dependencies dependencies);
    void initialize();
    void applyLaunchAccess(const std::optional<KillSwitchState>& state, const std::optional<ServerAccessState>& denied,
                           const std::string& errorDescription);
    // The launch's access check on its own, for a start whose session came
    // back only after the keyring was unlocked.
    void checkAccessOnLaunch();
    void setSigningInLogged(bool value);
    void publishStoredState(StoredState state);
    void applySessionSnapshot(const AuthSnapshot& snapshot);
    void applySignedInState(const AuthSnapshot& snapshot);
    // Who is signed in, as the session service holds it now: the bridge's
    // copy may still be on its way when an operation that changed it ends.
    void catchUpWithSession();

    std::unique_ptr<Private> d;
};

} // namespace kestrovel

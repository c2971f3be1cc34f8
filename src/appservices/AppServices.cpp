/*
 * Holds the application's services and the state its views show, and runs the slow work of
 * start-up, sign-in and sign-out, manual checks, account deletion and delivery on workers. Each
 * published field changes only through a setter, which tells the will-change observers, assigns,
 * then tells the did-change observers. `Private::onWorker` runs a job off the UI thread and posts
 * its result back through a weak pointer, so work that ends after the container is gone is
 * dropped. Reloads of stored history go through one serial thread, and calls that overlap with a
 * running reload are coalesced into one follow-up read. `create` builds the object and then calls
 * `initialize`, because the session bridge and the observers it installs need `weak_from_this`,
 * which works only once a shared pointer owns the object.
 */
#include "appservices/AppServices.h"

#include "appservices/LegacyGmailWebDataCleanup.h"
#include "auth/AuthService.h"
#include "auth/AuthSession.h"
#include "foundation/AppConfig.h"
#include "foundation/Calendar.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/KeychainStore.h"
#include "foundation/Log.h"
#include "foundation/PendingSecretRemoval.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "inference/LocalModelConfiguration.h"
#include "inference/ModelDecisionJournal.h"
#include "platform/Clock.h"
#include "platform/MainBundle.h"
#include "platform/TaskCancellation.h"
#include "platform/UserDefaults.h"
#include "run/BackgroundTasks.h"
#include "run/HeartbeatRunner.h"
#include "run/ResendError.h"
#include "scan/HelperProcessRunner.h"
#include "scan/IdleSleepPreventing.h"
#include "scan/ScanCore.h"
#include "scan/ScanRunLock.h"
#include "scan/SchedulerAgentService.h"
#include "scan/SchedulerSchedule.h"
#include "server/AccountDeletionClient.h"
#include "server/DeviceSigner.h"
#include "server/KillSwitchClient.h"
#include "sources/ContactNameResolver.h"
#include "sources/MessagesSender.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace kestrovel {

// ---------------------------------------------------------------------------
// Observers

struct AppServices::Subscription::Registry {
    // Guards both `nextId` and `observers`; `notify` holds it only long enough to copy the list,
    // never while an observer runs.
    std::mutex mutex;
    // Ids start at 1, so the id 0 that a moved-from or reset `Subscription` keeps matches no entry
    // and removes nothing.
    std::uint64_t nextId = 1;
    // Kept in subscription order, which is the order `notify` calls them in.
    std::vector<std::pair<std::uint64_t, Observer>> observers;

    // Hands out a fresh id for each observer, so the same function subscribed twice gets two
    // entries and is called twice.
    std::uint64_t add(Observer observer) {
        std::lock_guard lock(mutex);
        const auto id = nextId++;
        observers.emplace_back(id, std::move(observer));
        return id;
    }
    // An id that is not there, including one already removed, leaves the list as it is.
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        std::erase_if(observers, [id](const auto& entry) { return entry.first == id; });
    }
    // Runs on the caller's thread. An observer removed while others are being told still gets this
    // round, because the copy was taken first. An empty `Observer` is skipped.
    void notify(Property property) {
        // A copy, so that an observer may subscribe or unsubscribe while told.
        std::vector<std::pair<std::uint64_t, Observer>> current;
        {
            std::lock_guard lock(mutex);
            current = observers;
        }
        for (const auto& entry : current)
            if (entry.second) entry.second(property);
    }
};

// Leaving scope ends the subscription, so an observer never outlives the handle that registered
// it.
AppServices::Subscription::~Subscription() {
    reset();
}

// The source keeps no registry and an id of 0, so its destructor finds nothing to remove.
AppServices::Subscription::Subscription(Subscription&& other) noexcept
    : m_registry(std::move(other.m_registry)), m_id(std::exchange(other.m_id, 0)) {}

// The subscription this handle held is dropped before it takes over the other's; self-assignment
// keeps it as it is.
AppServices::Subscription& AppServices::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        m_registry = std::move(other.m_registry);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

// The registry is held weakly: once the container and its registries are gone, `lock` fails and
// there is nothing to remove, so a handle may outlive the container.
void AppServices::Subscription::reset() {
    if (auto registry = m_registry.lock()) registry->remove(m_id);
    m_registry.reset();
    m_id = 0;
}

// ---------------------------------------------------------------------------
// State

// What one reload of the stored state found; read on a worker.
struct AppServices::StoredState {
    // Comes from the in-flight probe, that is, whether a pass holds the scan lock, not from this
    // process's own manual check.
    bool helperInFlight = false;
    // Newest first, as the store returns them, capped at `recentRunsLimit`.
    std::vector<HeartbeatRun> recentRuns;
    // Newest first, capped at `recentSchedulerFiresLimit`.
    std::vector<SchedulerFireRecord> recentSchedulerFires;
    // Set only when the newest fire still reads `scan_started` on a second look while no pass
    // holds the lock.
    std::optional<std::string> stoppedSchedulerFireID;
    std::optional<HeartbeatRun> lastCompletedScheduledRun;
    ContactNameCacheStats contactNameCacheStats;
    // Starts at the full daily allowance, which stays when the ledger cannot be read.
    std::int64_t manualPullsRemaining = AppServices::manualPullsPerDay;
    // The clock time taken after every read is done.
    double readAt = 0;
};

namespace {

using StoredState = AppServices::StoredState;

// A failing read leaves its neutral value; nothing is logged.
std::optional<std::string> newestStartedFireID(const std::vector<SchedulerFireRecord>& fires) {
    // Only the front, newest entry counts. An older fire left at `scan_started` beneath a newer
    // one with another outcome is never reported.
    if (fires.empty() || fires.front().outcome != SchedulerFireOutcome::scanStarted) return std::nullopt;
    return fires.front().id;
}

// Any throw becomes an empty list, which `newestStartedFireID` reads as "no started fire", so a
// failed read never marks a fire stopped.
std::vector<SchedulerFireRecord> readFires(HeartbeatStateStore& store) {
    try {
        return store.recentSchedulerFires(AppServices::recentSchedulerFiresLimit);
    } catch (...) {
        return {};
    }
}

// With a null store only the probe and the time are read, and every other field keeps its default.
// The order is fires, probe, second look at the fires, then the rest.
StoredState readStoredState(HeartbeatStateStore* store, const std::function<bool()>& probe, const Clock& clock) {
    StoredState s;
    // The fires come before the probe: a pass writes `scan_started` while it
    // holds the scan lock and its last word before it lets go.
    if (store) s.recentSchedulerFires = readFires(*store);
    try {
        // A throwing probe, like a missing one, leaves the helper counted as not in flight.
        s.helperInFlight = probe ? probe() : false;
    } catch (...) {
    }
    // A fire left at `scan_started` with no pass holding the lock may only
    // have been read before its pass's last word: read once more. Still so,
    // the pass that started it stopped without finishing.
    if (const auto started = newestStartedFireID(s.recentSchedulerFires); started && store && !s.helperInFlight) {
        // Worked case: first read shows fire F at `scan_started`, the probe says no lock is held,
        // and this read still shows F first at `scan_started`, so F is recorded as stopped. If the
        // front is now another fire or another outcome, nothing is marked.
        s.recentSchedulerFires = readFires(*store);
        if (newestStartedFireID(s.recentSchedulerFires) == started) s.stoppedSchedulerFireID = started;
    }
    if (store) {
        try {
            // Each of the reads below has its own try, so one failing read leaves only its own
            // field at the default.
            s.recentRuns = store->recentRuns(AppServices::recentRunsLimit);
        } catch (...) {
        }
        try {
            s.lastCompletedScheduledRun = store->lastCompletedScheduledSlot(HeartbeatScheduleKind::production);
        } catch (...) {
        }
        try {
            s.contactNameCacheStats = store->contactNameCacheStats();
        } catch (...) {
        }
        try {
            // The ledger is asked for the day of the current clock time, so the count belongs to
            // today's allowance.
            s.manualPullsRemaining = store->dailyBriefLedger(clock.now()).manualPullsRemaining();
        } catch (...) {
        }
    }
    // Taken after all the reads, so views can tell how old the whole snapshot is.
    s.readAt = clock.now();
    return s;
}

// One kill-switch fetch, sorted into the three outcomes its callers tell apart.
struct AccessFetch {
    // Filled when the fetch returns a configuration.
    std::optional<KillSwitchState> state;
    // Filled only when the server refused access and said in which way.
    std::optional<ServerAccessState> denied;
    // Filled for every other failure: no client, access refused with no access state, or any other
    // exception.
    std::string errorDescription;
};

// A null client is reported as "not configured" without a fetch, and callers treat it like any
// other failed fetch.
AccessFetch fetchAccess(KillSwitchClienting* client) {
    AccessFetch out;
    if (!client) {
        out.errorDescription = KillSwitchClientError::notConfigured("no kill-switch client").description();
        return out;
    }
    try {
        out.state = client->fetchConfig();
    } catch (const KillSwitchClientError& e) {
        // A refusal that carries no access state is not a denial here; it lands in
        // `errorDescription` and is handled like any other failed fetch.
        if (e.errorKind() == KillSwitchClientError::Kind::accessDenied && e.accessState())
            out.denied = e.accessState();
        else
            out.errorDescription = e.description();
    } catch (const std::exception& e) {
        out.errorDescription = localizedDescription(e);
    } catch (...) {
        // A throw that is neither a kill-switch error nor a standard exception still yields some
        // text to show and log.
        out.errorDescription = Error::genericDescription("KillSwitchClientError", 4);
    }
    return out;
}

// Text suited to showing, through `localizedDescription`. A null pointer or a throw that is not a
// standard exception gives the generic text.
std::string describe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
    }
    return Error::genericDescription("Error", 0);
}

// The words of a failure for a log line.
std::string logDescribe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The same unwrapping as `describe`, but the text comes from `logDescription`, for log
        // lines rather than the screen.
        return logDescription(e);
    } catch (...) {
    }
    return Error::genericDescription("Error", 0);
}

// Every other field keeps its default. Used where no configuration could be read, so heartbeats
// stay on when the fetch fails.
KillSwitchState enabledOnlyState() {
    KillSwitchState state;
    state.heartbeatsEnabled = true;
    return state;
}

// The error-code overload keeps the existence check from throwing, and `access(X_OK)` asks whether
// this process may run the file.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Removes each secret (a missing one is already gone) and names those the
// keychain would not remove, each with the keychain's error.
std::vector<std::pair<std::string, std::string>>
removeSecrets(const std::vector<std::shared_ptr<KeychainStore>>& secrets) {
    // Each pair holds the keychain account and the log text of the error that kept it.
    std::vector<std::pair<std::string, std::string>> refused;
    for (const auto& secret : secrets) {
        // Null entries are passed over, not reported as refused.
        if (!secret) continue;
        try {
            secret->deleteItem();
        } catch (...) {
            refused.emplace_back(secret->account(), logDescribe(std::current_exception()));
        }
    }
    return refused;
}

// The secrets of an account besides its session, which only the session
// service writes and removes, under the session lock.
std::vector<std::shared_ptr<KeychainStore>>
secretsBesideSession(const std::vector<std::shared_ptr<KeychainStore>>& all) {
    // Drops null entries too, so callers can dereference what comes back.
    std::vector<std::shared_ptr<KeychainStore>> out;
    for (const auto& secret : all)
        if (secret && secret->account() != AuthService::keychainAccount) out.push_back(secret);
    return out;
}

// Secrets a deleted account left behind: removed now if the keychain lets us.
void retryPendingSecretRemoval(UserDefaults& defaults, const std::vector<std::shared_ptr<KeychainStore>>& secrets) {
    // An item this program does not know, and the session's own mark, stay
    // as they are.
    for (const auto& entry : PendingSecretRemoval::entries(defaults)) {
        // An entry whose account matches no known secret other than the session's is skipped, and
        // its mark stays in the settings.
        const auto known = secretsBesideSession(secrets);
        const auto it = std::ranges::find_if(known, [&](const auto& s) { return s->account() == entry.account; });
        if (it == known.end()) continue;
        // A refused removal keeps the mark, so the next start or keyring restore tries again.
        if (const auto refused = removeSecrets({*it}); !refused.empty()) {
            Log::warning("[account] keychain item of a deleted account still left behind: " + entry.account + ": " +
                         refused.front().second);
            continue;
        }
        Log::info("[account] keychain item of a deleted account removed: " + entry.account);
        // The mark is cleared only once the item itself is gone; a mark that fails to clear makes
        // the next pass delete an item that is already gone, which counts as done.
        if (!PendingSecretRemoval::remove(defaults, entry))
            Log::warning("[account] could not clear the removal mark of " + entry.account);
    }
}

} // namespace

// One long-lived thread for the reads the views repeat every few seconds: a
// new thread per read would pay again for each thread's own text and time
// zone set-up, which costs more than the reads themselves.
class SerialWorker {
public:
    // Stops the thread before the queue and mutex are destroyed, since the loop still uses both.
    ~SerialWorker() { stop(); }
    // The thread starts lazily on the first post, and again on a post after `stop`, because `stop`
    // leaves `m_thread` empty.
    void post(std::function<void()> task) {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        // Started while the lock is held, so two posts racing cannot both start a thread.
        if (!m_thread.joinable()) m_thread = std::jthread([this](std::stop_token stop) { loop(stop); });
        m_changed.notify_one();
    }
    // Finishes the task under way, drops the rest.
    void stop() {
        // The thread is moved out under the lock and joined without it: the loop needs the lock to
        // wake up and see the stop, so joining under it would deadlock.
        std::jthread thread;
        {
            std::lock_guard lock(m_mutex);
            thread = std::move(m_thread);
        }
        if (thread.joinable()) {
            // The stop goes first, then the wake-up, so a loop that is waiting sees the stop when
            // it wakes.
            thread.request_stop();
            m_changed.notify_all();
            thread.join();
        }
    }

private:
    void loop(std::stop_token stop) {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                // The wait wakes on a notify or on a stop request through the token; a false
                // result means the thread should end, and it returns without taking a task.
                if (!m_changed.wait(lock, stop, [this] { return !m_queue.empty(); })) return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Runs outside the lock, so `post` can queue more while it works and one slow task
            // only delays the ones behind it.
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<std::function<void()>> m_queue;
    std::jthread m_thread;
};

struct AppServices::Private {
    // May be null; the readers below check it, except those that the checks before them only let
    // run with a configuration.
    std::shared_ptr<AppConfig> config;
    AppServicesEnvironment environment;
    std::shared_ptr<SchedulerAgentService> schedulerAgentService;
    std::optional<std::string> startupConfigError;
    std::shared_ptr<ScanCore> scanCore;
    // When none is given, the constructor fills in a test of the scan lock file at the current
    // clock time.
    std::function<bool()> inFlightProbe;
    std::function<AuthSession()> signInOperation;
    // Where every worker's result is posted (`post`) and where the refusal's timed clear is
    // scheduled (`postAfter`).
    std::shared_ptr<UiExecutor> ui;
    // On a test host the scheduler agent is neither read nor registered, and its status stays
    // unknown.
    bool testHost = false;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<UserDefaults> standardDefaults;
    BundleIdentity bundle;
    std::shared_ptr<WebsiteDataStore> websiteDataStore;
    std::function<bool()> requestContactsAccess;
    std::shared_ptr<HelperProcessRunner> helperRunner;
    std::filesystem::path scanLockPath;
    std::shared_ptr<AuthCallbackRouter> signInCallbacks;
    // A shared reference the container keeps for as long as it lives.
    std::shared_ptr<void> owner;

    // Told before a published field changes, while its getter still returns the old value.
    std::shared_ptr<Subscription::Registry> willChange = std::make_shared<Subscription::Registry>();
    // Told after a published field has its new value.
    std::shared_ptr<Subscription::Registry> didChange = std::make_shared<Subscription::Registry>();

    // Published.
    std::vector<HeartbeatRun> recentRuns;
    // Newest first, from the last stored-state reload.
    std::vector<SchedulerFireRecord> recentSchedulerFires;
    std::optional<std::string> stoppedSchedulerFireID; // changes with recentSchedulerFires
    std::optional<HeartbeatRun> lastCompletedScheduledRun;
    ContactNameCacheStats contactNameCacheStats;
    // Seeded with the construction time, so it has a value before the first reload publishes.
    double lastRefreshAt = 0;
    // True only while this process's own manual check runs; a helper pass shows in
    // `helperInFlight` instead.
    bool isHeartbeatInFlight = false;
    // Together with the email, keyring and restoring flags below, set from session snapshots by
    // `applySignedInState`.
    bool isSignedIn = false;
    std::optional<std::string> signedInEmail;
    std::optional<std::string> authErrorMessage;
    SchedulerAgentStatus schedulerAgentStatus = SchedulerAgentStatus::unknown;
    // Empty until the first fetch ends; while empty, `popoverInputs` does not count heartbeats as
    // blocked.
    std::optional<KillSwitchState> killSwitch;
    ServerAccessState accessState = ServerAccessState::allowed();
    std::optional<SettingsPane> requestedSettingsPane;
    // From the scan-lock probe of the last reload.
    bool helperInFlight = false;
    std::int64_t manualPullsRemaining = manualPullsPerDay;
    // Shown for a while after each refused check, then cleared by a timer that
    // `refusalClearCancelled` can call off.
    std::optional<ManualCheckRefusal> manualCheckRefusal;
    std::optional<CompanionRoute> companionRoute;
    bool resending = false;
    std::optional<std::string> resendError;
    bool verifyingDeliveryOnly = false;
    bool signingIn = false;
    bool keyringLocked = false;
    bool restoringSession = false;
    bool signingOut = false;

    // Not published.
    // The desktop's news of keyrings locked and unlocked, while it lives.
    std::shared_ptr<void> keyringWatch;
    // With `keyringRestoreQueued`, lets news of an unlock that comes while a restore runs start
    // one more restore once it ends, not a second one alongside it.
    bool keyringRestoreRunning = false;
    bool keyringRestoreQueued = false;
    // The start found the keyring locked, so its access check went out
    // without a session; it is done again once the session is back.
    bool launchCheckAwaitsSession = false;
    // Sign-outs whose worker has not returned; another view may start one
    // while the first still runs.
    int signOutsRunning = 0;
    bool didStart = false;
    // Shared with the pending clear timer; setting it to true stops that timer from clearing a
    // refusal shown after it was scheduled.
    std::shared_ptr<bool> refusalClearCancelled;
    // The id of the sign-in under way; a result whose id no longer matches arrived after a cancel
    // or a newer attempt and changes nothing.
    std::optional<std::string> signInAttempt;
    // Lets `cancelSignIn` stop the running sign-in's waits through the token the worker scopes.
    std::shared_ptr<std::stop_source> signInTask;
    // The last agent registration failed for want of a user session.
    bool agentNeedsUserSession = false;
    // The registration failure last logged; the popover re-checks on every
    // showing, and an unchanged failure is logged once.
    std::optional<std::string> loggedAgentFailure;
    // With `refreshQueued`, lets at most one reload run at a time with at most one more waiting
    // behind it.
    bool refreshRunning = false;
    bool refreshQueued = false;
    // Callbacks of the reload under way, called when it publishes.
    std::vector<Completion> refreshWaiters;
    // Callbacks of callers who came while a reload ran; they move to the follow-up read.
    std::vector<Completion> queuedRefreshWaiters;

    // Last: stopped first, explicitly, by the container's destructor.
    SerialWorker refreshWorker;
    // Runs every `onWorker` job and the session bridge; drained in the destructor.
    BackgroundTasks workers;

    // Runs `work` on a worker, then `then` on the UI thread with its result,
    // unless the container is gone by then. `work` must not touch the
    // container; `then` receives it.
    template <class Work, class Then> static void onWorker(AppServices& self, Work work, Then then) {
        // Weak, so a queued job does not keep the container alive; its result is dropped if the
        // container is gone by the time the UI thread runs it.
        std::weak_ptr<AppServices> weak = self.weak_from_this();
        // Copied out so the worker can still post after the container has been destroyed.
        std::shared_ptr<UiExecutor> ui = self.d->ui;
        // The token stops when the workers are drained, which ends waits that honour it.
        self.d->workers.start([weak, ui, work = std::move(work), then = std::move(then)](std::stop_token stop) {
            // Waits deep inside the services (a scan's requests, a session
            // restore) end when the container stops, not only those handed
            // the token.
            const TaskCancellation::Scope cancellation(stop);
            using Result = std::invoke_result_t<const Work&, std::stop_token>;
            // A `work` that returns nothing gets a `then` taking only the container; otherwise
            // `then` also receives the result, moved into the posted call.
            if constexpr (std::is_void_v<Result>) {
                work(stop);
                ui->post([weak, then] {
                    if (auto container = weak.lock()) then(*container);
                });
            } else {
                Result result = work(stop);
                ui->post([weak, then, result = std::move(result)] {
                    if (auto container = weak.lock()) then(*container, result);
                });
            }
        });
    }

    // No test for an unchanged value: every call tells both registries, even when the new value
    // equals the old.
    template <class T> void assign(Property property, T& field, T value) {
        willChange->notify(property);
        field = std::move(value);
        didChange->notify(property);
    }
};

// ---------------------------------------------------------------------------
// Construction

AppServices::BundleIdentity AppServices::BundleIdentity::main() {
    // Example: `/Applications/K.app/Contents/MacOS/k` gives `/Applications/K.app`; `/opt/k/bin/k`
    // gives `/opt/k/bin`. With no executable path the bundle path stays empty.
    BundleIdentity bundle;
    if (auto exe = platform::MainBundle::executablePath()) {
        // <Name>.app/Contents/MacOS/<exe>; a bare program is its own folder.
        const auto macos = exe->parent_path();
        if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents")
            bundle.path = macos.parent_path().parent_path();
        else
            bundle.path = macos;
    }
    bundle.path = bundle.path.lexically_normal();
    // Either version string may be absent; `schedulerRegistrationRevision` writes "0" for a
    // missing one.
    bundle.shortVersion = platform::MainBundle::infoString("CFBundleShortVersionString");
    bundle.buildNumber = platform::MainBundle::infoString("CFBundleVersion");
    return bundle;
}

bool AppServices::isRunningTests() {
    // Either of two environment variables being set counts as a test run; their values are not
    // read.
    return std::getenv("XCTestConfigurationFilePath") != nullptr || std::getenv("KESTROVEL_TEST") != nullptr;
}

// Example: ["a", "b"] gives "a", the separator, then "b"; a single problem comes back unchanged,
// and none gives no text.
std::optional<std::string> AppServices::joinStartupProblems(const std::vector<std::string>& problems) {
    if (problems.empty()) return std::nullopt;
    std::string joined;
    for (const auto& problem : problems) {
        if (!joined.empty()) joined += startupProblemSeparator;
        joined += problem;
    }
    return joined;
}

// Example: path `/A/K.app` with no version strings gives `packaged-helper-v3:/A/K.app:0+0`. Moving
// the bundle or changing either version changes the text, which `reconcileSchedulerAgent` reads as
// a call to refresh the existing registration.
std::string AppServices::schedulerRegistrationRevision(const BundleIdentity& bundle) {
    std::string revision = "packaged-helper-v3:";
    revision += bundle.path.lexically_normal().string();
    revision += ":";
    revision += bundle.shortVersion.value_or("0");
    revision += "+";
    revision += bundle.buildNumber.value_or("0");
    return revision;
}

// Only session errors get their own words. A null pointer, any other exception, or a kind the
// switch does not return for all end in the generic connection text at the end.
std::string AppServices::signInFailureText(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const AuthError& e) {
        switch (e.errorKind()) {
        case AuthError::Kind::oauthFailed:
        case AuthError::Kind::invalidConfig:
            return e.text();
        case AuthError::Kind::refreshRejected:
        case AuthError::Kind::notSignedIn:
        case AuthError::Kind::refreshFailed:
            return "Please sign in again.";
        case AuthError::Kind::transportFailed:
            return "Couldn\u2019t reach the sign-in service. Check your connection and try again.";
        case AuthError::Kind::oauthCancelled:
            return std::string(signInCancelledText);
        case AuthError::Kind::oauthTimedOut:
            return "We didn\u2019t hear back from your browser. Try again.";
        case AuthError::Kind::coordinationUnavailable:
            return "Another Kestrovel process is refreshing your session. Try again shortly.";
        }
    } catch (...) {
    }
    return "Couldn\u2019t connect to sign in. Check your connection and try again.";
}

// Two steps: `initialize` calls `weak_from_this`, which gives an empty pointer until a shared
// pointer owns the object, so it cannot run in the constructor.
std::shared_ptr<AppServices> AppServices::create(Dependencies dependencies) {
    std::shared_ptr<AppServices> services(new AppServices(std::move(dependencies)));
    services->initialize();
    return services;
}

// Everything a dependency leaves empty gets a default here: the system clock, the configuration's
// defaults, the running bundle, a do-nothing web data store, a new helper runner and the default
// lock path.
AppServices::AppServices(Dependencies deps) : d(std::make_unique<Private>()) {
    d->config = std::move(deps.config);
    d->environment = std::move(deps.environment);
    d->schedulerAgentService = std::move(deps.schedulerAgentService);
    d->startupConfigError = std::move(deps.startupConfigError);
    d->inFlightProbe = std::move(deps.inFlightProbe);
    d->signInOperation = std::move(deps.signInOperation);
    d->ui = std::move(deps.ui);
    // An explicit answer in the dependencies wins over the environment test.
    d->testHost = deps.isRunningTests.value_or(isRunningTests());
    d->clock = deps.clock ? std::move(deps.clock) : SystemClock::shared();
    // Explicit defaults first, then the configuration's; with neither, the field stays null and
    // the cleanup at start is skipped.
    d->standardDefaults = deps.standardDefaults ? std::move(deps.standardDefaults)
                          : d->config           ? d->config->defaults()
                                                : nullptr;
    d->bundle = deps.bundle ? std::move(*deps.bundle) : BundleIdentity::main();
    d->websiteDataStore =
        deps.websiteDataStore ? std::move(deps.websiteDataStore) : std::make_shared<NullWebsiteDataStore>();
    d->requestContactsAccess = std::move(deps.requestContactsAccess);
    d->helperRunner = deps.helperRunner ? std::move(deps.helperRunner) : std::make_shared<HelperProcessRunner>();
    d->scanLockPath = deps.scanLockPath.empty() ? ScanRunLock::defaultPath() : std::move(deps.scanLockPath);
    d->signInCallbacks = std::move(deps.signInCallbacks);
    d->owner = std::move(deps.owner);
    // Taken from the clock in use, which may be a test clock, not from the wall clock.
    d->lastRefreshAt = d->clock->now();

    // The default probe copies the path and clock, not the container, so it can run on the serial
    // worker after the container is gone.
    if (!d->inFlightProbe) {
        auto lockPath = d->scanLockPath;
        auto clock = d->clock;
        d->inFlightProbe = [lockPath, clock] { return ScanRunLock::isRunInFlight(lockPath, clock->now()); };
    }
    // A given scan core wins; otherwise one is built when a scan environment exists. With neither,
    // the field stays null and a manual check ends with no outcome.
    if (deps.scanCore) {
        d->scanCore = std::move(deps.scanCore);
    } else if (d->environment.scanEnvironment) {
        auto clock = d->clock;
        d->scanCore = std::make_shared<ScanCore>(
            d->environment.scanEnvironment, SchedulerSchedule::production, ScanRunLock::fileLock(d->scanLockPath),
            std::make_shared<NoIdleSleepAssertion>(), [clock] { return clock->now(); },
            [] { return Calendar::current(); });
    }
}

// Runs once, right after construction, on the thread that created the container.
void AppServices::initialize() {
    if (!d->testHost && d->schedulerAgentService)
        setSchedulerAgentStatus(d->schedulerAgentService->activeStatus());
    else
        setSchedulerAgentStatus(SchedulerAgentStatus::unknown);

    // The first reload goes out at once, so the views get the stored history without waiting for
    // `startAsync`.
    refreshRuns();

    std::weak_ptr<AppServices> weak = weak_from_this();
    auto ui = d->ui;

    // The session-state bridge: every snapshot the session service publishes
    // reaches the published sign-in fields, in order. What it published
    // before the container existed is shown at once.
    if (auto auth = d->environment.authService) {
        // What the stream already holds is applied here at once, before the bridge worker starts
        // waiting for new snapshots.
        if (auto snapshot = auth->stateStream().poll()) applySessionSnapshot(*snapshot);
        d->workers.start([weak, ui, auth](std::stop_token stop) {
            // `next` blocks until a new snapshot or a stop; an empty result ends the bridge.
            // Snapshots go to the UI thread in the order they came.
            while (auto snapshot = auth->stateStream().next(stop)) {
                ui->post([weak, snapshot = *snapshot] {
                    if (auto self = weak.lock()) self->applySessionSnapshot(snapshot);
                });
            }
        });
        // A keyring unlocked by anyone (the desktop's keyring manager,
        // another program's prompt) is read at once, not at the next start.
        d->keyringWatch = auth->watchKeyring([weak, ui] {
            // The watch callback may come on any thread, so the restore is posted to the UI
            // thread, where the restore flags live.
            ui->post([weak] {
                if (auto self = weak.lock()) self->restoreIfKeyringWasLocked();
            });
        });
    }

    if (auto runner = d->environment.runner) {
        // Both observers are called from the runner's threads; the values reach the published
        // fields only on the UI thread, and not at all once the container is gone.
        runner->setKillSwitchObserver([weak, ui](const KillSwitchState& state) {
            ui->post([weak, state] {
                if (auto self = weak.lock()) self->setKillSwitch(state);
            });
        });
        runner->setAccessStateObserver([weak, ui](const ServerAccessState& state) {
            ui->post([weak, state] {
                if (auto self = weak.lock()) self->setAccessState(state);
            });
        });
    }
}

void AppServices::catchUpWithSession() {
    // Reads the latest snapshot at once, not waiting for the bridge; unlike
    // `applySessionSnapshot`, it leaves the error message alone.
    if (const auto& auth = d->environment.authService) applySignedInState(auth->stateStream().latest());
}

void AppServices::applySignedInState(const AuthSnapshot& snapshot) {
    // Views redraw at each assignment: what is true now goes first, so that
    // no view passes through "nobody signed in" on the way.
    if (snapshot.isSignedIn) {
        // Signed in: the session flag turns on before the others change, so the views never see a
        // signed-out state on the way.
        setIsSignedIn(true);
        setSignedInEmail(snapshot.email);
        setKeyringLocked(snapshot.keyringLocked);
        setRestoringSession(snapshot.restoring);
    } else {
        // Of the two flags that keep "signed out" from showing, the one
        // turning on goes before the one turning off.
        if (snapshot.restoring) {
            // Example: signed out and restoring. `restoringSession` turns on before
            // `keyringLocked` may turn off, so one of the two is always true while they change.
            setRestoringSession(true);
            setKeyringLocked(snapshot.keyringLocked);
        } else {
            setKeyringLocked(snapshot.keyringLocked);
            setRestoringSession(false);
        }
        setIsSignedIn(false);
        setSignedInEmail(snapshot.email);
    }
    // The exchange clears the flag as it reads it, so the access check put off at start runs once,
    // on the first snapshot that is signed in with the keyring open.
    if (snapshot.isSignedIn && !snapshot.keyringLocked && std::exchange(d->launchCheckAwaitsSession, false))
        checkAccessOnLaunch();
    // A sign-in asked for while the session was being restored has nothing
    // left to do once the session is back.
    if (snapshot.isSignedIn && !d->signingIn && d->companionRoute &&
        d->companionRoute->kind == CompanionRoute::Kind::signIn)
        setCompanionRoute(std::nullopt);
}

void AppServices::applySessionSnapshot(const AuthSnapshot& snapshot) {
    // The sign-in fields come first, then the message; the message is left alone while a start-up
    // configuration error is showing.
    applySignedInState(snapshot);
    // A configuration problem stays shown for the life of the process.
    if (!d->startupConfigError) setAuthErrorMessage(snapshot.errorMessage);
}

// Runs on whatever thread drops the last shared pointer; no posted job can reach the container
// after this, since each one holds only a weak pointer.
AppServices::~AppServices() {
    // A brief already handed to Messages is let finish, which can take up to
    // the send's time-out with nothing on screen any more: say so.
    if (const auto& sender = d->environment.sender; sender && sender->isWaiting())
        Log::info("[app] waiting for Messages to finish sending the brief before quitting; a second stop ends the "
                  "wait");
    // Workers hold no reference to the container; stopping ends the state
    // bridge and a browser sign-in, and the rest finish their blocking call.
    d->keyringWatch.reset();
    // Stopped before the workers are drained, while the members its jobs copied from are still
    // alive.
    d->refreshWorker.stop();
    d->workers.drain(true);
}

// ---------------------------------------------------------------------------
// Observation and published properties

AppServices::Subscription AppServices::observeWillChange(Observer observer) {
    // The handle must be kept; dropping it ends the subscription at once.
    return Subscription(d->willChange, d->willChange->add(std::move(observer)));
}

// Called after each published setter has assigned, with the property that changed.
AppServices::Subscription AppServices::observe(Observer observer) {
    return Subscription(d->didChange, d->didChange->add(std::move(observer)));
}

const std::shared_ptr<AppConfig>& AppServices::config() const {
    return d->config;
}
const AppServicesEnvironment& AppServices::environment() const {
    return d->environment;
}
const std::shared_ptr<ScanCore>& AppServices::scanCore() const {
    return d->scanCore;
}
const std::shared_ptr<SchedulerAgentService>& AppServices::schedulerAgentService() const {
    return d->schedulerAgentService;
}
const std::optional<std::string>& AppServices::startupConfigError() const {
    return d->startupConfigError;
}
const std::shared_ptr<AuthCallbackRouter>& AppServices::signInCallbacks() const {
    return d->signInCallbacks;
}

// Each use makes a getter returning the field in the given type and a setter that takes the value
// and goes through `assign`, so every published setter tells both registries.
#define KESTROVEL_PUBLISHED(Type, name, Setter)                                                                        \
    Type AppServices::name() const {                                                                                   \
        return d->name;                                                                                                \
    }                                                                                                                  \
    void AppServices::Setter(std::remove_cvref_t<Type> value) {                                                        \
        d->assign(Property::name, d->name, std::move(value));                                                          \
    }

// `stoppedSchedulerFireID` is not among these: `publishStoredState` sets it directly, and it
// reaches observers with the fires' notification.
KESTROVEL_PUBLISHED(const std::vector<HeartbeatRun>&, recentRuns, setRecentRuns)
KESTROVEL_PUBLISHED(const std::vector<SchedulerFireRecord>&, recentSchedulerFires, setRecentSchedulerFires)
KESTROVEL_PUBLISHED(const std::optional<HeartbeatRun>&, lastCompletedScheduledRun, setLastCompletedScheduledRun)
KESTROVEL_PUBLISHED(const ContactNameCacheStats&, contactNameCacheStats, setContactNameCacheStats)
KESTROVEL_PUBLISHED(double, lastRefreshAt, setLastRefreshAt)
KESTROVEL_PUBLISHED(bool, isHeartbeatInFlight, setIsHeartbeatInFlight)
KESTROVEL_PUBLISHED(bool, isSignedIn, setIsSignedIn)
KESTROVEL_PUBLISHED(const std::optional<std::string>&, signedInEmail, setSignedInEmail)
KESTROVEL_PUBLISHED(const std::optional<std::string>&, authErrorMessage, setAuthErrorMessage)
KESTROVEL_PUBLISHED(SchedulerAgentStatus, schedulerAgentStatus, setSchedulerAgentStatus)
KESTROVEL_PUBLISHED(const std::optional<KillSwitchState>&, killSwitch, setKillSwitch)
KESTROVEL_PUBLISHED(const ServerAccessState&, accessState, setAccessState)
KESTROVEL_PUBLISHED(const std::optional<SettingsPane>&, requestedSettingsPane, setRequestedSettingsPane)
KESTROVEL_PUBLISHED(bool, helperInFlight, setHelperInFlight)
KESTROVEL_PUBLISHED(std::int64_t, manualPullsRemaining, setManualPullsRemaining)
KESTROVEL_PUBLISHED(const std::optional<ManualCheckRefusal>&, manualCheckRefusal, setManualCheckRefusal)
KESTROVEL_PUBLISHED(const std::optional<AppServices::CompanionRoute>&, companionRoute, setCompanionRoute)
KESTROVEL_PUBLISHED(bool, resending, setResending)
KESTROVEL_PUBLISHED(const std::optional<std::string>&, resendError, setResendError)
KESTROVEL_PUBLISHED(bool, verifyingDeliveryOnly, setVerifyingDeliveryOnly)
KESTROVEL_PUBLISHED(bool, signingIn, setSigningIn)
KESTROVEL_PUBLISHED(bool, keyringLocked, setKeyringLocked)
KESTROVEL_PUBLISHED(bool, restoringSession, setRestoringSession)
KESTROVEL_PUBLISHED(bool, signingOut, setSigningOut)

#undef KESTROVEL_PUBLISHED

// ---------------------------------------------------------------------------
// Derived state

std::optional<HeartbeatRun> AppServices::lastRun() const {
    // The front of the newest-first list, whatever its status.
    if (d->recentRuns.empty()) return std::nullopt;
    return d->recentRuns.front();
}

std::optional<HeartbeatRun> AppServices::lastMeaningfulRun() const {
    // The newest run whose status is not `skipped`; if every run was skipped, or there are none,
    // nothing.
    for (const auto& run : d->recentRuns)
        if (run.status != HeartbeatRun::Status::skipped) return run;
    return std::nullopt;
}

std::optional<std::string> AppServices::latestSkipReason() const {
    // A reason only when the newest run itself was skipped; an older skip behind a newer run does
    // not count.
    if (d->recentRuns.empty() || d->recentRuns.front().status != HeartbeatRun::Status::skipped) return std::nullopt;
    return d->recentRuns.front().summary;
}

std::optional<SchedulerFireRecord> AppServices::lastSchedulerFire() const {
    // The front of the newest-first fires list.
    if (d->recentSchedulerFires.empty()) return std::nullopt;
    return d->recentSchedulerFires.front();
}

const std::optional<std::string>& AppServices::stoppedSchedulerFireID() const {
    return d->stoppedSchedulerFireID;
}

double AppServices::nextScanAt() const {
    // Always computed from the production schedule and the current calendar at call time.
    return SchedulerSchedule::production.nextFire(d->clock->now(), Calendar::current());
}

std::string AppServices::activeScheduleDescription() const {
    return "Daily (08:00)";
}

std::optional<std::string> AppServices::schedulerStatusWarning() const {
    // The missing-user-session text wins over the status, unless the agent is enabled anyway.
    if (d->agentNeedsUserSession && d->schedulerAgentStatus != SchedulerAgentStatus::enabled)
        return std::string(schedulerNeedsUserSessionText);
    switch (d->schedulerAgentStatus) {
    case SchedulerAgentStatus::enabled:
        return std::nullopt;
    case SchedulerAgentStatus::notRegistered:
        return "Scheduler is not registered.";
    case SchedulerAgentStatus::requiresApproval:
        return "Scheduler needs approval in System Settings.";
    case SchedulerAgentStatus::notFound:
        return "Scheduler helper was not found in the app bundle.";
    case SchedulerAgentStatus::unknown:
        return "Scheduler status is unknown.";
    }
    // Reached only by a status outside the listed cases.
    return "Scheduler status is unknown.";
}

AppServices::PopoverInputs AppServices::popoverInputs() const {
    PopoverInputs in;
    in.signedIn = d->isSignedIn;
    in.keyringLocked = d->keyringLocked;
    in.restoringSession = d->restoringSession;
    // Blocked when access is anything but allowed, or when a kill switch has been read and turns
    // heartbeats off. A kill switch not read yet does not block.
    in.blocked = d->accessState.kind() != ServerAccessState::Kind::allowed ||
                 (d->killSwitch && !d->killSwitch->heartbeatsEnabled);
    in.inFlight = d->isHeartbeatInFlight || d->helperInFlight;
    // Needs attention when there is a configuration and delivery is unverified or consent is
    // missing; with no configuration, false.
    in.deliveryNeedsAttention =
        d->config && (d->config->iMessageDeliveryUnverified() || !d->config->imessageDeliveryConsentAccepted());
    in.manualPullsRemaining = d->manualPullsRemaining;
    in.latestRun = lastRun();
    in.paused = d->config && d->config->isPaused();
    return in;
}

bool AppServices::isVerifyingDeliveryOnly() const {
    // The flag counts only once onboarding is complete; before that this reads false whatever the
    // flag holds.
    return d->config && d->config->onboardingComplete() && d->verifyingDeliveryOnly;
}

std::filesystem::path AppServices::helperExecutablePath() const {
    // Built from the bundle path and the fixed helper path inside it, whether or not a file is
    // there.
    return d->bundle.path / std::filesystem::path(helperRelativePath);
}

// ---------------------------------------------------------------------------
// Start-up and upkeep

void AppServices::startAsync(Completion done) {
    // The start-up configuration error is shown again on each call.
    if (d->startupConfigError) setAuthErrorMessage(d->startupConfigError);
    // Calls after the first only re-register the agent, retry a keyring restore and reload
    // history; `done` runs after that reload.
    if (d->didStart) {
        if (!d->testHost) reconcileSchedulerAgent();
        restoreIfKeyringWasLocked();
        refreshRuns(std::move(done));
        return;
    }
    d->didStart = true;
    // The process activity the application would hold here would keep the
    // machine awake for its whole life; only a scheduled scan holds one.

    auto auth = d->environment.authService;
    auto killSwitch = d->environment.killSwitchClient;
    auto secrets = d->environment.accountSecrets;
    auto defaults = d->config ? d->config->defaults() : nullptr;
    // The start's completion waits for its two strands: the start itself and,
    // when the keyring was locked, the restore that asks to unlock it.
    struct Strands {
        // Starts at 1 for the start's own strand. A restore strand adds one, and the last `finish`
        // calls `done`. Example: a restore starts, so `remaining` is 2; whichever strand ends
        // second brings it to 0 and calls `done`.
        int remaining = 1;
        Completion done;
        void finish() {
            if (--remaining == 0 && done) done();
        }
    };
    auto strands = std::make_shared<Strands>();
    strands->done = std::move(done);
    // What the start's worker hands to the UI thread.
    struct StartRead {
        AccessFetch access;
        // Nobody could be read: the access check had no session to send.
        bool keyringLocked = false;
    };
    Private::onWorker(
        *this,
        [auth, killSwitch, secrets, defaults](std::stop_token) {
            // Before the restore, so a deleted account's session is not restored.
            if (defaults) retryPendingSecretRemoval(*defaults, secrets);
            // Pending removals run before the restore, and the access fetch after it, so the fetch
            // goes out with whatever session the restore brought back.
            StartRead read;
            if (auth) {
                // Without a prompt: the person may take minutes to answer
                // one, and nothing else of the start waits for that.
                const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
                auth->restoreFromKeychain();
                const AuthSnapshot restored = auth->stateStream().latest();
                // Counted only when the keyring blocked the read and no session came back; a
                // locked keyring with a session in hand does not put off the access check.
                read.keyringLocked = restored.keyringLocked && !restored.isSignedIn;
            }
            read.access = fetchAccess(killSwitch.get());
            return read;
        },
        [strands](AppServices& self, const StartRead& read) {
            const AccessFetch& fetched = read.access;
            // Set before the session is caught up with, which may already
            // hold what an unlock meanwhile brought back.
            if (read.keyringLocked) self.d->launchCheckAwaitsSession = true;
            // Applies the snapshot the restore left, which the bridge may not have delivered yet.
            self.catchUpWithSession();
            const auto& auth = self.d->environment.authService;
            if (auth && auth->keyringKeepsSession()) {
                // The second strand: another restore on a worker, after which the session is
                // caught up with again and the strand finishes.
                ++strands->remaining;
                Private::onWorker(
                    self, [auth](std::stop_token) { auth->restoreFromKeychain(); },
                    [strands](AppServices& container) {
                        container.catchUpWithSession();
                        strands->finish();
                    });
            }
            // Ends the start's own strand; it is called only when the reload behind the cleanup
            // and warm-up completes.
            auto done = [strands] { strands->finish(); };
            // Applied before the cleanup, the warm-up and the reload, so the access state is in
            // place when they run.
            self.applyLaunchAccess(fetched.state, fetched.denied, fetched.errorDescription);
            auto warm = self.d->environment.warmContactNameCacheFromMessages;
            auto defaults = self.d->standardDefaults;
            auto webData = self.d->websiteDataStore;
            Private::onWorker(
                self,
                [warm, defaults, webData](std::stop_token) {
                    // Settings-file and web-data work: off the UI thread, and
                    // done before the cache is warmed.
                    if (defaults) LegacyGmailWebDataCleanup::runIfNeeded(*defaults, *webData);
                    if (warm) warm(contactWarmUpLimit);
                },
                [done](AppServices& container) {
                    // The scheduler agent is reconciled here, after the cleanup, not before the
                    // start's worker runs.
                    if (!container.d->testHost) container.reconcileSchedulerAgent();
                    container.refreshRuns(done);
                });
        });
}

// Three cases. A fetched configuration sets access to allowed and stores it. A denial stores that
// access state, with a kill switch that only enables heartbeats. Any other failure leaves the
// access state as it was and stores the same enabling kill switch, so heartbeats stay on.
void AppServices::applyLaunchAccess(const std::optional<KillSwitchState>& state,
                                    const std::optional<ServerAccessState>& denied,
                                    const std::string& errorDescription) {
    if (state) {
        setAccessState(ServerAccessState::allowed());
        Log::info(std::string("[hb] kill-switch on launch: heartbeats_enabled=") +
                  (state->heartbeatsEnabled ? "true" : "false") +
                  " sort_provider=" + state->sortProvider.value_or("unset"));
        setKillSwitch(state);
    } else if (denied) {
        setAccessState(*denied);
        setKillSwitch(enabledOnlyState());
        Log::info(std::string("[hb] access denied on launch: ") +
                  (denied->kind() == ServerAccessState::Kind::notAllowlisted ? "not_allowlisted" : "account_paused"));
    } else {
        Log::info("[hb] kill-switch on launch failed; fail-open enabled error=" + errorDescription);
        setKillSwitch(enabledOnlyState());
    }
}

void AppServices::checkAccessOnLaunch() {
    // The fetch that `startAsync` put off because the keyring kept the session; applied the same
    // way as at start.
    auto killSwitch = d->environment.killSwitchClient;
    Private::onWorker(
        *this, [killSwitch](std::stop_token) { return fetchAccess(killSwitch.get()); },
        [](AppServices& self, const AccessFetch& fetched) {
            self.applyLaunchAccess(fetched.state, fetched.denied, fetched.errorDescription);
        });
}

void AppServices::stop() {}

// Does nothing without an agent service. Example: the stored revision equals the current one, so
// the registration is reconciled without refreshing the existing one; a missing or different
// revision refreshes it.
void AppServices::reconcileSchedulerAgent() {
    if (!d->schedulerAgentService) return;
    const std::string revision = schedulerRegistrationRevision(d->bundle);
    const std::string key(registrationRevisionKey);
    std::optional<std::string> stored = d->config ? d->config->defaults()->string(key) : std::nullopt;
    const bool refreshExisting = !stored || *stored != revision;
    try {
        const auto status = d->schedulerAgentService->reconcileRegistration(refreshExisting);
        d->agentNeedsUserSession = false;
        d->loggedAgentFailure.reset();
        setSchedulerAgentStatus(status);
        // The revision is stored only for an enabled agent or one awaiting approval; any other
        // status leaves the old value, so the next call refreshes again.
        if ((status == SchedulerAgentStatus::enabled || status == SchedulerAgentStatus::requiresApproval) && d->config)
            d->config->defaults()->setString(key, revision);
    } catch (const std::exception& e) {
        // Only an agent error whose cause is a missing user manager sets the flag; any other
        // failure clears it.
        const auto* agentError = dynamic_cast<const SchedulerAgentError*>(&e);
        d->agentNeedsUserSession = agentError && agentError->cause() == SchedulerAgentError::Cause::noUserManager;
        // After a failure the status shown is what the agent service reports now, not the last one
        // published.
        setSchedulerAgentStatus(d->schedulerAgentService->activeStatus());
        const std::string description = localizedDescription(e);
        // Logged only when the text differs from the failure logged last, and a success clears the
        // memory, so the same failure after a success is logged again.
        if (d->loggedAgentFailure != description) {
            Log::error("[scheduler] agent registration failed: " + description);
            d->loggedAgentFailure = description;
        }
    }
}

void AppServices::refreshRuns(Completion done) {
    // Example: reload A runs; B and C call. Both land in the queue, and when A publishes, A's
    // waiters run and one new read starts that will call B and C.
    if (d->refreshRunning) {
        // A read already under way may have missed what the caller wants to
        // see; one more follows it for every caller that came meanwhile.
        d->refreshQueued = true;
        if (done) d->queuedRefreshWaiters.push_back(std::move(done));
        return;
    }
    d->refreshRunning = true;
    // The read itself runs on the serial worker; publishing and the waiters run on the UI thread.
    if (done) d->refreshWaiters.push_back(std::move(done));
    auto store = d->environment.store;
    auto probe = d->inFlightProbe;
    auto clock = d->clock;
    std::weak_ptr<AppServices> weak = weak_from_this();
    auto ui = d->ui;
    // Only copies go to the worker, so the read never touches the container; the result is dropped
    // if the container is gone when it is posted back.
    d->refreshWorker.post([weak, ui, store, probe, clock] {
        ui->post([weak, s = readStoredState(store.get(), probe, *clock)]() mutable {
            if (auto self = weak.lock()) self->publishStoredState(std::move(s));
        });
    });
}

// Runs on the UI thread with one reload's result. Each setter tells observers in turn, so a view
// may briefly see the new runs beside the old fires.
void AppServices::publishStoredState(StoredState s) {
    setHelperInFlight(s.helperInFlight);
    setRecentRuns(std::move(s.recentRuns));
    // Told with the fires it belongs to.
    d->stoppedSchedulerFireID = std::move(s.stoppedSchedulerFireID);
    setRecentSchedulerFires(std::move(s.recentSchedulerFires));
    setLastCompletedScheduledRun(std::move(s.lastCompletedScheduledRun));
    setContactNameCacheStats(s.contactNameCacheStats);
    setManualPullsRemaining(s.manualPullsRemaining);
    setLastRefreshAt(s.readAt);
    // The finished read's waiters are taken out before a follow-up can start, so they run for this
    // read only.
    auto waiters = std::exchange(d->refreshWaiters, {});
    d->refreshRunning = false;
    if (d->refreshQueued) {
        d->refreshQueued = false;
        auto queued = std::exchange(d->queuedRefreshWaiters, {});
        // The follow-up read starts without a callback of its own, and the queued waiters then
        // become its waiters.
        refreshRuns();
        d->refreshWaiters = std::move(queued);
    }
    // Called last, once the state is published and any follow-up has started; a waiter that asks
    // for another reload lands in the queue.
    for (auto& waiter : waiters)
        waiter();
}

// ---------------------------------------------------------------------------
// Manual check

void AppServices::runOnceNow(RefusalCompletion done) {
    // Checks in a fixed order, and the first match is the refusal given. Example: paused and
    // signed out at once gives `paused`.
    std::optional<ManualCheckRefusal> refusal;
    // Dereferenced without a null test: this path expects a configuration.
    const auto& config = *d->config;
    if (config.isPaused())
        refusal = ManualCheckRefusal::paused;
    else if (d->helperInFlight || d->isHeartbeatInFlight)
        refusal = ManualCheckRefusal::alreadyRunning;
    // The person has pressed Sign out: nothing of theirs is read or sent
    // under the session it ends.
    else if (d->signingOut)
        refusal = ManualCheckRefusal::signedOut;
    // A keyring that kept the session from being read is no sign-out: the
    // check asks to unlock it and reads the session again first.
    else if (!d->isSignedIn && !d->keyringLocked)
        refusal = ManualCheckRefusal::signedOut;
    else if (!config.imessageDeliveryConsentAccepted())
        refusal = ManualCheckRefusal::consentMissing;
    else if (config.iMessageDeliveryUnverified())
        refusal = ManualCheckRefusal::deliveryUnverified;
    else if (d->accessState.kind() != ServerAccessState::Kind::allowed)
        refusal = ManualCheckRefusal::accessDenied;
    else if (d->killSwitch && !d->killSwitch->heartbeatsEnabled)
        refusal = ManualCheckRefusal::killSwitch;
    // A refusal is shown for a while and passed to `done` without starting anything.
    if (refusal) {
        noteManualCheckRefusal(*refusal);
        if (done) done(refusal);
        return;
    }

    // A refusal still on screen must not be cleared later by its timer, once this check has
    // started.
    if (d->refusalClearCancelled) *d->refusalClearCancelled = true;
    setManualCheckRefusal(std::nullopt);
    setIsHeartbeatInFlight(true);
    Log::info("[hb] manual check requested");

    auto scanCore = d->scanCore;
    Private::onWorker(
        *this,
        [scanCore](std::stop_token) -> std::optional<ScanCoreOutcome> {
            // With no scan core the check ends with no outcome, which the completion treats as
            // finished without a refusal.
            if (!scanCore) return std::nullopt;
            // The person pressed the button: one unlock prompt at most, for
            // the restore, the renewals and everything else of this check.
            const AuthService::UserAction action;
            try {
                return scanCore->runManual();
            } catch (const std::exception& e) {
                Log::error("[hb] manual check ended by an unexpected error: " + logDescription(e));
            } catch (...) {
                Log::error("[hb] manual check ended by an unexpected error");
            }
            return std::nullopt;
        },
        [done](AppServices& self, const std::optional<ScanCoreOutcome>& outcome) {
            // The scan may have renewed or ended the session. The in-flight flag stays on until
            // the reload completes, so the new run and the end of the check show together.
            self.catchUpWithSession();
            self.refreshRuns([&self, done, outcome] {
                // A scan outcome may itself map to a refusal; no outcome at all counts as
                // finished.
                const auto refusal = outcome ? kestrovel::manualCheckRefusal(*outcome) : std::nullopt;
                if (!refusal) {
                    Log::info("[hb] manual check finished");
                    self.setIsHeartbeatInFlight(false);
                } else {
                    self.noteManualCheckRefusal(*refusal);
                    self.setIsHeartbeatInFlight(false);
                }
                if (done) done(refusal);
            });
        });
}

// Each refusal gets a new cancel flag, and the previous one is raised. Example: a refusal is
// shown, then another before the first's timer fires; that timer finds its flag set and leaves the
// second refusal on screen.
ManualCheckRefusal AppServices::noteManualCheckRefusal(ManualCheckRefusal refusal) {
    Log::info("[hb] manual check refused: " + std::string(rawValue(refusal)));
    if (d->refusalClearCancelled) *d->refusalClearCancelled = true;
    setManualCheckRefusal(refusal);
    auto cancelled = std::make_shared<bool>(false);
    d->refusalClearCancelled = cancelled;
    std::weak_ptr<AppServices> weak = weak_from_this();
    d->ui->postAfter(refusalDisplaySeconds, [weak, cancelled] {
        if (*cancelled) return;
        if (auto self = weak.lock()) self->setManualCheckRefusal(std::nullopt);
    });
    return refusal;
}

// ---------------------------------------------------------------------------
// Account

namespace {
// Either a session or an error, never both: a throw stops the session from being assigned.
struct SignInResult {
    std::optional<AuthSession> session;
    std::exception_ptr error;
};
} // namespace

void AppServices::setSigningInLogged(bool value) {
    setSigningIn(value);
    Log::info(std::string("[auth] signingIn: ") + (value ? "true" : "false"));
}

void AppServices::signInWithGoogle(Completion done) {
    // A second call while a sign-in runs starts nothing and completes at once.
    if (d->signingIn) {
        if (done) done();
        return;
    }
    const std::string attempt = DeviceIdentity::newUUID();
    d->signInAttempt = attempt;
    setSigningInLogged(true);
    setAuthErrorMessage(std::nullopt);

    auto task = std::make_shared<std::stop_source>();
    d->signInTask = task;
    auto operation = d->signInOperation;
    auto auth = d->environment.authService;
    // The redirect address is needed only when the session service does the sign-in itself.
    const std::string redirect = operation ? std::string() : AppConfig::oauthRedirectURL();
    Private::onWorker(
        *this,
        [task, operation, auth, redirect](std::stop_token workerStop) {
            // A worker stop is passed on to the task's own source, and the scope below lets either
            // stop end the sign-in's waits.
            std::stop_callback forward(workerStop, [task] { task->request_stop(); });
            TaskCancellation::Scope scope(task->get_token());
            SignInResult result;
            try {
                if (operation)
                    result.session = operation();
                else if (auth)
                    result.session = auth->signInWithGoogle(redirect);
                else
                    throw AuthError::invalidConfig("no session service");
            } catch (...) {
                result.error = std::current_exception();
            }
            return result;
        },
        [attempt, task, operation, done](AppServices& self, const SignInResult& result) {
            const bool current = self.d->signInAttempt == attempt;
            if (result.session) {
                // A session is applied only for the current attempt and only if it was not
                // cancelled; a late success from a cancelled attempt changes nothing shown.
                if (current && !task->stop_requested()) {
                    self.setIsSignedIn(true);
                    self.setSignedInEmail(result.session->email);
                    self.setAuthErrorMessage(std::nullopt);
                    // The device is registered only for the session service's own sign-in, not for
                    // an injected operation.
                    if (!operation && self.d->environment.registerDeviceIfNeeded)
                        self.d->environment.registerDeviceIfNeeded();
                }
            } else if (current) {
                // Failures of an attempt that is no longer current show nothing.
                self.setAuthErrorMessage(signInFailureText(result.error));
            }
            // The attempt and the busy flag are cleared only if no newer attempt has taken over,
            // so a stale result cannot end another's busy state.
            if (self.d->signInAttempt == attempt) {
                self.d->signInAttempt.reset();
                self.d->signInTask.reset();
                self.setSigningInLogged(false);
            }
            // Runs for every attempt, current or not.
            if (done) done();
        });
}

void AppServices::beginSignIn() {
    // While a sign-in runs, this does nothing.
    if (d->signingIn) return;
    signInWithGoogle([this] {
        if (!d->isSignedIn) return;
        // The sign-in route is cleared once the access check ends, whether or not it allowed
        // heartbeats; a failed sign-in leaves the route.
        refreshServerAccess([this](bool) {
            if (d->companionRoute && d->companionRoute->kind == CompanionRoute::Kind::signIn)
                setCompanionRoute(std::nullopt);
        });
    });
}

void AppServices::cancelSignIn() {
    // Clearing the id first makes the running attempt's result, whenever it comes, count as stale.
    d->signInAttempt.reset();
    if (d->signInTask) {
        d->signInTask->request_stop();
        d->signInTask.reset();
    }
    setSigningInLogged(false);
    setAuthErrorMessage(std::string(signInCancelledText));
}

void AppServices::unlockKeyring(Completion done) {
    Log::info("[auth] unlock requested");
    auto auth = d->environment.authService;
    // The restore here runs without the never-prompt scope that the quiet restores set.
    Private::onWorker(
        *this,
        [auth](std::stop_token) {
            if (auth) auth->restoreFromKeychain();
        },
        [done](AppServices& self) {
            self.catchUpWithSession();
            if (done) done();
        });
}

bool AppServices::mayAskToUnlock() const {
    const auto& auth = d->environment.authService;
    // Either the published flag or the session service may say an unlock could be asked for.
    return d->keyringLocked || (auth && auth->mayAskToUnlock());
}

void AppServices::restoreIfKeyringWasLocked() {
    // Worked case: an unlock arrives while a restore runs; the flag is set, and when that restore
    // ends one more runs, which will see the unlock.
    if (d->keyringRestoreRunning) {
        // The news may have come after the running read looked.
        d->keyringRestoreQueued = true;
        return;
    }
    auto auth = d->environment.authService;
    // Runs only when the session service is waiting on the keyring; otherwise there is nothing to
    // restore.
    if (!auth || !auth->awaitsKeyring()) return;
    d->keyringRestoreRunning = true;
    auto secrets = d->environment.accountSecrets;
    auto defaults = d->config ? d->config->defaults() : nullptr;
    Private::onWorker(
        *this,
        [auth, secrets, defaults](std::stop_token) {
            // Nobody asked for a prompt: a keyring locked again stays so.
            const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
            // What a deleted account left behind goes first, at the first
            // chance the keyring lets it, before anything is read.
            if (defaults) retryPendingSecretRemoval(*defaults, secrets);
            auth->restoreFromKeychain();
        },
        [](AppServices& self) {
            self.catchUpWithSession();
            self.d->keyringRestoreRunning = false;
            // The flag is cleared as it is read, so news that came during the restore causes
            // exactly one more.
            if (std::exchange(self.d->keyringRestoreQueued, false)) self.restoreIfKeyringWasLocked();
        });
}

void AppServices::signOut(Completion done) {
    auto auth = d->environment.authService;
    // From the press on the session is ended for every new use here: no
    // check, catch-up, resend or feedback gets its token any more.
    auto ending = auth ? auth->beginSignOut() : nullptr;
    // With a session service, a null handle means a sign-out is already under way, so this one
    // completes at once.
    if (auth && !ending) {
        // A second press while the sign-out runs: that one ends it all.
        if (done) done();
        return;
    }
    // Shown from the press on: the remote end of a sign-out may take its
    // time, and the views say meanwhile that it is under way.
    ++d->signOutsRunning;
    setSigningOut(true);
    Private::onWorker(
        *this,
        [auth, ending](std::stop_token) {
            if (!auth) return;
            try {
                // A failure is logged and reported, and the completion below still runs.
                auth->signOut(ending);
            } catch (...) {
                Log::warning("remote sign-out failed: " + logDescribe(std::current_exception()));
                Telemetry::captureOperationalFailure(Telemetry::Category::auth, "remote_signout_failed",
                                                     describe(std::current_exception()));
            }
        },
        [done](AppServices& self) {
            // The signed-out snapshot may still be on its way: the views
            // must not show the ended session once the sign-out stops.
            self.catchUpWithSession();
            // Catching up comes before the busy flag clears, so the views never show the ended
            // session once the flag is off.
            self.setSigningOut(--self.d->signOutsRunning > 0);
            if (done) done();
        });
}

namespace {

// Reads the history's size, then deletes every run. Throws the store's error
// of the delete.
int deleteRuns(HeartbeatStateStore& store) {
    // The count comes from a read capped at `recentRunsLimit`, so it never exceeds that limit. A
    // failing read gives 0 and the delete still runs.
    int count = 0;
    try {
        count = static_cast<int>(store.recentRuns(AppServices::recentRunsLimit).size());
    } catch (...) {
    }
    store.deleteAllRuns();
    return count;
}

// Only files of the journal's own naming are removed; anything else a user
// keeps in the folder stays.
void deleteJournalFiles(const std::filesystem::path& folder, const std::shared_ptr<Clock>& clock) {
    // An empty or missing folder, or one that is not a folder, deletes nothing.
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return;
    ModelDecisionJournal journal(folder, ModelDecisionJournal::defaultRetentionDays,
                                 ModelDecisionJournal::defaultMaximumBytes, clock);
    // The first file that fails to be removed throws, and the files after it stay.
    for (const auto& file : journal.recordURLs()) {
        std::filesystem::remove(file, ec);
        if (ec) throw std::filesystem::filesystem_error("remove", file, ec);
    }
}

} // namespace

void AppServices::deleteAccount(ErrorCompletion done) {
    // The environment is copied whole, so the worker reads no field of the container.
    auto env = d->environment;
    auto clock = d->clock;
    auto defaults = d->config ? d->config->defaults() : nullptr;
    Private::onWorker(
        *this,
        [env, clock, defaults](std::stop_token) -> std::exception_ptr {
            // The person asked: one unlock prompt at most for the whole
            // deletion, and a locked keyring that keeps the session stops it
            // before anything is deleted.
            const AuthService::UserAction action;
            try {
                // A session that cannot be had, for instance behind a locked keyring, throws here
                // and ends the deletion before anything is removed.
                if (env.authService) env.authService->requireSessionForAction();
                if (!env.accountDeletionClient) throw AccountDeletionError::notConfigured("no account client");
                env.accountDeletionClient->deleteAccount();
            } catch (...) {
                return std::current_exception();
            }
            // The account is gone on the service: from here on nothing fails,
            // and everything of the user's that this machine kept goes too.
            try {
                // From here on each local step has its own try, so one failing step is logged and
                // the rest still run.
                if (env.store) deleteRuns(*env.store);
            } catch (...) {
                Log::warning("[account] local history delete failed: " + logDescribe(std::current_exception()));
            }
            try {
                if (env.store) env.store->deleteAllContactNames();
            } catch (...) {
                Log::warning("[account] contact-name cache delete failed: " + logDescribe(std::current_exception()));
            }
            if (env.contactsResolver) env.contactsResolver->invalidateCache();
            try {
                deleteJournalFiles(env.decisionJournalFolder.empty()
                                       ? LocalModelConfiguration::decisionLedgerDirectoryURL()
                                       : env.decisionJournalFolder,
                                   clock);
            } catch (...) {
                Log::warning("[account] decision journal delete failed: " + logDescribe(std::current_exception()));
            }
            if (env.deviceSigner) env.deviceSigner->forgetDevice();
            try {
                // The sign-out kind tells the session service that the account itself is gone.
                if (env.authService) env.authService->signOut(AuthService::SignOutKind::accountDeleted);
            } catch (...) {
                Log::warning("[account] sign-out after deletion failed: " + logDescribe(std::current_exception()));
            }
            // The steps above pass over a keychain that refuses to remove an
            // item; a secret of a deleted account must not stay silently. The
            // session's item is the session service's: its sign-out above
            // removed it or marked it.
            for (const auto& [account, error] : removeSecrets(secretsBesideSession(env.accountSecrets))) {
                // Each refused item is logged and marked in the settings, and
                // `retryPendingSecretRemoval` picks the mark up at the next start or keyring
                // restore.
                Log::warning("[account] keychain item left behind: " + account + ": " + error +
                             "; removal is retried at the next start");
                if (defaults && !PendingSecretRemoval::add(*defaults, account))
                    Log::warning("[account] could not mark " + account + " for removal");
            }
            return nullptr;
        },
        [done](AppServices& self, const std::exception_ptr& error) {
            // The session is caught up with whatever the outcome. A failure goes straight to
            // `done` without a reload; a success completes only after the emptied history is
            // published.
            self.catchUpWithSession();
            if (error) {
                if (done) done(error);
                return;
            }
            self.refreshRuns([done] {
                if (done) done(nullptr);
            });
        });
}

void AppServices::deleteAllLocalRuns(CountCompletion done) {
    // Runs on a worker, and the completion gets the count of runs deleted or the error.
    auto store = d->environment.store;
    struct Outcome {
        int count = 0;
        std::exception_ptr error;
    };
    Private::onWorker(
        *this,
        [store](std::stop_token) {
            Outcome out;
            try {
                // No store counts as a write failure, so the completion gets 0 and an error.
                if (!store) throw HeartbeatStateStoreError::write("no store");
                out.count = deleteRuns(*store);
            } catch (...) {
                out.error = std::current_exception();
            }
            return out;
        },
        [done](AppServices& self, const Outcome& out) {
            if (out.error) {
                // On failure the history is not reloaded.
                if (done) done(0, out.error);
                return;
            }
            const int count = out.count;
            self.refreshRuns([done, count] {
                if (done) done(count, nullptr);
            });
        });
}

// ---------------------------------------------------------------------------
// Diagnostics and delivery

void AppServices::runSchedulerHelperOnce(Completion done) {
    // Ends by reloading history, since the helper's pass may have written a run and a fire.
    const auto path = helperExecutablePath();
    auto runner = d->helperRunner;
    auto auth = d->environment.authService;
    Private::onWorker(
        *this,
        [path, runner, auth](std::stop_token stop) {
            // The helper never prompts: where the locked keyring keeps the
            // session, the person is asked here, once. Declined, the helper's
            // pass skips and its fire says why.
            if (auth) {
                const AuthService::UserAction action;
                try {
                    // A refused or failed unlock is ignored here; the helper then runs without the
                    // session and its fire records the skip.
                    auth->requireSessionForAction();
                } catch (...) {
                }
            }
            // A missing or non-executable helper is logged and reported, and the reload still
            // follows.
            if (!isExecutableFile(path)) {
                Log::warning("[scheduler] helper self-test skipped; binary missing at " + path.string());
                Telemetry::captureOperationalFailure(Telemetry::Category::helper, "self_test_skipped_binary_missing");
                return;
            }
            try {
                // Quitting ends a helper that would otherwise outlive the application.
                const HelperProcessResult r = runner->run(path, {}, stop);
                Log::info(
                    "[scheduler] helper self-test exited status=" + std::to_string(r.status) + " reason: " +
                    (r.reason == HelperProcessResult::TerminationReason::uncaughtSignal ? "uncaughtSignal" : "exit") +
                    " " + r.output);
            } catch (...) {
                const std::string description = describe(std::current_exception());
                Log::warning("[scheduler] helper self-test failed: " + description);
                Telemetry::captureOperationalFailure(Telemetry::Category::helper, "self_test_failed", description);
            }
        },
        [done](AppServices& self) { self.refreshRuns(done); });
}

void AppServices::refreshServerAccess(FlagCompletion done) {
    auto killSwitch = d->environment.killSwitchClient;
    Private::onWorker(
        *this, [killSwitch](std::stop_token) { return fetchAccess(killSwitch.get()); },
        [done](AppServices& self, const AccessFetch& fetched) {
            // Allowed only when a configuration came back with heartbeats on. A denial or a failed
            // fetch reports false and leaves the kill switch as it was.
            bool allowed = false;
            if (fetched.state) {
                self.setKillSwitch(fetched.state);
                self.setAccessState(ServerAccessState::allowed());
                allowed = fetched.state->heartbeatsEnabled;
                // A configuration with heartbeats off shows the service-unavailable text; with
                // them on, the message clears.
                self.setAuthErrorMessage(allowed ? std::nullopt : std::optional<std::string>(serviceUnavailableText));
            } else if (fetched.denied) {
                self.setAccessState(*fetched.denied);
                self.setAuthErrorMessage(fetched.denied->popoverMessage());
            } else {
                // A failed fetch keeps the last kill switch and access state and only shows the
                // unreachable text.
                self.setAuthErrorMessage(std::string(serviceUnreachableText));
            }
            if (done) done(allowed);
        });
}

void AppServices::resendBrief(const std::string& runID) {
    // Does nothing while a resend runs or while paused, and in these cases sets no error and
    // reloads nothing.
    if (d->resending) return;
    if (d->config->isPaused()) return;
    setResending(true);
    setResendError(std::nullopt);
    auto runner = d->environment.runner;
    auto auth = d->environment.authService;
    auto lockPath = d->scanLockPath;
    enum class Resend { delivered, failed, keyringLocked };
    Private::onWorker(
        *this,
        [runner, auth, lockPath, runID](std::stop_token) {
            // The person pressed Resend: one unlock prompt at most. A locked
            // keyring that keeps the session hands nothing to Messages.
            const AuthService::UserAction action;
            // Only a locked keyring stops the resend; any other session failure falls through to
            // the attempt below.
            try {
                if (auth) auth->requireSessionForAction();
            } catch (const KeyringLockedError&) {
                return Resend::keyringLocked;
            } catch (...) {
            }
            try {
                if (!runner) throw ResendError::unavailable();
                // The resend takes the same scan lock file as a pass, so it does not overlap one.
                runner->resend(runID, ScanRunLock::fileLock(lockPath));
                return Resend::delivered;
            } catch (...) {
                return Resend::failed;
            }
        },
        [runID](AppServices& self, Resend outcome) {
            self.catchUpWithSession();
            if (outcome == Resend::delivered) {
                const auto& route = self.d->companionRoute;
                // A delivered resend closes the delivery-help route only when that route is for
                // this run.
                if (route && route->kind == CompanionRoute::Kind::deliveryHelp && route->runID == runID)
                    self.setCompanionRoute(std::nullopt);
            } else if (outcome == Resend::keyringLocked) {
                self.setResendError(std::string(KeyringLockedError::message));
            } else {
                self.setResendError(std::string(resendFailureText));
            }
            self.setResending(false);
            // Reloaded whatever the outcome, so the run's new delivery state shows.
            self.refreshRuns();
        });
}

void AppServices::sendOnboardingTestMessage(ErrorCompletion done) {
    // Paused, or an empty handle after trimming, fails at once with an error and starts no worker.
    if (d->config->isPaused()) {
        if (done) done(std::make_exception_ptr(ResendError::unavailable()));
        return;
    }
    const std::string handle = text::trimmed(d->config->userIMessageHandle());
    if (handle.empty()) {
        if (done) done(std::make_exception_ptr(MessagesSenderError::emptyHandle()));
        return;
    }
    auto sender = d->environment.sender;
    Private::onWorker(
        *this,
        [sender, handle](std::stop_token stop) -> std::exception_ptr {
            try {
                // With no sender the completion gets a permission-denied error.
                if (!sender) throw MessagesSenderError::permissionDenied();
                sender->sendOnboardingTest(handle, stop);
            } catch (...) {
                return std::current_exception();
            }
            return nullptr;
        },
        [done](AppServices&, const std::exception_ptr& error) {
            if (done) done(error);
        });
}

void AppServices::routeOnboardingToDeliveryTest() {
    // Example: onboarding not complete clears the flag, so the check below is false and the step
    // stays.
    if (!d->config->onboardingComplete()) setVerifyingDeliveryOnly(false);
    if (isVerifyingDeliveryOnly()) d->config->setOnboardingStep(OnboardingStep::test);
}

void AppServices::requestContactsPermission(FlagCompletion done) {
    auto request = d->requestContactsAccess;
    auto warm = d->environment.warmContactNameCacheFromMessages;
    Private::onWorker(
        *this,
        [request, warm](std::stop_token) {
            bool granted = false;
            try {
                // A missing request or one that throws counts as not granted.
                granted = request ? request() : false;
            } catch (...) {
                granted = false;
            }
            // A grant warms the contact cache on the worker, and the reload that follows publishes
            // the cache's new stats before `done(true)`.
            if (granted && warm) warm(contactWarmUpLimit);
            return granted;
        },
        [done](AppServices& self, bool granted) {
            if (!granted) {
                if (done) done(false);
                return;
            }
            self.refreshRuns([done] {
                if (done) done(true);
            });
        });
}

} // namespace kestrovel

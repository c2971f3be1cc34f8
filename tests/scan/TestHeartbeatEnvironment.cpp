// The scan composition root in one process: what it builds from the settings
// of the moment, how its clients get the session's token, how it restores the
// session, the local-model flag, the store fallback, the contact warm-up, the
// wake catch-up's schedule, and a check cut short by the program's end.

#include "scan/HeartbeatEnvironment.h"

#include "HeartbeatStandIn.h"

#include "auth/AuthService.h"
#include "auth/AuthSessionLock.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "inference/LocalModelConfiguration.h"
#include "platform/SleepWakeObserver.h"
#include "platform/TaskCancellation.h"
#include "run/HeartbeatRunner.h"
#include "run/RunnerConfig.h"
#include "scan/ScanCore.h"
#include "server/HttpSession.h"
#include "server/KillSwitchClient.h"
#include "server/ServerClient.h"
#include "sources/AppleMailProvider.h"
#include "sources/CalendarProvider.h"
#include "sources/FixtureCalendarProvider.h"
#include "sources/FixtureIMessageProvider.h"
#include "sources/FixtureMailProvider.h"
#include "sources/FixtureNotificationsProvider.h"
#include "sources/IMessageProvider.h"
#include "sources/IcsEventStore.h"
#include "sources/MessagesSender.h"
#include "sources/NotificationsProvider.h"
#include "support/FakeKeychain.h"
#include "support/FakeUserDefaults.h"
#include "support/ScanCalendars.h"
#include "support/StoreFixtures.h"
#include "support/TelemetryCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// Wake and sleep as a test posts them.
class PostedSleepWake final : public SleepWakeObserver {
public:
    // Sleep callbacks are discarded, but they still draw tokens from the shared counter, so no two
    // registrations get the same token.
    Token addWillSleepObserver(Callback) override { return ++m_next; }
    // Only one wake callback is held: a later registration replaces the earlier one.
    Token addDidWakeObserver(Callback callback) override {
        std::lock_guard lock(m_mutex);
        m_wake = std::move(callback);
        return ++m_next;
    }
    // Any removal clears the wake callback, whatever token is passed.
    void removeObserver(Token) override {
        std::lock_guard lock(m_mutex);
        m_wake = nullptr;
    }
    void postWake() {
        // The callback is copied under the lock and called outside it. A wake handler that
        // registers or removes observers therefore does not block on m_mutex.
        Callback wake;
        {
            std::lock_guard lock(m_mutex);
            wake = m_wake;
        }
        if (wake) wake();
    }

private:
    std::mutex m_mutex;
    Callback m_wake;
    Token m_next = 0;
};

// Answers 401 to the token "held" and 418 to everything else, and keeps
// every request.
class RecordingHttp final : public HttpSession {
public:
    HttpResponse send(const HttpRequest& request, std::stop_token) override {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        HttpResponse response;
        // Only the exact header "Bearer held" gets 401. A missing header, or any other token, gets
        // 418, which no client treats as success.
        response.status = request.header("Authorization") == "Bearer held" ? 401 : 418;
        return response;
    }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<HttpRequest> m_requests;
};

// The hosted auth service as far as a refresh goes: it hands out "fresh".
class RefreshingAuthClient final : public SupabaseAuthClienting {
public:
    AuthSession signInWithGoogle(const std::string&) override { throw AuthError::oauthFailed("not here"); }
    // Echoes the given tokens back with a fixed expiry. refreshSession always hands out
    // "fresh"/"fresh-r", whatever refresh token it is given.
    AuthSession setSession(const std::string& access, const std::string& refresh) override {
        return {access, refresh, 1767225600 + 86400, "user-1", "ada@example.com", std::nullopt};
    }
    AuthSession refreshSession(const std::string&) override {
        return {"fresh", "fresh-r", 1767225600 + 86400, "user-1", "ada@example.com", std::nullopt};
    }
    void signOut(const AuthSession&) override {}
};

class HeartbeatEnvironmentTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::LogCapture logs;
    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(test::utc(2026, 1, 15, 12));
    std::shared_ptr<PostedSleepWake> sleepWake = std::make_shared<PostedSleepWake>();
    std::map<std::string, std::string> processEnvironment;
    // The lock file lives in the temporary home, so lock tests contend only with locks they take
    // themselves.
    fs::path sessionLock = home.path() / "auth-session.lock";

    std::mutex settingsMutex;
    HeartbeatRuntimeConfig settings = HeartbeatRuntimeConfig::make(
        "http://127.0.0.1:9", "+15555550100", UserInstructions{"alerts", std::nullopt}, false, true, false);

    void change(const std::function<void(HeartbeatRuntimeConfig&)>& edit) {
        // Takes the same mutex as the settings provider in build, so an environment reading
        // settings on another thread never sees a half-applied edit.
        std::lock_guard lock(settingsMutex);
        edit(settings);
    }

    HeartbeatEnvironment::Platform platform() {
        HeartbeatEnvironment::Platform p;
        p.keychain = keychain;
        p.workspaceNotificationCenter = sleepWake;
        // Points the event store at the temporary home's Calendars folder, which does not exist
        // until a test creates it.
        p.eventStore = std::make_shared<IcsEventStore>(home.library() / "Calendars");
        p.clock = clock;
        p.standardDefaults = std::make_shared<test::FakeUserDefaults>();
        p.environment = processEnvironment;
        p.sessionLockPath = sessionLock;
        p.sessionLockSleeper = std::make_shared<test::FakeSleeper>();
        p.appVersion = "1.0";
        // The recording session is installed only if the test assigned `http` before calling
        // build.
        if (http) p.session = http;
        return p;
    }
    std::shared_ptr<RecordingHttp> http;

    std::shared_ptr<HeartbeatEnvironment> build(std::shared_ptr<SupabaseAuthClienting> authClient = nullptr) {
        // The sender's script runner discards every script, so no test here can deliver a message.
        auto sender = std::make_shared<MessagesSender>([](const std::string&) {},
                                                       std::make_shared<test::FakeUserDefaults>(), 90, 20);
        // The store is in memory. Unless a client is passed, authentication fails with "offline".
        // Settings are copied under the lock on every read, so each read reflects all edits made
        // through change().
        return std::make_shared<HeartbeatEnvironment>(
            std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::inMemoryOpener()),
            authClient ? std::move(authClient) : std::make_shared<FailingSupabaseAuthClient>("offline"),
            [this] {
                std::lock_guard lock(settingsMutex);
                return settings;
            },
            [] { return std::optional<std::string>("Test Mac"); }, sender, platform());
    }
};

template <class T> bool is(const std::shared_ptr<ChannelProvider>& p) {
    // Checks the concrete reader class through dynamic_cast; a null provider also yields false.
    return dynamic_cast<T*>(p.get()) != nullptr;
}

TEST_F(HeartbeatEnvironmentTest, ProvidersFollowTestModeAtEachRun) {
    // makeProviders reads testMode on each call, so one environment yields fixture readers and
    // then live readers, in the same channel order.
    auto env = build();
    change([](auto& s) { s.testMode = true; });
    auto fixtures = env->makeProviders();
    ASSERT_EQ(fixtures.size(), 3u);
    EXPECT_TRUE(is<FixtureMailProvider>(fixtures[0]));
    EXPECT_TRUE(is<FixtureIMessageProvider>(fixtures[1]));
    EXPECT_TRUE(is<FixtureNotificationsProvider>(fixtures[2]));

    change([](auto& s) { s.testMode = false; });
    auto live = env->makeProviders();
    ASSERT_EQ(live.size(), 3u);
    EXPECT_TRUE(is<AppleMailProvider>(live[0]));
    EXPECT_TRUE(is<IMessageProvider>(live[1]));
    EXPECT_TRUE(is<NotificationsProvider>(live[2]));
    // Both sets must report the same channel ids, in the same order.
    for (const auto* set : {&fixtures, &live}) {
        std::vector<std::string> ids;
        for (const auto& p : *set)
            ids.push_back(p->channelId());
        EXPECT_EQ(ids, (std::vector<std::string>{"apple_mail", "imessage", "notifications"}));
    }
}

TEST_F(HeartbeatEnvironmentTest, RunnerConfigIsAFreshSnapshotEachTime) {
    auto env = build();
    RunnerConfig first = env->makeRunnerConfig();
    EXPECT_EQ(first.serverURL, "http://127.0.0.1:9");
    EXPECT_FALSE(first.isSignedIn);
    EXPECT_FALSE(first.userEmail);
    EXPECT_FALSE(first.userFullName);
    EXPECT_EQ(first.userIMessageHandle, "+15555550100");
    ASSERT_TRUE(first.userInstructions);
    EXPECT_EQ(first.userInstructions->alert, "alerts");
    EXPECT_EQ(first.deviceLabel, "Test Mac");
    EXPECT_TRUE(first.imessageDeliveryConsentAccepted);
    EXPECT_FALSE(first.calendar); // no calendar folder: not determined
    EXPECT_FALSE(env->isPaused());

    // A readable calendar folder is access granted; test mode always has the
    // fixture calendar; a pause is seen without a rebuild.
    fs::create_directories(home.library() / "Calendars");
    // Once the folder exists, the snapshot's calendar is the environment's own provider; the
    // pointers are compared, not the contents.
    EXPECT_EQ(env->makeRunnerConfig().calendar, std::static_pointer_cast<CalendarProviding>(env->calendarProvider()));
    fs::permissions(home.library() / "Calendars", fs::perms::none);
    // Root ignores permission bits, so the denial check runs only for other users.
    if (::geteuid() != 0) {
        EXPECT_FALSE(env->makeRunnerConfig().calendar); // denied
    }
    // Gives the owner access again before the later steps and before the temporary home is
    // removed.
    fs::permissions(home.library() / "Calendars", fs::perms::owner_all);
    change([](auto& s) {
        s.testMode = true;
        s.isPaused = true;
        s.userIMessageHandle = "someone@example.com";
    });
    // A single change() flips test mode, pause and handle, and the next snapshot shows all three
    // without rebuilding the environment.
    const RunnerConfig second = env->makeRunnerConfig();
    EXPECT_TRUE(dynamic_cast<FixtureCalendarProvider*>(second.calendar.get()));
    EXPECT_TRUE(second.isPaused);
    EXPECT_TRUE(second.testMode);
    EXPECT_EQ(second.userIMessageHandle, "someone@example.com");
    EXPECT_TRUE(env->isPaused());
}

TEST_F(HeartbeatEnvironmentTest, ClientsTakeTheSessionTokenOfTheMoment) {
    http = std::make_shared<RecordingHttp>();
    auto env = build(std::make_shared<RefreshingAuthClient>());
    HeartbeatSortItem item;
    item.id = "mail:1";
    item.channel = "mail";
    item.subjectOrFirstLine = "Hello";
    item.ts = 1767225600;
    HeartbeatSortRequest sort;
    sort.items = {item};
    // Lists each recorded request's Authorization header, with "none" where it is absent.
    const auto authorizations = [this] {
        std::vector<std::string> out;
        for (const auto& r : http->requests())
            out.push_back(r.header("Authorization").value_or("none"));
        return out;
    };

    // Signed out: the heartbeat client is told why; the others send nothing.
    try {
        // Signed out, sortShadow must throw authRequired("not_signed_in"). If it returns instead,
        // ADD_FAILURE marks the test as failed.
        env->serverClient()->sortShadow(sort);
        ADD_FAILURE();
    } catch (const ServerClientError& e) {
        EXPECT_EQ(e, ServerClientError::authRequired("not_signed_in")) << e.description();
    }
    EXPECT_THROW(env->killSwitchClient()->fetchConfig(), KillSwitchClientError);
    // Neither client reached the session: the signed-out failures happen before any request is
    // built.
    EXPECT_TRUE(http->requests().empty());

    // The held session expires an hour after the fake now, so no refresh is due before its first
    // use.
    const AuthSession held{"held", "held-r", clock->now() + 3600, "user-1", "ada@example.com", std::nullopt};
    env->authService()->persist(held);
    env->authService()->adopt(held);
    change([](HeartbeatRuntimeConfig& c) { c.serverURL = "http://127.0.0.1:8"; });
    // The fake answers 418, so fetchConfig throws, but the request was still recorded with the
    // held token and the URL read from the changed settings.
    EXPECT_THROW(env->killSwitchClient()->fetchConfig(), KillSwitchClientError);
    ASSERT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(http->requests()[0].url.rfind("http://127.0.0.1:8/", 0), 0u) << "settings read afresh";
    EXPECT_EQ(authorizations(), std::vector<std::string>{"Bearer held"});

    // A 401 makes the heartbeat client ask the session service for a new token.
    try {
        // Trace: the first attempt carries "held" and gets 401. The client refreshes through
        // RefreshingAuthClient to "fresh", and the retry gets 418, which surfaces as
        // serverError(418). Together with the kill-switch call, that gives the three headers
        // expected below.
        env->serverClient()->sortShadow(sort);
        ADD_FAILURE();
    } catch (const ServerClientError& e) {
        EXPECT_EQ(e, ServerClientError::serverError(418)) << e.description();
    }
    EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer held", "Bearer held", "Bearer fresh"}));
    // The refreshed token is kept by the auth service itself, not used for the retry alone.
    EXPECT_EQ(env->authService()->currentAccessToken(), "fresh");
}

TEST_F(HeartbeatEnvironmentTest, BusySessionLockIsReportedAndTheScanGoesOn) {
    test::TelemetryCapture telemetry;
    // The test takes the session lock first, so the environment's restore finds it busy. `held`
    // stays locked until it is called after the restore returns.
    auto held = AuthSessionLock::tryLockFile(sessionLock);
    ASSERT_TRUE(held);
    auto env = build();
    env->restoreAuthSession(); // the sleeper is fake: the wait costs nothing
    (*held)();
    // Waits for background work, so that telemetry posted off the calling thread is captured
    // before the events are read.
    env->drainBackgroundWork();
    bool reported = false;
    for (const auto& e : telemetry.client->events())
        if (e.message == "auth: coordination_unavailable")
            for (const auto& [key, value] : e.extras)
                // Telemetry redacts its details: "restore" is seven characters.
                if (value.rfind("op=<op:7>", 0) == 0) reported = true;
    // Gathers every event with its extras into one text, printed if the expected report is
    // missing.
    std::string seen;
    for (const auto& e : telemetry.client->events()) {
        seen += e.message + "\n";
        for (const auto& [key, value] : e.extras)
            seen += "  " + key + "=" + value + "\n";
    }
    EXPECT_TRUE(reported) << seen;
    // A restore that could not take the lock leaves the service signed out.
    EXPECT_FALSE(env->authService()->isSignedIn());
}

TEST_F(HeartbeatEnvironmentTest, LocalModelOnlyWithTheFlagAndWorkingConfiguration) {
    {
        // This environment is destroyed at the end of the block, before the marker exists, so its
        // logs come from the unflagged path only.
        auto env = build();
        EXPECT_FALSE(env->localModelClient());
        EXPECT_FALSE(env->decisionJournal());
        EXPECT_FALSE(logs.containsSubstring("[local-model]"));
    }
    // The flag is set, but a test program has no bundle to load prompts from.
    test::writeFile(LocalModelConfiguration::markerURL(), "");
    auto env = build();
    EXPECT_FALSE(env->localModelClient());
    EXPECT_FALSE(env->decisionJournal());
    // Configuration fails, so both the client and the journal stay absent, and the "enabled" line
    // never appears.
    EXPECT_TRUE(logs.containsSubstring("[local-model] configuration failed: "));
    EXPECT_FALSE(logs.containsSubstring("[local-model] enabled"));
}

TEST_F(HeartbeatEnvironmentTest, UnopenableStoreFallsBackToMemoryWithOneErrorLine) {
    fs::create_directories(test::storeFile()); // a folder where the database belongs
    // live() opens the on-disk store path, unlike build, which always uses an in-memory store.
    auto env = HeartbeatEnvironment::live(std::make_shared<FailingSupabaseAuthClient>("offline"), platform());
    std::size_t lines = 0;
    for (const auto& line : logs.lines())
        if (line.level == LogLevel::error &&
            line.text.rfind("HeartbeatStateStore disk init failed; using in-memory: ", 0) == 0)
            ++lines;
    EXPECT_EQ(lines, 1u);
    // The in-memory fallback still stores and returns values within this environment.
    env->store().setLastHeartbeatAt("imessage", 100);
    EXPECT_EQ(env->store().lastHeartbeatAt("imessage"), 100);
    // The fallback leaves the folder in place of the database untouched.
    EXPECT_TRUE(fs::is_directory(test::storeFile()));
}

TEST_F(HeartbeatEnvironmentTest, ContactWarmUpSkipsWhilePausedAndReportsAMissingDatabase) {
    auto env = build();
    change([](auto& s) { s.isPaused = true; });
    // While paused, the warm-up returns before writing any "[contacts]" line.
    env->warmContactNameCacheFromMessages(250);
    EXPECT_FALSE(logs.containsSubstring("[contacts]"));

    change([](auto& s) { s.isPaused = false; });
    // Unpaused, with no Messages database in the temporary home, it logs a skip with its reason
    // instead of failing.
    env->warmContactNameCacheFromMessages(250);
    EXPECT_TRUE(logs.containsSubstring("[contacts] cache warm skipped: "));
}

// The wake catch-up finds its slot through the production schedule in the
// process's own calendar.
TEST_F(HeartbeatEnvironmentTest, WakeCatchUpUsesTheProductionScheduleInTheLocalZone) {
    const char* oldZone = std::getenv("TZ");
    const std::string saved = oldZone ? oldZone : "";
    ::setenv("TZ", "Etc/GMT-5", 1); // 12:00 UTC is 17:00 here: the 08:00 slot was 03:00 UTC
    auto env = build();
    // The wake runs the catch-up in the background, and drainBackgroundWork waits for it, so its
    // log line is present.
    sleepWake->postWake();
    env->drainBackgroundWork();
    EXPECT_TRUE(logs.containsSubstring("[hb] wake catch-up running scheduled slot=2026-01-15T03:00:00.000Z"))
        << ::testing::PrintToString(logs.texts());

    // Clears the capture so the second check cannot match the first wake's lines.
    logs.clear();
    ::setenv("TZ", "Etc/GMT+6", 1); // 06:00 here: nothing due yet
    sleepWake->postWake();
    env->drainBackgroundWork();
    EXPECT_TRUE(logs.containsSubstring("[hb] wake catch-up skipped; no due slot"));
    // Puts the process's TZ back, or unsets it if it was unset before the test.
    if (oldZone)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
}

// The process's time zone for one case.
struct ZoneForTest {
    // An absent `saved` means TZ was unset, and the destructor then unsets it again instead of
    // writing an empty zone.
    explicit ZoneForTest(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved = old;
        ::setenv("TZ", zone, 1);
    }
    ~ZoneForTest() {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
    }
    std::optional<std::string> saved;
};

// The hosted auth service holding a restore's reply until it is let go or
// the caller's task is stopped, as a transfer would.
class HeldRestoreAuthClient final : public SupabaseAuthClienting {
public:
    AuthSession signInWithGoogle(const std::string&) override { throw AuthError::oauthFailed("not here"); }
    AuthSession setSession(const std::string& access, const std::string& refresh) override {
        // Marks entry and wakes waitUntilEntered. It then waits until release() or until the
        // current task's stop token fires; on a stop, wait returns false and the call throws
        // transportFailed.
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        if (!m_changed.wait(lock, TaskCancellation::current(), [this] { return m_released; }))
            throw AuthError::transportFailed("cancelled");
        return {access, refresh, 1767225600 + 86400, "user-1", "ada@example.com", std::nullopt};
    }
    AuthSession refreshSession(const std::string&) override { throw AuthError::transportFailed("not here"); }
    void signOut(const AuthSession&) override {}

    // Waits up to thirty seconds for a restore to reach setSession. False means the catch-up never
    // got there.
    bool waitUntilEntered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// Quit while a wake catch-up restores the session: the tray application's
// container holds the runner beside the environment and lets the environment
// go first. The catch-up reads the session through the environment, so it
// must end with it, not run on over what is gone (the sanitizers say so).
TEST_F(HeartbeatEnvironmentTest, QuitDuringAWakeCatchUpEndsTheCatchUpWithTheEnvironment) {
    const ZoneForTest zone("Etc/UTC"); // noon: the 08:00 slot is due
    auto client = std::make_shared<HeldRestoreAuthClient>();
    auto env = build(client);
    // A persisted session makes the wake catch-up restore it through setSession, where the held
    // client parks it.
    env->authService()->persist({"tok", "tok-r", clock->now() + 3600, "user-1", "ada@example.com", std::nullopt});
    // The store and the runner are kept outside the environment, so they outlive its reset and can
    // be inspected afterwards.
    auto store = env->storePointer();
    std::shared_ptr<HeartbeatRunner> runner = env->runner();
    sleepWake->postWake();
    ASSERT_TRUE(client->waitUntilEntered()) << ::testing::PrintToString(logs.texts());

    // The reset runs on another thread, so a hang is measured by the twenty-second wait instead of
    // blocking the test forever. The release below frees a stuck restore either way, so the test
    // can still finish.
    auto gone = std::async(std::launch::async, [&env] { env.reset(); });
    const bool ended = gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    client->release();
    gone.wait();
    // The runner is dropped only after the environment is gone, matching the container's order.
    runner.reset();
    EXPECT_TRUE(ended) << "the environment waited for the catch-up it did not stop";
    // A catch-up ended by the environment's teardown stores no run.
    EXPECT_TRUE(store->recentRuns(10).empty());
}

// Quit while "Check now" waits for the hosted sort: the container's worker
// is asked to stop, and the run through the whole composition root (the
// session restored from the keychain, the real clients on the stand-in
// service, the Messages sender) leaves nothing behind.
TEST_F(HeartbeatEnvironmentTest, QuitDuringACheckLeavesNoFailureBehind) {
    test::TelemetryCapture telemetry;
    std::stop_source quit;
    standin::HeartbeatStandIn service("tok");
    service.script("POST", "/heartbeat/sort", {{200, R"({"verdicts":[]})", 60}});
    service.onRequest([&quit](const standin::ReceivedRequest& r) {
        if (r.path == "/heartbeat/sort") quit.request_stop();
    });
    service.start();
    change([&service](HeartbeatRuntimeConfig& s) {
        s.serverURL = service.baseURL();
        s.testMode = true; // the fixture items
    });

    std::mutex scriptsMutex;
    std::vector<std::string> scripts;
    // The sender only collects scripts and runs none, so an empty list means no message was sent.
    auto sender = std::make_shared<MessagesSender>(
        [&](const std::string& script) {
            std::lock_guard lock(scriptsMutex);
            scripts.push_back(script);
        },
        nullptr, 90, 20);
    auto store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::inMemoryOpener());
    auto env = std::make_shared<HeartbeatEnvironment>(
        store, std::make_shared<FailingSupabaseAuthClient>("offline"),
        [this] {
            std::lock_guard lock(settingsMutex);
            return settings;
        },
        [] { return std::optional<std::string>("Test Mac"); }, sender, platform());
    // The session is persisted to the keychain, and the run through the environment restores it
    // from there.
    env->authService()->persist({"tok", "tok-r", clock->now() + 3600, "user-1", "ada@example.com", std::nullopt});

    // A real ScanCore over this environment, with the production schedule, a file lock in the
    // temporary home, and times read from the fake clock.
    ScanCore core(
        env, SchedulerSchedule::production, ScanRunLock::fileLock(home.path() / "scan.lock"), nullptr,
        [this] { return clock->now(); }, [] { return Calendar::current(); });
    {
        // The scope binds quit's token as the current task's cancellation for runManual, so the
        // stop requested during the sort reaches the runner.
        const TaskCancellation::Scope scope(quit.get_token());
        // The scan itself still reports a manual run. The stop ends the heartbeat run inside it,
        // not the scan.
        EXPECT_EQ(core.runManual(), ScanCoreOutcome::ran(std::nullopt, false));
    }
    // Waits for background work, so that anything the stopped run might still post is counted by
    // the checks below.
    env->drainBackgroundWork();

    ASSERT_EQ(service.received("/heartbeat/sort").size(), 1u) << ::testing::PrintToString(logs.texts());
    EXPECT_TRUE(service.received("/heartbeat/sort")[0].bearerAccepted);
    EXPECT_TRUE(logs.containsSubstring("[hb] run stopped: the program is ending"));
    // A stopped run leaves no stored run, no status post and no fallback mark.
    EXPECT_TRUE(store->recentRuns(10).empty());
    EXPECT_TRUE(service.received("/heartbeat/status").empty());
    EXPECT_FALSE(store->lastFallbackAt());
    {
        std::lock_guard lock(scriptsMutex);
        EXPECT_TRUE(scripts.empty());
    }
    // No telemetry message may start with "heartbeat.", so the stop was not reported as a
    // heartbeat failure.
    for (const auto& message : telemetry.client->messages())
        EXPECT_NE(message.rfind("heartbeat.", 0), 0u) << message;
}

} // namespace
} // namespace kestrovel

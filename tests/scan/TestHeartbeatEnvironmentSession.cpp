// The session a program keeps in memory because the keychain would not store
// it, and a keyring locked under a signed-in user, through "Check now" (and
// the helper's scheduled pass) as the programs run them: the scan core's manual run
// restores the session through the scan environment, then runs the heartbeat
// runner against the stand-in services. The auth stand-in rotates refresh
// tokens and treats a spent one presented again as stolen, ending the whole
// family, so any presentation of the spent stored session shows as a
// sign-out and in the stand-in's count.

#include "auth/AuthService.h"
#include "auth/AuthSession.h"
#include "auth/SupabaseAuthAPI.h"
#include "foundation/KeychainStore.h"
#include "foundation/Log.h"
#include "foundation/PendingSecretRemoval.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/SleepWakeObserver.h"
#include "platform/TaskCancellation.h"
#include "run/ScanRunLock.h"
#include "scan/HeartbeatEnvironment.h"
#include "scan/ScanCore.h"
#include "support/ChatDb.h"
#include "support/FakeKeychain.h"
#include "support/FakeUserDefaults.h"
#include "support/ScanCalendars.h"
#include "support/StandInScan.h"
#include "support/TelemetryCapture.h"
#include "support/TestSupport.h"

#include "AuthStandIn.h"
#include "HeartbeatStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// The session item can be made to refuse writes, or reads and writes as a
// locked keychain does; every other item behaves normally. While locked, an
// unlock request is a prompt the person answers as told.
class SessionItemGate final : public KeychainBackend {
public:
    enum class Mode { open, refusesWrites, locked };

    void setMode(Mode mode) { m_mode = mode; }
    const std::shared_ptr<test::FakeKeychain>& items() const { return m_items; }
    void answerPrompts(bool accept) { m_acceptPrompts = accept; }
    int prompts() const { return m_prompts; }
    std::function<void()> whilePrompting;

    std::int32_t unlock(const Query&, std::stop_token) override {
        if (m_mode != Mode::locked) return KeychainStatus::success;
        ++m_prompts;
        if (whilePrompting) whilePrompting();
        if (!m_acceptPrompts) return KeychainStatus::interactionNotAllowed;
        m_mode = Mode::open;
        return KeychainStatus::success;
    }

    std::int32_t update(const Query& q, const std::optional<std::string>& data,
                        const std::optional<KeychainAccessibility>& accessibility) override {
        if (refusesWrite(q)) return KeychainStatus::interactionNotAllowed;
        return m_items->update(q, data, accessibility);
    }
    std::int32_t add(const Query& q, const std::string& data, KeychainAccessibility accessibility) override {
        if (refusesWrite(q)) return KeychainStatus::interactionNotAllowed;
        return m_items->add(q, data, accessibility);
    }
    std::int32_t copyMatching(const Query& q, std::optional<Item>& out) override {
        if (isSessionItem(q) && m_mode == Mode::locked) return KeychainStatus::interactionNotAllowed;
        return m_items->copyMatching(q, out);
    }
    std::int32_t remove(const Query& q) override {
        if (refusesWrite(q)) return KeychainStatus::interactionNotAllowed;
        return m_items->remove(q);
    }

private:
    static bool isSessionItem(const Query& q) { return q.account == AuthService::keychainAccount; }
    bool refusesWrite(const Query& q) const { return isSessionItem(q) && m_mode != Mode::open; }

    std::shared_ptr<test::FakeKeychain> m_items = std::make_shared<test::FakeKeychain>();
    std::atomic<Mode> m_mode{Mode::open};
    std::atomic<bool> m_acceptPrompts{false};
    std::atomic<int> m_prompts{0};
};

// A desktop whose wake the test posts.
class PostedWake final : public SleepWakeObserver {
public:
    Token addWillSleepObserver(Callback callback) override { return m_registry.add(false, std::move(callback)); }
    Token addDidWakeObserver(Callback callback) override { return m_registry.add(true, std::move(callback)); }
    void removeObserver(Token token) override { m_registry.remove(token); }
    void wake() { m_registry.dispatch(true); }

private:
    SleepWakeRegistry m_registry;
};

// One program: its scan environment and the scan core over it.
struct Program {
    std::shared_ptr<HeartbeatEnvironment> environment;
    std::unique_ptr<ScanCore> core;

    AuthService& auth() const { return *environment->authService(); }
    std::optional<std::string> heldRefreshToken() const {
        const auto held = auth().currentSession();
        return held ? std::optional(held->refreshToken) : std::nullopt;
    }
    // "Check now" as the person presses it (one action: at most one unlock
    // prompt), waiting for the work it started in the background.
    ScanCoreOutcome checkNow() {
        const AuthService::UserAction action;
        const ScanCoreOutcome outcome = core->runManual();
        environment->drainBackgroundWork();
        return outcome;
    }
};

class HeldSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        auth.setClock([clock = clock] { return clock->now(); });
        auth.start();
        service.start();
    }

    // A session as a sign-in leaves it, stored, expiring `lifetime` from now.
    AuthSession storeNewSession(double lifetime) {
        const AuthSession session =
            SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(auth.mintSession(lifetime), 0));
        service.acceptToken(session.accessToken);
        keychain->items()->put(item(), session.encode(), KeychainAccessibility::afterFirstUnlock);
        return session;
    }
    static KeychainBackend::Query item() {
        return {KeychainService::kestrovel, AuthService::keychainAccount,
                std::string(KeychainStore::kestrovelSharedAccessGroup)};
    }
    std::optional<std::string> storedRefreshToken() const {
        const auto stored = keychain->items()->item(item());
        if (!stored) return std::nullopt;
        const auto session = AuthSession::decode(stored->data);
        return session ? std::optional(session->refreshToken) : std::nullopt;
    }

    // The application (which may ask to unlock the keyring) or the helper:
    // each its own environment, store and session service, over the one
    // keychain and session lock. `retryWaits`: the heartbeat client's waits;
    // `testMode` false: the real readers, and a scheduled pass claims its slot.
    Program program(bool unlockPrompts = false, std::shared_ptr<SleepWakeObserver> wake = nullptr,
                    std::shared_ptr<Sleeper> retryWaits = nullptr, bool testMode = true) {
        test::StandInScan scan{auth, service, keychain, clock, home.path(), sharedDefaults, std::move(wake)};
        scan.serverRetrySleeper = std::move(retryWaits);
        scan.testMode = testMode;
        Program out;
        out.environment = scan.environment(unlockPrompts);
        out.core = scan.core(out.environment);
        return out;
    }

    fs::path sessionLockPath() const { return home.path() / "auth-session.lock"; }

    // The bearer token of the last sort the runner sent, if the service took it.
    std::optional<std::string> lastAcceptedSortBearer() const {
        const auto sorts = service.received("/heartbeat/sort");
        if (sorts.empty() || !sorts.back().bearerAccepted) return std::nullopt;
        return sorts.back().header("Authorization");
    }
    void expectSignedInWith(const Program& p, const std::string& refreshToken, const std::string& name) {
        EXPECT_TRUE(p.auth().isSignedIn()) << name;
        EXPECT_EQ(p.heldRefreshToken(), refreshToken) << name;
        EXPECT_TRUE(p.auth().stateStream().latest().isSignedIn) << name;
    }

    test::TempHome home;
    test::LogCapture logs;
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(test::utc(2026, 1, 15, 12));
    std::shared_ptr<SessionItemGate> keychain = std::make_shared<SessionItemGate>();
    std::shared_ptr<test::FakeUserDefaults> sharedDefaults = std::make_shared<test::FakeUserDefaults>();
    standin::AuthStandIn auth;
    standin::HeartbeatStandIn service{"unused-token"};
};

// Check now after a rotation the keychain would not store: the restore keeps
// the held session and the run uses it. Under the strict reuse rule one
// spent presentation ends the family; under the lenient one the spent token
// still gets the active session back while it is the active one's parent,
// which is why a second rotation is never made while the first is unstored:
// the store would then hold a grandparent, which ends the family either way.
TEST_F(HeldSessionTest, CheckNowKeepsTheSessionTheKeychainWouldNotStore) {
    struct Case {
        const char* name;
        bool parentReturnsActive;
    };
    const Case cases[] = {
        {"strict reuse rule", false},
        {"lenient reuse rule", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth.setParentReturnsActive(c.parentReturnsActive);
        keychain->setMode(SessionItemGate::Mode::open);
        const AuthSession signedIn = storeNewSession(30); // due: the run's token request refreshes it
        Program app = program();
        keychain->setMode(SessionItemGate::Mode::refusesWrites);

        ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
        const auto held = app.auth().currentSession();
        ASSERT_TRUE(held);
        ASSERT_NE(held->refreshToken, signedIn.refreshToken);
        ASSERT_EQ(storedRefreshToken(), signedIn.refreshToken);
        const std::size_t refreshes = auth.refreshRequestCount();
        EXPECT_THROW(app.auth().invalidateAndRefresh(), KeychainError);
        EXPECT_EQ(auth.refreshRequestCount(), refreshes) << "a second unstored rotation";
        EXPECT_EQ(app.heldRefreshToken(), held->refreshToken);

        clock->advance(60); // the stored session's access token has expired
        service.clearReceived();
        ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
        expectSignedInWith(app, held->refreshToken, c.name);
        EXPECT_EQ(lastAcceptedSortBearer(), "Bearer " + held->accessToken);
        EXPECT_EQ(auth.timesPresented(signedIn.refreshToken), 1u);
        EXPECT_EQ(storedRefreshToken(), signedIn.refreshToken);
    }
}

// Once the keychain takes writes again, the next restore or refresh of the
// holding program writes its session back, and the helper's scheduled
// restore finds it instead of the spent one.
TEST_F(HeldSessionTest, TheOtherProgramFindsTheHeldSessionOnceTheKeychainTakesWrites) {
    auth.setParentReturnsActive(false);
    struct Case {
        const char* name;
        std::function<void(HeldSessionTest&, Program&)> writeBack;
    };
    const Case cases[] = {
        {"Check now", [](HeldSessionTest&, Program& app) { app.checkNow(); }},
        {"a refresh the auth service does not answer",
         [](HeldSessionTest& t, Program& app) {
             t.auth.script("token:refresh_token", {standin::AuthReply{503, R"({"message":"unavailable"})"}});
             EXPECT_THROW(app.auth().invalidateAndRefresh(), AuthError);
             t.auth.clearScripts();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain->setMode(SessionItemGate::Mode::open);
        const AuthSession signedIn = storeNewSession(30);
        Program app = program();
        keychain->setMode(SessionItemGate::Mode::refusesWrites);
        ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
        const auto held = app.auth().currentSession();
        ASSERT_TRUE(held);
        ASSERT_NE(held->refreshToken, signedIn.refreshToken);

        keychain->setMode(SessionItemGate::Mode::open);
        clock->advance(60);
        c.writeBack(*this, app);
        EXPECT_EQ(storedRefreshToken(), held->refreshToken);

        Program helper = program();
        service.clearReceived();
        const std::size_t refreshes = auth.refreshRequestCount();
        ASSERT_EQ(helper.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
        EXPECT_EQ(auth.refreshRequestCount(), refreshes) << "the helper found a usable session";
        expectSignedInWith(helper, held->refreshToken, c.name);
        EXPECT_EQ(lastAcceptedSortBearer(), "Bearer " + held->accessToken);
        expectSignedInWith(app, held->refreshToken, c.name);
        EXPECT_EQ(auth.timesPresented(signedIn.refreshToken), 1u);
    }
}

// A locked keychain (reads and writes refused) during a refresh and a Check
// now: the program keeps its session and still knows which stored session is
// spent once the keychain reads again, though it still refuses writes.
TEST_F(HeldSessionTest, ALockedKeychainLeavesTheSpentSessionKnown) {
    auth.setParentReturnsActive(false);
    const AuthSession signedIn = storeNewSession(30);
    Program app = program();
    keychain->setMode(SessionItemGate::Mode::refusesWrites);
    ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
    const auto held = app.auth().currentSession();
    ASSERT_TRUE(held);

    keychain->setMode(SessionItemGate::Mode::locked);
    EXPECT_THROW(app.auth().invalidateAndRefresh(), KeychainError);
    ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
    expectSignedInWith(app, held->refreshToken, "locked");

    keychain->setMode(SessionItemGate::Mode::refusesWrites);
    clock->advance(60);
    service.clearReceived();
    ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
    expectSignedInWith(app, held->refreshToken, "reads again");
    EXPECT_EQ(lastAcceptedSortBearer(), "Bearer " + held->accessToken);
    EXPECT_EQ(auth.timesPresented(signedIn.refreshToken), 1u);
    EXPECT_EQ(storedRefreshToken(), signedIn.refreshToken);

    keychain->setMode(SessionItemGate::Mode::open);
    ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
    EXPECT_EQ(storedRefreshToken(), held->refreshToken);
    expectSignedInWith(app, held->refreshToken, "open again");
}

// A keyring locked after sign-in (or at login) is no sign-out. "Check now" in
// the application with a held session whose token still serves asks nothing:
// the answer would change nothing, and the run uses the held session.
// The helper never asks: with nothing held and the keyring locked it skips
// its pass and leaves the slot open. Once unlocked, a fresh start of the
// application restores the stored session after one prompt.
TEST_F(HeldSessionTest, ALockedKeyringIsNoSignOut) {
    const AuthSession signedIn = storeNewSession(3600);
    Program app = program(true);
    ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
    expectSignedInWith(app, signedIn.refreshToken, "unlocked");

    keychain->setMode(SessionItemGate::Mode::locked);
    std::vector<bool> lockFreeDuringPrompt;
    keychain->whilePrompting = [this, &lockFreeDuringPrompt] {
        auto probe = AuthSessionLock::tryLockFile(sessionLockPath());
        auto scan = ScanRunLock::fileLock(home.path() / "scheduler.lock").acquire();
        lockFreeDuringPrompt.push_back(probe.has_value() && scan.has_value());
        if (probe) (*probe)();
        if (scan) (*scan)();
    };
    service.clearReceived();
    ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
    EXPECT_EQ(keychain->prompts(), 0);
    expectSignedInWith(app, signedIn.refreshToken, "locked, not asked");
    EXPECT_EQ(lastAcceptedSortBearer(), "Bearer " + signedIn.accessToken);

    Program helper = program();
    const double slot = test::utc(2026, 1, 15, 7); // 08:00 in Berlin
    EXPECT_EQ(helper.core->runScheduledIfDue(), ScanCoreOutcome::skippedKeyringLocked(slot));
    helper.environment->drainBackgroundWork();
    EXPECT_EQ(keychain->prompts(), 0) << "the helper never prompts";
    EXPECT_TRUE(helper.environment->store().recentRuns(10).empty());
    EXPECT_EQ(helper.environment->store().recentSchedulerFires(10).at(0).outcome, SchedulerFireOutcome::launched);
    EXPECT_TRUE(logs.containsSubstring("[scheduler] scheduled run skipped; keyring locked"));

    keychain->answerPrompts(true);
    Program restarted = program(true);
    service.clearReceived();
    ASSERT_EQ(restarted.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
    EXPECT_EQ(keychain->prompts(), 1);
    EXPECT_EQ(lockFreeDuringPrompt, (std::vector<bool>{true}));
    expectSignedInWith(restarted, signedIn.refreshToken, "unlocked again");
    EXPECT_EQ(lastAcceptedSortBearer(), "Bearer " + signedIn.accessToken);
}

// "Check now" while the keyring keeps the session from being read, the
// prompt declined: one prompt for the whole check (its restore and any
// renewal), and no run is recorded, so nothing says "missing Sign in"; a
// held session that needs renewing ends the same way instead of being
// renewed into a keyring that cannot store it.
TEST_F(HeldSessionTest, ACheckTheKeyringKeepsFromRunningAsksOnceAndRecordsNothing) {
    const AuthSession signedIn = storeNewSession(3600);
    struct Case {
        const char* name;
        bool heldBefore; // a check ran before the keyring was locked
    };
    for (const Case c : {Case{"nothing held (locked at start)", false}, Case{"held session due for renewal", true}}) {
        SCOPED_TRACE(c.name);
        keychain->setMode(SessionItemGate::Mode::open);
        Program app = program(true);
        if (c.heldBefore) {
            ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
            clock->advance(3600);
        }
        const std::size_t runsBefore = app.environment->store().recentRuns(10).size();
        const int promptsBefore = keychain->prompts();
        const std::size_t refreshes = auth.refreshRequestCount();
        keychain->setMode(SessionItemGate::Mode::locked);
        service.clearReceived();

        EXPECT_EQ(app.checkNow(), ScanCoreOutcome::skippedKeyringLocked(std::nullopt));
        EXPECT_EQ(keychain->prompts(), promptsBefore + 1);
        EXPECT_EQ(app.environment->store().recentRuns(10).size(), runsBefore);
        EXPECT_TRUE(service.received("/heartbeat/sort").empty());
        EXPECT_EQ(auth.refreshRequestCount(), refreshes);
        EXPECT_EQ(app.heldRefreshToken(),
                  c.heldBefore ? std::optional<std::string>(signedIn.refreshToken) : std::nullopt);
        // Either way the session cannot go on without the keyring now, and
        // the views say so.
        EXPECT_TRUE(app.auth().stateStream().latest().keyringLocked);
        EXPECT_EQ(storedRefreshToken(), signedIn.refreshToken);
    }
}

// A keyring locked for two token lifetimes under a running application whose
// every check is declined, then the helper's pass once it is unlocked. The
// auth service answers the active session's parent with the active session
// and ends the family for anything older, so a second unstored renewal would
// cost the session: none is made, and the helper goes on from the store.
TEST_F(HeldSessionTest, AKeyringLockedOverTwoTokenLifetimesKeepsTheSession) {
    auth.setParentReturnsActive(true);
    auth.setAccessTokenLifetime(60);
    storeNewSession(60);
    std::size_t refreshes = 0;
    {
        Program app = program(true);
        ASSERT_EQ(app.checkNow(), ScanCoreOutcome::ran(std::nullopt, false));
        ASSERT_EQ(storedRefreshToken(), app.heldRefreshToken());
        keychain->setMode(SessionItemGate::Mode::locked);
        refreshes = auth.refreshRequestCount();
        for (int check = 1; check <= 2; ++check) {
            SCOPED_TRACE(check);
            clock->advance(60);
            EXPECT_EQ(app.checkNow(), ScanCoreOutcome::skippedKeyringLocked(std::nullopt));
            EXPECT_TRUE(app.auth().isSignedIn());
        }
        EXPECT_EQ(keychain->prompts(), 2);
    } // quit
    EXPECT_EQ(auth.refreshRequestCount(), refreshes) << "renewed into a locked keyring";

    keychain->setMode(SessionItemGate::Mode::open);
    Program helper = program();
    const double slot = test::utc(2026, 1, 15, 7); // 08:00 in Berlin
    EXPECT_EQ(helper.core->runScheduledIfDue(), ScanCoreOutcome::ran(slot, true));
    helper.environment->drainBackgroundWork();
    const auto runs = helper.environment->store().recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::success) << runs[0].summary;
    ASSERT_TRUE(helper.heldRefreshToken());
    EXPECT_EQ(storedRefreshToken(), helper.heldRefreshToken());
    EXPECT_FALSE(logs.containsSubstring("refresh_token_already_used"));
    EXPECT_FALSE(logs.containsSubstring("session_dead"));
}

// Quitting while "Check now" waits for the session lock the other program
// holds: the wait ends at once, and nothing reports a coordination failure.
TEST_F(HeldSessionTest, QuitWhileWaitingForTheSessionLockReportsNothing) {
    storeNewSession(3600);
    Program app = program(true);
    test::TelemetryCapture telemetry;
    auto other = AuthSessionLock::tryLockFile(sessionLockPath());
    ASSERT_TRUE(other);
    std::stop_source quit;
    quit.request_stop();
    {
        const TaskCancellation::Scope scope(quit.get_token());
        app.checkNow();
    }
    (*other)();
    EXPECT_TRUE(telemetry.client->messages().empty()) << telemetry.client->messages().front();
    EXPECT_TRUE(app.environment->store().recentRuns(10).empty());
}

} // namespace
} // namespace kestrovel

namespace kestrovel {
namespace {

// A sign-out over a locked keyring whose prompt is declined: the item stays
// (a locked keyring refuses to delete), but the session the person ended is
// never read, renewed or presented again, by the application that ended it,
// by its next start or by the helper, and nobody is told it expired. The
// item goes at the first read after the keyring is unlocked.
TEST_F(HeldSessionTest, ASessionThePersonSignedOutOfNeverComesBack) {
    const AuthSession signedIn = storeNewSession(3600);
    Program app = program(true);
    {
        const AuthService::UserAction action;
        app.auth().restoreFromKeychain();
    }
    ASSERT_TRUE(app.auth().isSignedIn());
    keychain->setMode(SessionItemGate::Mode::locked);
    clock->advance(3600); // the access token has run out: a read would renew it
    test::TelemetryCapture telemetry;

    try {
        app.auth().signOut();
    } catch (const std::exception&) {
        // The remote sign-out is not this test's business.
    }
    // The session ends at the service too, with a token renewed for the
    // logout alone (and never kept): the one held had run out.
    ASSERT_EQ(auth.received("logout").size(), 1u);
    EXPECT_NE(auth.received("logout").front().header("Authorization"), "Bearer " + signedIn.accessToken);
    const std::size_t refreshes = auth.refreshRequestCount();
    EXPECT_EQ(keychain->prompts(), 1);
    EXPECT_FALSE(app.auth().isSignedIn());
    EXPECT_FALSE(app.auth().stateStream().latest().keyringLocked);
    EXPECT_EQ(storedRefreshToken(), signedIn.refreshToken) << "the locked keyring kept the item";

    // The helper's pass while the keyring is still locked, and once unlocked
    // by someone else: nobody is signed in, nothing is renewed.
    Program helper = program();
    EXPECT_NE(helper.core->runScheduledIfDue(), ScanCoreOutcome::skippedKeyringLocked(test::utc(2026, 1, 15, 7)));
    helper.environment->drainBackgroundWork();
    EXPECT_FALSE(helper.auth().isSignedIn());

    // The next start of the application, the keyring still locked: no prompt
    // for a session nobody may read, and signed out.
    Program restarted = program(true);
    {
        const AuthService::UserAction action;
        restarted.auth().restoreFromKeychain();
    }
    EXPECT_EQ(keychain->prompts(), 1);
    EXPECT_FALSE(restarted.auth().isSignedIn());
    EXPECT_FALSE(restarted.auth().stateStream().latest().keyringLocked);
    EXPECT_TRUE(restarted.auth().awaitsKeyring()) << "the item is still to be removed";

    // Unlocked: the re-read the desktop's news brings removes the item
    // before anything could read it.
    keychain->setMode(SessionItemGate::Mode::open);
    {
        const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
        restarted.auth().restoreFromKeychain();
    }
    EXPECT_FALSE(storedRefreshToken());
    EXPECT_FALSE(restarted.auth().isSignedIn());
    EXPECT_FALSE(restarted.auth().awaitsKeyring());
    EXPECT_FALSE(PendingSecretRemoval::contains(*sharedDefaults, AuthService::keychainAccount));

    EXPECT_EQ(auth.refreshRequestCount(), refreshes) << "the ended session was presented";
    for (const Program* p : {&app, &helper, &restarted})
        EXPECT_NE(p->auth().stateStream().latest().errorMessage,
                  std::optional<std::string>("Session expired. Please sign in again."));
    EXPECT_TRUE(service.received("/heartbeat/sort").empty());
    for (const auto& message : telemetry.client->messages())
        EXPECT_EQ(message.find("session_dead"), std::string::npos) << message;
}

// Sign out pressed in the application while the helper's pass waits for the
// auth service to take the stored session up: the application's logout goes
// at once, and the pass, whatever the service answers it afterwards, goes on
// as a pass without a session, never sending a request with the ended one.
TEST_F(HeldSessionTest, AHelperPassNeverUsesASessionSignedOutOfWhileItRestored) {
    const AuthSession signedIn = storeNewSession(3600);
    Program app = program(true);
    {
        const AuthService::UserAction action;
        app.auth().restoreFromKeychain();
    }
    ASSERT_TRUE(app.auth().isSignedIn());
    // The service takes its time over the helper's restore, and then fails it.
    auth.script("user", {standin::AuthReply{503, R"({"message":"unavailable"})", 2}});
    const std::size_t asked = auth.received("user").size();
    Program helper = program();
    std::thread pass([&] {
        (void)helper.core->runScheduledIfDue();
        helper.environment->drainBackgroundWork();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (auth.received("user").size() == asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool restoring = auth.received("user").size() > asked;
    try {
        app.auth().signOut();
    } catch (const std::exception&) {
    }
    pass.join();
    ASSERT_TRUE(restoring);

    EXPECT_EQ(auth.received("logout").size(), 1u);
    EXPECT_FALSE(helper.auth().isSignedIn());
    EXPECT_FALSE(app.auth().isSignedIn());
    EXPECT_FALSE(storedRefreshToken());
    for (const auto& request : service.received())
        EXPECT_FALSE(request.header("Authorization") == "Bearer " + signedIn.accessToken)
            << request.path << " was sent with the ended session";
}

// The application's own catch-up after a wake reads the session as the
// helper's pass does: where the locked keyring keeps it, nothing is recorded,
// sent or reported, and the slot is left to the next pass; with the keyring
// open the catch-up runs the slot.
TEST_F(HeldSessionTest, AWakeCatchUpOverALockedKeyringLeavesTheSlot) {
    struct Case {
        const char* name;
        bool heldBefore; // the session was read before the keyring locked
        bool locked;
    };
    const Case cases[] = {
        {"nothing held (locked at start)", false, true},
        {"held session whose token ran out", true, true},
        {"keyring open", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain->setMode(SessionItemGate::Mode::open);
        storeNewSession(1800);
        auto wake = std::make_shared<PostedWake>();
        Program app = program(true, wake);
        if (c.heldBefore) {
            const AuthService::UserAction action;
            app.auth().restoreFromKeychain();
            clock->advance(3600);
        }
        if (c.locked) keychain->setMode(SessionItemGate::Mode::locked);
        service.clearReceived();
        test::TelemetryCapture telemetry;
        logs.clear();

        wake->wake();
        app.environment->drainBackgroundWork();

        const auto runs = app.environment->store().recentRuns(10);
        EXPECT_EQ(keychain->prompts(), 0);
        if (c.locked) {
            EXPECT_TRUE(runs.empty());
            EXPECT_TRUE(service.received("/heartbeat/sort").empty());
            EXPECT_TRUE(service.received("/heartbeat/status").empty());
            EXPECT_TRUE(telemetry.client->events().empty());
            EXPECT_TRUE(logs.containsSubstring("[hb] wake catch-up skipped; keyring locked"));
            EXPECT_TRUE(app.auth().stateStream().latest().keyringLocked);
        } else {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_NE(runs.front().status, HeartbeatRun::Status::skipped) << runs.front().summary;
            EXPECT_FALSE(service.received("/heartbeat/sort").empty());
        }
    }
}

// The heartbeat client's waits between attempts, none of them real: each
// moves the fake clock on by the wait, then runs what the case does at that
// moment.
class ScriptedWaits final : public Sleeper {
public:
    explicit ScriptedWaits(std::shared_ptr<test::FakeClock> clock) : m_clock(std::move(clock)) {}
    // Called with the wait's number (from 1) before the wait ends.
    std::function<void(int)> during;

    bool sleep(double seconds, std::stop_token stop) override {
        if (stop.stop_requested()) return false;
        const int n = ++m_waits;
        m_clock->advance(seconds);
        if (during) during(n);
        return !stop.stop_requested();
    }

private:
    std::shared_ptr<test::FakeClock> m_clock;
    std::atomic<int> m_waits{0};
};

// The helper's scheduled pass while the service answers its slot claim 503,
// so the claim goes on retrying (three attempts at once, then one every 300
// s), and Sign out pressed in the application at each moment of it. From the
// press on, no request of the pass carries the ended session, the claim
// makes no further attempt, and the pass ends holding nothing; the
// application's logout reaches the auth service once. Without a sign-out,
// a token that runs out during a wait is renewed for the next attempt.
TEST_F(HeldSessionTest, ASignOutDuringTheClaimsRetriesEndsThem) {
    enum class Moment { none, claimInFlight, betweenImmediateAttempts, firstWait, laterWait, afterTheClaim };
    struct Row {
        const char* name;
        Moment press;
        std::size_t claimsBeforePress;
        bool tokenRunsOut; // during the first wait
    };
    const Row rows[] = {
        {"Sign out while the first claim attempt is in flight", Moment::claimInFlight, 1, false},
        {"Sign out between the second and third attempts", Moment::betweenImmediateAttempts, 2, false},
        {"Sign out during the first 300 s wait", Moment::firstWait, 3, false},
        {"Sign out during the third 300 s wait", Moment::laterWait, 5, false},
        {"Sign out after the claim ended, before the sort", Moment::afterTheClaim, 10, false},
        {"no sign-out; the access token runs out during the first wait", Moment::none, 0, true},
    };
    const double start = test::utc(2026, 1, 15, 12);
    test::writeChatDb(home.path(), start);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock->set(start);
        // Long enough for every wait of the claim, or for the first alone.
        const AuthSession signedIn = storeNewSession(row.tokenRunsOut ? 600 : 3600);
        Program app = program(true);
        {
            const AuthService::UserAction action;
            app.auth().restoreFromKeychain();
        }
        ASSERT_TRUE(app.auth().isSignedIn());
        const auto waits = std::make_shared<ScriptedWaits>(clock);
        Program helper = program(false, nullptr, waits, false);
        service.clearScripts();
        service.clearReceived();
        auth.clearReceived();
        const std::size_t refreshes = auth.refreshRequestCount();

        std::atomic<bool> pressed{false};
        std::atomic<std::size_t> receivedAtPress{0};
        const auto press = [&] {
            if (pressed.exchange(true)) return;
            receivedAtPress = service.received().size();
            // On a thread of its own, as the application's views press it,
            // while the pass waits at this moment.
            std::thread ui([&] {
                try {
                    app.auth().signOut();
                } catch (const std::exception&) {
                    // Whether the service ended it is not this test's business.
                }
            });
            ui.join();
        };
        if (row.tokenRunsOut) {
            service.script("POST", "/heartbeat/claim", std::vector<standin::ScriptedReply>(3, {503, "{}"}));
        } else {
            service.respond("POST", "/heartbeat/claim",
                            [&, claims = std::make_shared<std::atomic<int>>(0)](const std::string&) {
                                if (++*claims == 1 && row.press == Moment::claimInFlight) press();
                                return standin::ScriptedReply{503, "{}"};
                            });
        }
        waits->during = [&](int wait) {
            if (wait == 1 && row.tokenRunsOut) clock->set(std::max(clock->now(), signedIn.expiresAt + 1));
            if ((wait == 1 && row.press == Moment::firstWait) || (wait == 3 && row.press == Moment::laterWait)) press();
        };
        // The moments the pass's own lines mark.
        Log::setObserver([&](LogLevel, const std::string& line) {
            if (row.press == Moment::betweenImmediateAttempts &&
                line == "[hb] retry: /heartbeat/claim returned 503 on attempt 2/10")
                press();
            if (row.press == Moment::afterTheClaim && line.rfind("[hb] heartbeat claim failed", 0) == 0) press();
        });
        // Nothing that knows this row's moment outlives it.
        struct Unhook {
            standin::HeartbeatStandIn& service;
            ~Unhook() {
                Log::setObserver(nullptr);
                service.clearScripts();
            }
        } const unhook{service};

        (void)helper.core->runScheduledIfDue();
        helper.environment->drainBackgroundWork();

        const auto received = service.received();
        const auto claims = service.received("/heartbeat/claim");
        if (row.tokenRunsOut) {
            ASSERT_EQ(claims.size(), 4u);
            const auto held = helper.auth().currentSession();
            ASSERT_TRUE(held);
            EXPECT_NE(held->accessToken, signedIn.accessToken);
            EXPECT_EQ(auth.refreshRequestCount(), refreshes + 1);
            EXPECT_EQ(claims[3].header("Authorization"), "Bearer " + held->accessToken);
            EXPECT_TRUE(claims[3].bearerAccepted);
            const auto sorts = service.received("/heartbeat/sort");
            ASSERT_FALSE(sorts.empty()) << "the pass never reached its sort";
            EXPECT_TRUE(sorts.front().bearerAccepted);
            continue;
        }
        ASSERT_TRUE(pressed);
        EXPECT_EQ(claims.size(), row.claimsBeforePress);
        for (std::size_t i = receivedAtPress; i < received.size(); ++i) {
            EXPECT_FALSE(received[i].header("Authorization") == "Bearer " + signedIn.accessToken)
                << received[i].path << " was sent with the ended session";
            EXPECT_NE(received[i].path, "/heartbeat/claim") << "a claim attempt after the press";
        }
        EXPECT_FALSE(helper.auth().currentSession());
        EXPECT_FALSE(helper.auth().isSignedIn());
        EXPECT_EQ(auth.received("logout").size(), 1u);
    }
}

// The helper's scheduled pass, and in the application, between two of the
// pass's requests, a Sign out and a sign-in: with another account, or as the
// same person again. A pass goes on only as the account it began with: once
// another account's session is stored, no request of the pass (the sort,
// its status report on a thread of its own) carries that session or the
// ended one; a new session of the same user is taken up as a renewal is.
TEST_F(HeldSessionTest, APassGoesOnOnlyAsTheAccountItBeganWith) {
    enum class Moment { claimInFlight, afterTheClaim, sortInFlight };
    struct Row {
        const char* name;
        Moment moment;
        bool anotherAccount;
    };
    const Row rows[] = {
        {"another account while the claim is in flight", Moment::claimInFlight, true},
        {"another account between the claim and the sort", Moment::afterTheClaim, true},
        {"another account while the sort is in flight", Moment::sortInFlight, true},
        {"the same person again while the claim is in flight", Moment::claimInFlight, false},
    };
    const double start = test::utc(2026, 1, 15, 12);
    test::writeChatDb(home.path(), start);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock->set(start);
        const AuthSession began = storeNewSession(3600);
        struct Person {
            standin::AuthStandIn& auth;
            std::string id;
            ~Person() { auth.setUser("ada@example.com", std::string("Ada Lovelace"), id); }
        } const restorePerson{auth, began.userId};
        std::optional<AuthSession> switched;
        test::StandInScan appScan{auth, service, keychain, clock, home.path(), sharedDefaults};
        appScan.signIn = [&] {
            if (row.anotherAccount)
                auth.setUser("grace@example.com", std::string("Grace Hopper"), "5D1C9A77-0B3E-4E59-8F6A-2C4D7E9B1A03");
            switched = SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(auth.mintSession(3600), 0));
            service.acceptToken(switched->accessToken);
            return *switched;
        };
        Program app{appScan.environment(true), nullptr};
        Program helper = program(false, nullptr, std::make_shared<ScriptedWaits>(clock), false);
        service.clearReceived();

        std::atomic<bool> done{false};
        std::atomic<std::size_t> receivedAtSwitch{0};
        const auto switchAccounts = [&] {
            if (done.exchange(true)) return;
            // On a thread of its own, as the application's views do it,
            // while the pass waits at this moment.
            std::thread ui([&] {
                try {
                    app.auth().signOut();
                } catch (const std::exception&) {
                }
                app.auth().signInWithGoogle("kestrovel-mac://auth-callback");
            });
            ui.join();
            receivedAtSwitch = service.received().size();
        };
        // In flight: the service has the request and answers once the
        // application is done.
        service.onRequest([&](const standin::ReceivedRequest& request) {
            if ((row.moment == Moment::claimInFlight && request.path == "/heartbeat/claim") ||
                (row.moment == Moment::sortInFlight && request.path == "/heartbeat/sort"))
                switchAccounts();
        });
        Log::setObserver([&](LogLevel, const std::string& line) {
            if (row.moment == Moment::afterTheClaim && line.rfind("[hb] heartbeat claim accepted", 0) == 0)
                switchAccounts();
        });
        struct Unhook {
            standin::HeartbeatStandIn& service;
            ~Unhook() {
                Log::setObserver(nullptr);
                service.onRequest(nullptr);
            }
        } const unhook{service};

        (void)helper.core->runScheduledIfDue();
        helper.environment->drainBackgroundWork();

        ASSERT_TRUE(done) << "the moment never came";
        ASSERT_TRUE(switched.has_value());
        ASSERT_EQ(switched->userId != began.userId, row.anotherAccount);
        const auto received = service.received();
        std::vector<std::string> after;
        for (std::size_t i = receivedAtSwitch; i < received.size(); ++i) {
            after.push_back(received[i].path);
            const std::string bearer = received[i].header("Authorization").value_or("");
            EXPECT_NE(bearer, "Bearer " + began.accessToken) << received[i].path << " carried the ended session";
            if (row.anotherAccount) {
                EXPECT_NE(bearer, "Bearer " + switched->accessToken)
                    << received[i].path << " carried the other account's session";
            } else {
                EXPECT_EQ(bearer, "Bearer " + switched->accessToken) << received[i].path;
            }
        }
        EXPECT_NE(std::find(after.begin(), after.end(), "/heartbeat/status"), after.end())
            << "the pass made no request after the moment: " << ::testing::PrintToString(after);
    }
}

} // namespace
} // namespace kestrovel

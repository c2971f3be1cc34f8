// The two programs sharing one session for real: a second process (the
// helper's build of the session service) and this one, over the same
// gnome-keyring item, lock file and shared settings, against the stand-in
// auth service.

#include "auth/AuthService.h"
#include "auth/LiveSupabaseAuthClient.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/KeychainStore.h"
#include "foundation/PendingSecretRemoval.h"
#include "platform/UserDefaults.h"

#include "AuthStandIn.h"
#include "platform/ProcessRunner.h"
#include "support/AuthTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using standin::AuthStandIn;

constexpr const char* kService = "app.kestrovel.mac.test";

class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
            GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
        // A revoked token presented again is an attack here: any double spend shows.
        server.setParentReturnsActive(false);
        server.start();
        account = "auth-session-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        keychain =
            std::make_shared<KeychainStore>(kService, account, std::string(KeychainStore::kestrovelSharedAccessGroup));
        keychain->deleteItem();
        lockPath = home.path() / "auth-session.lock";
    }
    void TearDown() override {
        if (keychain) keychain->deleteItem();
    }

    AuthSession minted(double lifetime) {
        return SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(server.mintSession(lifetime), 0));
    }
    std::shared_ptr<AuthService> service(std::shared_ptr<SupabaseAuthClienting> client,
                                         std::shared_ptr<UserDefaults> sharedDefaults = nullptr) {
        return std::make_shared<AuthService>(std::move(client), keychain, AuthSessionLock::fileLock(lockPath, 10),
                                             nullptr, AuthService::UnlockPrompts::never, std::move(sharedDefaults));
    }
    std::shared_ptr<SupabaseAuthClienting> signingInClient() {
        auto browser = test::scriptedBrowser([this](const std::string& url, const BrowserSignInFlow::Completion& done) {
            done(server.followAuthorize(url), std::nullopt);
        });
        return std::make_shared<LiveSupabaseAuthClient>(SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey},
                                                        std::make_shared<PresentationAnchor>(), browser);
    }
    // Starts the other program; its outcome line arrives through the future.
    // With `holdDir`, the peer holds its answered refresh or logout back
    // until told. With `sharedDefaults`, it reads and writes the mark there.
    std::future<std::string> peer(const std::string& action, const std::optional<fs::path>& holdDir = std::nullopt,
                                  const PlistFileUserDefaults* sharedDefaults = nullptr) {
        const fs::path program = fs::path(KESTROVEL_TEST_PROGRAM_DIR) / "auth_AuthPeer";
        std::vector<std::string> args;
        if (sharedDefaults) args = {"--shared-defaults", sharedDefaults->filePath().string()};
        args.insert(args.end(), {server.baseURL(), kService, account, lockPath.string(), action});
        if (holdDir) args.push_back(holdDir->string());
        return std::async(std::launch::async, [program, args] {
            platform::ProcessOptions options;
            options.timeoutSeconds = 60;
            const auto result = platform::ProcessRunner::run(program, args, options);
            std::string out = result.standardOutput;
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            return out;
        });
    }
    static bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    void expectNoTokenSpentTwice(const std::vector<std::string>& tokens) {
        for (const auto& t : tokens)
            EXPECT_LE(server.timesPresented(t), 1u) << "refresh token presented twice";
    }

    test::TempHome home;
    AuthStandIn server;
    std::string account;
    std::shared_ptr<KeychainStore> keychain;
    fs::path lockPath;
};

TEST_F(TwoProcessTest, ConcurrentRefreshesSpendTheRefreshTokenOnce) {
    const AuthSession due = minted(30); // within the 60 s margin: every caller wants a refresh
    keychain->set(due.encode());
    auto app = service(
        std::make_shared<RefreshOnlySupabaseAuthClient>(SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey}));
    app->restoreFromKeychain();
    server.clearReceived();

    std::vector<std::future<std::string>> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(peer("token"));
    const std::string mine = app->currentAccessToken();

    std::set<std::string> outcomes{"token " + mine};
    for (auto& p : peers)
        outcomes.insert(p.get());
    // Everyone ends with the one refreshed session.
    EXPECT_EQ(outcomes.size(), 1u) << *outcomes.begin() << " / " << *outcomes.rbegin();
    EXPECT_EQ(server.refreshRequestCount(), 1u);
    EXPECT_EQ(server.timesPresented(due.refreshToken), 1u);
    const auto stored = AuthSession::decode(keychain->get().value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, mine);
    EXPECT_NE(stored->refreshToken, due.refreshToken);
}

TEST_F(TwoProcessTest, PeerRefreshWhileThisProgramSignsIn) {
    const AuthSession old = minted(30);
    keychain->set(old.encode());
    auto browser = test::scriptedBrowser([this](const std::string& url, const BrowserSignInFlow::Completion& done) {
        done(server.followAuthorize(url), std::nullopt);
    });
    auto app =
        service(std::make_shared<LiveSupabaseAuthClient>(SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey},
                                                         std::make_shared<PresentationAnchor>(), browser));
    auto refreshing = peer("force");
    const AuthSession signedIn = app->signInWithGoogle("kestrovel-mac://auth-callback");
    const std::string peerOutcome = refreshing.get();
    EXPECT_EQ(peerOutcome.rfind("token ", 0), 0u) << peerOutcome;

    // Whichever wrote last, the store holds a whole session of one of the two
    // families, and the app's next token comes without spending anything twice.
    const auto stored = AuthSession::decode(keychain->get().value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_NO_THROW(app->currentAccessToken());
    std::vector<std::string> spent{old.refreshToken, signedIn.refreshToken, stored->refreshToken};
    expectNoTokenSpentTwice(spent);
    EXPECT_TRUE(app->isSignedIn());
}

TEST_F(TwoProcessTest, PeerRotationIsAdoptedBeforeSpendingOurToken) {
    // The peer rotates; this program, still holding the old generation, takes
    // the stored session instead of presenting its spent refresh token.
    const AuthSession due = minted(30);
    keychain->set(due.encode());
    auto app = service(
        std::make_shared<RefreshOnlySupabaseAuthClient>(SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey}));
    app->restoreFromKeychain();
    EXPECT_EQ(peer("force").get().rfind("token ", 0), 0u);
    const std::string token = app->invalidateAndRefresh();
    const auto stored = AuthSession::decode(keychain->get().value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(app->currentSession()->refreshToken, stored->refreshToken);
    EXPECT_EQ(token, stored->accessToken);
    EXPECT_EQ(server.timesPresented(due.refreshToken), 1u);
}

TEST_F(TwoProcessTest, SignOutWinsOverARefreshThatStartedBeforeIt) {
    keychain->set(minted(3600).encode());
    const fs::path hold = home.path() / "hold";
    fs::create_directories(hold);
    auto refreshing = peer("force", hold);
    // The peer has its rotated session in hand and still holds the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(hold / "held") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(hold / "held")) << refreshing.get();

    // The sign-out waits for the peer however long its refresh holds the
    // lock, never removing past it; then it ends what the peer stored.
    auto client = std::make_shared<test::FakeAuthClient>(SystemClock::shared());
    AuthService app(client, keychain, AuthSessionLock::fileLock(lockPath, 0.2));
    std::thread signOut([&] { app.signOut(); });
    test::writeFile(hold / "go", "");
    const std::string refreshed = refreshing.get();
    signOut.join();
    EXPECT_EQ(refreshed.rfind("token ", 0), 0u) << refreshed;

    EXPECT_EQ(keychain->get(), std::nullopt);
    EXPECT_EQ(client->signOutCount(), 1) << "the session the peer stored is ended at the service";
    auto next = service(
        std::make_shared<RefreshOnlySupabaseAuthClient>(SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey}));
    next->restoreFromKeychain();
    EXPECT_FALSE(next->isSignedIn());
}

TEST_F(TwoProcessTest, OwedLogoutPaidByThePeerNeverRemovesASignInMadeMeanwhile) {
    // The person signed out while the auth service could not be reached, so
    // the item stays marked as owed its logout; the peer's next restore pays
    // it. The sign-in here lands before that pass, while the peer's logout
    // waits for the service's answer, or after the pass.
    enum class SignIn { beforePeerPass, whilePeerLogoutWaits, afterPeerPass };
    const struct {
        const char* name;
        SignIn when;
    } rows[] = {
        {"before the peer's pass", SignIn::beforePeerPass},
        {"while the peer's logout waits", SignIn::whilePeerLogoutWaits},
        {"after the peer's pass", SignIn::afterPeerPass},
    };
    const auto shared = std::make_shared<PlistFileUserDefaults>("app.kestrovel.mac", home.library() / "Preferences");
    const std::string markKey(PendingSecretRemoval::key);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        keychain->deleteItem();
        shared->removeObject(markKey);
        server.clearScripts();

        auto app = service(signingInClient(), shared);
        const AuthSession old = minted(3600);
        keychain->set(old.encode());
        app->restoreFromKeychain();
        ASSERT_TRUE(app->isSignedIn());
        server.script("logout", {{503, R"({"code":503,"error_code":"unexpected_failure","msg":"down"})"}});
        EXPECT_ANY_THROW(app->signOut());
        const auto owed = PendingSecretRemoval::find(*shared, account);
        ASSERT_TRUE(owed && owed->logoutOwed);
        ASSERT_EQ(keychain->get(), old.encode());

        const auto signIn = [&] { return app->signInWithGoogle("kestrovel-mac://auth-callback"); };
        AuthSession signedIn;
        switch (row.when) {
        case SignIn::beforePeerPass:
            signedIn = signIn();
            EXPECT_EQ(peer("restore", std::nullopt, shared.get()).get(), "session " + signedIn.accessToken);
            break;
        case SignIn::whilePeerLogoutWaits: {
            const fs::path hold = home.path() / "hold";
            fs::create_directories(hold);
            auto restoring = peer("restore", hold, shared.get());
            // The service has ended the old session; its answer has not reached the peer yet.
            ASSERT_TRUE(waitFor([&] { return fs::exists(hold / "held"); })) << restoring.get();
            auto signingIn = std::async(std::launch::async, signIn);
            const bool stored =
                waitFor([&] { return signingIn.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
            // Whatever became of the sign-in, the peer is let go so that nothing is left behind.
            const bool peerStillWaiting = restoring.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
            test::writeFile(hold / "go", "");
            const std::string peerHolds = restoring.get();
            ASSERT_TRUE(stored);
            signedIn = signingIn.get();
            EXPECT_TRUE(peerStillWaiting) << peerHolds;
            EXPECT_EQ(peerHolds, "session " + signedIn.accessToken);
            break;
        }
        case SignIn::afterPeerPass:
            EXPECT_EQ(peer("restore", std::nullopt, shared.get()).get(), "no session");
            EXPECT_EQ(keychain->get(), std::nullopt);
            signedIn = signIn();
            break;
        }

        EXPECT_EQ(keychain->get(), signedIn.encode());
        EXPECT_EQ(PendingSecretRemoval::find(*shared, account), std::nullopt);
        EXPECT_EQ(peer("restore", std::nullopt, shared.get()).get(), "session " + signedIn.accessToken);
        RefreshOnlySupabaseAuthClient renewer(SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey});
        EXPECT_ANY_THROW(renewer.refreshSession(old.refreshToken)) << "the signed-out session was never ended";
    }
}

TEST_F(TwoProcessTest, SessionItemInTheRealKeychain) {
    auto app = service(std::make_shared<test::FakeAuthClient>(SystemClock::shared()));
    const AuthSession s = test::makeSession("access-tok-5f1c", "refresh-tok-9d2e", 1767225600.5);
    app->persist(s);
    EXPECT_EQ(app->loadStoredSession(), s);
    // Never plaintext: the item's bytes are exactly the JSON, in the keyring.
    EXPECT_EQ(keychain->get(), s.encode());

    // A session left by an earlier build outside the shared group moves in.
    keychain->deleteItem();
    KeychainStore preSharing(kService, account, std::nullopt);
    preSharing.set(s.encode());
    app->migrateKeychainAccessGroup();
    EXPECT_EQ(app->loadStoredSession(), s);
    EXPECT_EQ(preSharing.get(), std::nullopt);
    app->signOut();
    EXPECT_EQ(keychain->get(), std::nullopt);
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(test::readFile(e.path()).find("tok-9d2e"), std::string::npos) << e.path();
    }
}

} // namespace
} // namespace kestrovel

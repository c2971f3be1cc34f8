// The two programs sharing one session for real: a second process (the
// helper's build of the session service) and this one, over the same
// gnome-keyring item and lock file, against the stand-in auth service.

#include "auth/AuthService.h"
#include "auth/LiveSupabaseAuthClient.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/KeychainStore.h"

#include "AuthStandIn.h"
#include "platform/ProcessRunner.h"
#include "support/AuthTestSupport.h"

#include <gtest/gtest.h>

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
    std::shared_ptr<AuthService> service(std::shared_ptr<SupabaseAuthClienting> client) {
        return std::make_shared<AuthService>(std::move(client), keychain, AuthSessionLock::fileLock(lockPath, 10));
    }
    // Starts the other program; its outcome line arrives through the future.
    // With `holdDir`, the peer holds its answered refresh back until told.
    std::future<std::string> peer(const std::string& action, const std::optional<fs::path>& holdDir = std::nullopt) {
        const fs::path program = fs::path(KESTROVEL_TEST_PROGRAM_DIR) / "auth_AuthPeer";
        std::vector<std::string> args{server.baseURL(), kService, account, lockPath.string(), action};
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

    // The sign-out stops waiting for the lock and removes the item anyway.
    AuthService app(std::make_shared<test::FakeAuthClient>(SystemClock::shared()), keychain,
                    AuthSessionLock::fileLock(lockPath, 0.2));
    app.signOut();
    test::writeFile(hold / "go", "");
    EXPECT_EQ(refreshing.get(), "error not_signed_in");

    EXPECT_EQ(keychain->get(), std::nullopt);
    auto next = service(
        std::make_shared<RefreshOnlySupabaseAuthClient>(SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey}));
    next->restoreFromKeychain();
    EXPECT_FALSE(next->isSignedIn());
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

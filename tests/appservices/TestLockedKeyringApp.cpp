// The tray application's container as the application composes it (its scan
// environment may ask the desktop to unlock the keyring) over a real
// gnome-keyring whose collection is locked, as an automatic login leaves it,
// its prompts answered by a stand-in prompter (support/LockedKeyring.h); the
// session and heartbeat services are stand-ins. Nothing may look signed out
// while the session sits intact in the locked keyring, and however long the
// keyring stays locked, the session must survive it.

#include "appservices/support/AppServicesTestKit.h"

#include "appservices/AppServicesEnvironment.h"
#include "auth/AuthSessionLock.h"
#include "auth/SupabaseAuthAPI.h"
#include "foundation/KeychainStore.h"
#include "platform/KeychainBackend.h"
#include "run/ScanRunLock.h"
#include "scan/HeartbeatEnvironment.h"
#include "server/DeviceSigner.h"
#include "support/LockedKeyring.h"
#include "support/StandInScan.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrovel::test {
namespace {

const auto* const keyringEnvironment = ::testing::AddGlobalTestEnvironment(new LockedKeyringEnvironment);

class LockedKeyringApp : public AppServicesHarness {
protected:
    void SetUp() override {
        keyring = LockedKeyringEnvironment::keyring();
        if (!keyring) {
            if (!LockedKeyringEnvironment::skipAllowed())
                FAIL() << "no private gnome-keyring: " << LockedKeyringEnvironment::reason();
            GTEST_SKIP() << "no private gnome-keyring: " << LockedKeyringEnvironment::reason();
        }
        ASSERT_FALSE(keyring->answerPending());
        ASSERT_TRUE(keyring->waitUntilNoPrompt());
        keyring->delayAnswers(std::chrono::milliseconds(0));
        ASSERT_TRUE(keyring->unlockWithoutPrompt());
        for (const char* account : {AuthService::keychainAccount, DeviceSigner::keychainAccount})
            item(account).deleteItem();
        auth.setClock([c = clock] { return c->now(); });
    }

    static KeychainStore item(const char* account) {
        return KeychainStore(KeychainService::kestrovel, account,
                             std::string(KeychainStore::kestrovelSharedAccessGroup));
    }
    // A signed-in user's session, stored while the keyring was open.
    AuthSession storeSession(double lifetime) {
        const AuthSession session = mintAccepted(lifetime);
        item(AuthService::keychainAccount).set(session.encode());
        return session;
    }
    // The auth service's session a token pair belongs to: renewals keep it.
    static std::optional<std::string> sessionOf(const AuthSession& s) {
        return SupabaseAuthAPI::jwtStringClaim(s.accessToken, "session_id");
    }
    // A session the auth stand-in just began, which the heartbeat stand-in accepts.
    AuthSession mintAccepted(double lifetime) {
        const AuthSession session =
            SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(auth.mintSession(lifetime), clock->now()));
        server.acceptToken(session.accessToken);
        return session;
    }
    static std::optional<std::string> storedRefreshToken() {
        const auto text = item(AuthService::keychainAccount).get();
        const auto session = text ? AuthSession::decode(*text) : std::nullopt;
        return session ? std::optional(session->refreshToken) : std::nullopt;
    }
    StandInScan scan(std::function<AuthSession()> signIn = nullptr) {
        return StandInScan{auth,     server,  KeychainBackend::system(), clock, home.path(),
                           defaults, nullptr, std::move(signIn)};
    }

    // The application's container over its own scan environment, started as
    // the application starts it; waits until the start is done.
    std::shared_ptr<AppServices> start(std::function<AuthSession()> signIn = nullptr) {
        auto environment = scan(std::move(signIn)).environment(true);
        auto deps = dependencies();
        deps.environment = AppServicesEnvironment::from(environment);
        deps.owner = environment;
        deps.scanLockPath = scan().scanLockPath();
        auto services = make(std::move(deps));
        bool started = false;
        services->startAsync([&] { started = true; });
        settle([&] { return started; });
        return services;
    }

    // Signed in with a new `stored` session, the keyring locked before the
    // start and its prompt dismissed: the container shows the locked keyring.
    std::shared_ptr<AppServices> startLocked(AuthSession& stored) {
        EXPECT_TRUE(keyring->unlockWithoutPrompt());
        item(AuthService::keychainAccount).deleteItem();
        stored = storeSession(3600);
        EXPECT_TRUE(keyring->lock());
        keyring->answerWithCancel();
        auto services = start();
        settle([&] { return services->keyringLocked(); });
        return services;
    }

    LockedKeyring* keyring = nullptr;
};

// Signed in, the keyring locked before the start, the prompt dismissed: the
// container says the keyring is locked, not that nobody is signed in, and an
// unlock by another client (the desktop's keyring manager) brings the
// session back at once, without a second prompt or a restart.
TEST_F(LockedKeyringApp, ADismissedPromptAtTheStartShowsTheLockedKeyringUntilAnyoneUnlocksIt) {
    storeSession(3600);
    ASSERT_TRUE(keyring->lock());
    keyring->answerWithCancel();
    const int asked = keyring->unlockRequests();
    auto services = start();
    EXPECT_FALSE(keyring->answerPending()) << "the start did not ask";
    EXPECT_EQ(keyring->unlockRequests() - asked, 1);
    settle([&] { return services->keyringLocked(); });
    EXPECT_FALSE(services->isSignedIn());
    EXPECT_TRUE(services->popoverInputs().keyringLocked);

    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    settle([&] { return services->isSignedIn(); });
    EXPECT_FALSE(services->keyringLocked());
    EXPECT_EQ(services->signedInEmail(), "ada@example.com");
    EXPECT_EQ(keyring->unlockRequests() - asked, 1);
}

// "Check now" in that state asks once, before any lock is taken (the helper's
// pass may start meanwhile), and a dismissed prompt ends the check as "keyring
// locked" with nothing recorded; answered, the check reads the session and
// runs.
TEST_F(LockedKeyringApp, CheckNowAsksOnceBeforeAnyLockAndRecordsNothingWhenDismissed) {
    storeSession(3600);
    ASSERT_TRUE(keyring->lock());
    keyring->answerWithCancel();
    auto services = start();
    settle([&] { return services->keyringLocked(); });

    // The answer comes a while after the prompt is up, so both locks can be
    // looked at while it waits.
    keyring->delayAnswers(std::chrono::milliseconds(1500));
    keyring->answerWithCancel();
    const int asked = keyring->unlockRequests();
    bool done = false;
    std::optional<ManualCheckRefusal> refusal;
    services->runOnceNow([&](std::optional<ManualCheckRefusal> r) {
        refusal = r;
        done = true;
    });
    ASSERT_TRUE(keyring->waitUntilAnswerTaken());
    auto scanLock = ScanRunLock::fileLock(scan().scanLockPath()).acquire();
    auto sessionLock = AuthSessionLock::tryLockFile(scan().sessionLockPath());
    EXPECT_TRUE(scanLock) << "the scan lock was held while the prompt waited";
    EXPECT_TRUE(sessionLock) << "the session lock was held while the prompt waited";
    if (scanLock) (*scanLock)();
    if (sessionLock) (*sessionLock)();
    settle([&] { return done; });
    EXPECT_EQ(refusal, ManualCheckRefusal::keyringLocked);
    EXPECT_EQ(keyring->unlockRequests() - asked, 1);
    EXPECT_TRUE(services->keyringLocked());
    EXPECT_TRUE(services->environment().store->recentRuns(10).empty()) << "a run was recorded";

    keyring->delayAnswers(std::chrono::milliseconds(0));
    keyring->answerWithPassword();
    EXPECT_EQ(checkNow(*services), std::nullopt);
    EXPECT_TRUE(services->isSignedIn());
    const auto runs = services->environment().store->recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].status, HeartbeatRun::Status::skipped) << runs[0].summary;
}

// Tokens that live a minute, a keyring locked under the running application
// for two of their lifetimes, every check's prompt dismissed; then the
// application quits, the keyring is unlocked and the helper's pass comes.
// The auth service answers the active session's parent with the active
// session and ends the family for anything older: the session survives only
// if nothing was renewed into the locked keyring.
TEST_F(LockedKeyringApp, AKeyringLockedOverTwoTokenLifetimesNeverCostsTheSession) {
    auth.setParentReturnsActive(true);
    auth.setAccessTokenLifetime(60);
    storeSession(60);
    {
        auto services = start();
        ASSERT_TRUE(services->isSignedIn());
        ASSERT_EQ(checkNow(*services), std::nullopt);
        ASSERT_TRUE(keyring->lock());
        for (int check = 1; check <= 2; ++check) {
            SCOPED_TRACE(check);
            clock->advance(60);
            keyring->answerWithCancel();
            EXPECT_EQ(checkNow(*services), ManualCheckRefusal::keyringLocked);
            EXPECT_FALSE(keyring->answerPending());
            EXPECT_TRUE(services->isSignedIn());
        }
    } // quit
    ASSERT_TRUE(keyring->unlockWithoutPrompt());
    const auto before = storedRefreshToken();

    const StandInScan helperScan = scan();
    auto helper = helperScan.environment(false);
    auto core = helperScan.core(helper);
    const ScanCoreOutcome outcome = core->runScheduledIfDue();
    helper->drainBackgroundWork();
    EXPECT_EQ(outcome.kind, ScanCoreOutcome::Case::ran) << outcome.logDescription();
    const auto runs = helper->store().recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::success) << runs[0].summary;
    EXPECT_TRUE(helper->authService()->isSignedIn());
    EXPECT_NE(storedRefreshToken(), before) << "the helper renewed and stored the session";
    EXPECT_EQ(storedRefreshToken(), helper->authService()->currentSession()->refreshToken);
}

// Signed in, the keyring locked, the person signs out (the access token had
// run out) or deletes the account, and dismisses the prompt: gnome-keyring
// will not delete a locked item, so the session stays in it. Neither the
// helper's pass nor the next start reads it, presents it or says it
// expired: the person is signed out, and nothing prompts for it. The first
// read after anyone unlocks the keyring removes what was left.
TEST_F(LockedKeyringApp, ASessionThePersonEndedIsNeverReadAgain) {
    struct Case {
        const char* name;
        bool deletion;
    };
    for (const Case c : {Case{"sign-out", false}, Case{"account deletion", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keyring->unlockWithoutPrompt());
        for (const char* account : {AuthService::keychainAccount, DeviceSigner::keychainAccount})
            item(account).deleteItem();
        storeSession(3600);
        {
            auto services = start();
            ASSERT_TRUE(services->isSignedIn());
            if (c.deletion) services->environment().deviceSigner->registerIfNeeded();
            ASSERT_TRUE(keyring->lock());
            // A sign-out with the token run out is the one the service cannot
            // end: the stored session would still be good for a renewal.
            if (!c.deletion) clock->advance(3600);
            keyring->answerWithCancel();
            bool done = false;
            std::exception_ptr error;
            if (c.deletion)
                services->deleteAccount([&](std::exception_ptr e) {
                    error = e;
                    done = true;
                });
            else
                services->signOut([&] { done = true; });
            settle([&] { return done && !services->isSignedIn(); });
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "the deletion failed: " << e.what();
                }
            }
            EXPECT_FALSE(services->keyringLocked());
            EXPECT_EQ(keyring->isLocked(), std::optional<bool>(true)) << "the prompt was dismissed";
        } // quit
        const std::size_t refreshes = auth.refreshRequestCount();

        // The helper's pass, the keyring still locked.
        const StandInScan helperScan = scan();
        auto helper = helperScan.environment(false);
        auto core = helperScan.core(helper);
        const ScanCoreOutcome outcome = core->runScheduledIfDue();
        helper->drainBackgroundWork();
        EXPECT_NE(outcome.kind, ScanCoreOutcome::Case::skippedKeyringLocked) << "the ended session counted";
        EXPECT_FALSE(helper->authService()->isSignedIn());

        // The next start, still locked: signed out, and nothing asked.
        const int asked = keyring->unlockRequests();
        auto services = start();
        EXPECT_EQ(keyring->unlockRequests(), asked);
        EXPECT_FALSE(services->isSignedIn());
        EXPECT_FALSE(services->keyringLocked());

        // Unlocked by another client: the application's re-read on the news
        // removes what the person ended, before anything reads it.
        ASSERT_TRUE(keyring->unlockWithoutPrompt());
        settle([&] { return !item(AuthService::keychainAccount).has(); });
        settle([&] { return !defaults->hasValue(std::string(AppServices::pendingSecretRemovalKey)); });
        EXPECT_FALSE(item(DeviceSigner::keychainAccount).has());
        drainQuietly();
        EXPECT_FALSE(services->isSignedIn());
        EXPECT_EQ(auth.refreshRequestCount(), refreshes) << "the ended session was presented";
        EXPECT_EQ(services->authErrorMessage(), std::nullopt);
        EXPECT_FALSE(helper->authService()->stateStream().latest().errorMessage);
    }
}

// Started over a locked keyring with the prompt dismissed, nothing is held
// when the person signs out beside "Unlock…". The auth service is owed the
// logout of the session the keyring keeps: it goes out the first time the
// tray application can read the item (the sign-out's own prompt answered,
// or anyone unlocking the keyring later), and only then is the item
// removed. The service's old refresh token renews nothing afterwards.
TEST_F(LockedKeyringApp, ASignOutFromTheLockedStateEndsTheSessionAtTheService) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the sign-out's own prompt answered" : "dismissed, then unlocked elsewhere");
        AuthSession stored;
        auto services = startLocked(stored);
        ASSERT_FALSE(services->isSignedIn());
        const std::size_t logouts = auth.received("logout").size();

        if (answered)
            keyring->answerWithPassword();
        else
            keyring->answerWithCancel();
        bool done = false;
        services->signOut([&] { done = true; });
        settle([&] { return done; });
        if (!answered) {
            EXPECT_EQ(auth.received("logout").size(), logouts) << "nothing could be read to end";
            EXPECT_EQ(keyring->isLocked(), std::optional<bool>(true));
            ASSERT_TRUE(keyring->unlockWithoutPrompt());
        }
        settle([&] { return auth.received("logout").size() == logouts + 1; });
        settle([&] { return !item(AuthService::keychainAccount).has(); });
        settle([&] { return !defaults->hasValue(std::string(AppServices::pendingSecretRemovalKey)); });
        drainQuietly();
        EXPECT_EQ(auth.received("logout").size(), logouts + 1);
        EXPECT_FALSE(services->isSignedIn());
        EXPECT_FALSE(services->keyringLocked());
        EXPECT_ANY_THROW(authClient->refreshSession(stored.refreshToken)) << "the session is alive at the service";
        services.reset();
    }
}

// The keyring unlocked by anyone sets off a restore that asks the auth
// service about the stored session; Sign out pressed while that request is
// unanswered stays a sign-out, however the service then answers: the
// sign-out's closing publication shows nobody, and nothing holds the ended
// session again.
TEST_F(LockedKeyringApp, ASignOutPressedWhileTheUnlockedKeyringsRestoreAsksTheServiceStays) {
    for (const int status : {200, 503}) {
        SCOPED_TRACE(status == 200 ? "the service answers with the same tokens" : "the service fails the request");
        AuthSession stored;
        auto services = startLocked(stored);
        const std::size_t logouts = auth.received("logout").size();
        const std::size_t asked = auth.received("user").size();
        // The restore's request is held two seconds, then answered.
        const std::string user = R"({"id":")" + stored.userId + R"(","email":"ada@example.com"})";
        auth.script("user", {status == 200 ? standin::AuthReply{200, user, 2}
                                           : standin::AuthReply{503, R"({"message":"unavailable"})", 2}});

        ASSERT_TRUE(keyring->unlockWithoutPrompt());
        // The restore posts nothing while its request is unanswered: the
        // wait looks at the service between short turns of the UI's work.
        const auto asking = [&] { return auth.received("user").size() > asked; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!asking() && std::chrono::steady_clock::now() < deadline)
            ui->runUntil(asking, 0.02);
        ASSERT_GT(auth.received("user").size(), asked);
        // What the sign-out's closing publication shows, before anything
        // else gets to look at the session.
        const auto session = services->environment().authService;
        std::optional<bool> heldAtTheEnd;
        std::optional<bool> shownAtTheEnd;
        bool done = false;
        services->signOut([&] {
            heldAtTheEnd = session->currentSession().has_value();
            shownAtTheEnd = session->stateStream().latest().isSignedIn;
            done = true;
        });
        settle([&] { return done; });
        drainQuietly();
        auth.clearScripts();

        EXPECT_EQ(heldAtTheEnd, std::optional(false));
        EXPECT_EQ(shownAtTheEnd, std::optional(false));
        EXPECT_EQ(auth.received("logout").size(), logouts + 1);
        EXPECT_FALSE(services->isSignedIn());
        EXPECT_FALSE(session->currentSession().has_value());
        EXPECT_FALSE(item(AuthService::keychainAccount).has());
        services.reset();
    }
}

// A sign-in after a sign-out whose removal the locked keyring refused: the
// sign-in's own prompt unlocks the keyring, and the news of that sets off
// the application's re-read, which removes the ended item while the sign-in
// writes the new session. The session the person has just signed in with is
// what stays, for the application and the helper alike.
TEST_F(LockedKeyringApp, ASignInAfterALockedSignOutKeepsTheNewSession) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(keyring->unlockWithoutPrompt());
        item(AuthService::keychainAccount).deleteItem();
        storeSession(3600);
        std::optional<AuthSession> fresh;
        auto services = start([&] {
            fresh = mintAccepted(3600);
            return *fresh;
        });
        ASSERT_TRUE(services->isSignedIn());

        ASSERT_TRUE(keyring->lock());
        keyring->answerWithCancel();
        bool signedOut = false;
        services->signOut([&] { signedOut = true; });
        settle([&] { return signedOut && !services->isSignedIn(); });
        ASSERT_EQ(keyring->isLocked(), std::optional<bool>(true)) << "the prompt was dismissed";

        keyring->answerWithPassword();
        bool signedIn = false;
        services->signInWithGoogle([&] { signedIn = true; });
        settle([&] { return signedIn; });
        drainQuietly();
        ASSERT_TRUE(fresh.has_value());
        EXPECT_TRUE(services->isSignedIn());
        const auto text = item(AuthService::keychainAccount).get();
        const auto stored = text ? AuthSession::decode(*text) : std::nullopt;
        ASSERT_TRUE(stored.has_value()) << "the new session was removed";
        EXPECT_EQ(sessionOf(*stored), sessionOf(*fresh));
        EXPECT_FALSE(defaults->hasValue(std::string(AppServices::pendingSecretRemovalKey)));

        auto helper = scan().environment(false);
        helper->authService()->restoreFromKeychain();
        const auto held = helper->authService()->currentSession();
        ASSERT_TRUE(held.has_value()) << "the helper found nobody signed in";
        EXPECT_EQ(sessionOf(*held), sessionOf(*fresh));
        services.reset();
    }
}

// The browser brings a sign-in back while a sign-out is still under way: the
// sign-out ends only the session it was pressed on. Started over a locked
// keyring with the prompt dismissed, the sign-out holds nothing and waits for
// its own prompt; the sign-in needs the keyring too and waits for that same
// prompt. Signed in, a second press of Sign out starts nothing, and the
// sign-in waits for the first one's logout instead of sending its own.
// Either way the service hears of the old session once, and the new one is
// what the application, its next read and the helper hold.
TEST_F(LockedKeyringApp, ASignInThatComesBackDuringASignOutKeepsTheNewSession) {
    struct Row {
        const char* name;
        // The start's prompt was dismissed: nothing is held when Sign out is
        // pressed, and the sign-out asks to unlock.
        bool keyringKeptTheSession;
        int presses;
        // How long the service takes to answer the logout; 0: the stand-in
        // answers it itself and ends the session there.
        double logoutSeconds;
    };
    for (const Row row : {Row{"signed out from the locked state, back during its prompt", true, 1, 0},
                          Row{"Sign out pressed twice, back during its logout", false, 2, 1.0}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(keyring->unlockWithoutPrompt());
        item(AuthService::keychainAccount).deleteItem();
        const AuthSession old = storeSession(3600);
        if (row.keyringKeptTheSession) {
            ASSERT_TRUE(keyring->lock());
            keyring->answerWithCancel();
        }
        std::optional<AuthSession> fresh;
        auto services = start([&] {
            fresh = mintAccepted(3600);
            return *fresh;
        });
        if (row.keyringKeptTheSession) {
            settle([&] { return services->keyringLocked(); });
            ASSERT_FALSE(services->isSignedIn());
        } else {
            ASSERT_TRUE(services->isSignedIn());
        }
        if (row.logoutSeconds > 0) auth.script("logout", {{204, "", row.logoutSeconds}});
        const std::size_t logouts = auth.received("logout").size();
        const int asked = keyring->unlockRequests();

        if (row.keyringKeptTheSession) {
            // Answered a while after it is up, so that the sign-in comes back
            // while the prompt waits.
            keyring->delayAnswers(std::chrono::milliseconds(1500));
            keyring->answerWithPassword();
        }
        int signOutsDone = 0;
        for (int press = 0; press < row.presses; ++press)
            services->signOut([&] { ++signOutsDone; });
        EXPECT_EQ(signOutsDone, row.presses - 1) << "a later press started a sign-out of its own";
        if (row.keyringKeptTheSession) {
            ASSERT_TRUE(keyring->waitUntilAnswerTaken());
            keyring->delayAnswers(std::chrono::milliseconds(0));
        }
        bool signedIn = false;
        services->signInWithGoogle([&] { signedIn = true; });
        settle([&] { return signedIn && signOutsDone == row.presses; });
        drainQuietly();

        ASSERT_TRUE(fresh.has_value());
        EXPECT_TRUE(services->isSignedIn());
        EXPECT_FALSE(services->signingOut());
        EXPECT_EQ(keyring->unlockRequests() - asked, row.keyringKeptTheSession ? 1 : 0) << "asked more than once";
        const auto text = item(AuthService::keychainAccount).get();
        const auto stored = text ? AuthSession::decode(*text) : std::nullopt;
        ASSERT_TRUE(stored.has_value()) << "the new session was removed";
        EXPECT_EQ(sessionOf(*stored), sessionOf(*fresh));
        EXPECT_FALSE(defaults->hasValue(std::string(AppServices::pendingSecretRemovalKey)));

        // Read again as the keyring's news has it read, and as the helper's
        // next pass reads it.
        const auto& appAuth = services->environment().authService;
        appAuth->restoreFromKeychain();
        const auto reread = appAuth->currentSession();
        ASSERT_TRUE(reread.has_value()) << "the re-read found nobody signed in";
        EXPECT_EQ(sessionOf(*reread), sessionOf(*fresh));
        auto helper = scan().environment(false);
        helper->authService()->restoreFromKeychain();
        const auto held = helper->authService()->currentSession();
        ASSERT_TRUE(held.has_value()) << "the helper found nobody signed in";
        EXPECT_EQ(sessionOf(*held), sessionOf(*fresh));

        const auto sent = auth.received("logout");
        ASSERT_EQ(sent.size(), logouts + 1) << "the service heard of the old session more than once, or never";
        EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + old.accessToken);
        // A scripted answer ends nothing at the stand-in.
        if (row.logoutSeconds == 0) {
            EXPECT_ANY_THROW(authClient->refreshSession(old.refreshToken)) << "the old session is alive at the service";
        }
        services.reset();
    }
}

} // namespace
} // namespace kestrovel::test

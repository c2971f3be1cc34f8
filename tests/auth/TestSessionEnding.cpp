// Ending a session: what a sign-out leaves to be removed names the session
// it ended, so it never removes one begun afterwards; the service hears of
// the sign-out whatever the keyring does; a restore under way is shown as
// such, never as a sign-out or a locked keyring.

#include "auth/AuthService.h"
#include "foundation/PendingSecretRemoval.h"

#include "support/AuthTestSupport.h"
#include "support/FakeUserDefaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrovel::test {
namespace {

using namespace std::chrono_literals;

// Both programs over one keychain, one lock file and one settings domain:
// the tray application (which may prompt) and the helper.
struct TwoPrograms {
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    ServiceRig app{10, false, AuthService::UnlockPrompts::ask, defaults};

    // The helper's session service, made afresh as each scheduled pass does.
    std::shared_ptr<AuthService> helper() const {
        return std::make_shared<AuthService>(app.client, app.keychain, AuthSessionLock::fileLock(app.lockPath, 10),
                                             app.clock, AuthService::UnlockPrompts::never, defaults);
    }
    bool marked() const { return PendingSecretRemoval::contains(*defaults, AuthService::keychainAccount); }
    // Signs out with the keyring locked and its prompt dismissed: the item stays, marked.
    void signOutLocked() {
        app.backend->lock();
        try {
            app.service->signOut();
        } catch (const std::exception&) {
        }
        ASSERT_TRUE(app.stored().has_value());
        ASSERT_TRUE(marked());
        app.backend->unlockNow();
    }
};

std::optional<std::string> heldRefreshToken(const AuthService& service) {
    const auto held = service.currentSession();
    return held ? std::optional(held->refreshToken) : std::nullopt;
}

TEST(SessionEnding, AMarkNeverRemovesASessionBegunAfterIt) {
    struct Case {
        const char* name;
        bool heldWhenSignedOut; // false: the keyring kept the session from being read
    };
    for (const Case c : {Case{"the ended session was held", true}, Case{"nothing was held", false}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
        if (c.heldWhenSignedOut) {
            app.service->restoreFromKeychain();
            ASSERT_TRUE(app.service->isSignedIn());
        }
        programs.signOutLocked();

        // The sign-in cannot clear the mark (the settings cannot be written).
        app.client->onSignIn = [&](const std::string&) {
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        programs.defaults->failWrites(true);
        if (c.heldWhenSignedOut) {
            // The mark names the old session: the new one is written and safe,
            // and nothing here waits for the keyring any more.
            app.service->signInWithGoogle("kestrovel-mac://auth-callback");
            EXPECT_FALSE(app.service->awaitsKeyring());
        } else {
            // A mark that names nothing would end whatever the item holds:
            // nothing new is written while it stands, and the person is told.
            EXPECT_THROW(app.service->signInWithGoogle("kestrovel-mac://auth-callback"), AuthError);
            EXPECT_EQ(app.service->stateStream().latest().errorMessage,
                      std::optional<std::string>(AuthService::signInNotSavedMessage));
            programs.defaults->failWrites(false);
            app.service->signInWithGoogle("kestrovel-mac://auth-callback");
        }
        programs.defaults->failWrites(false);

        // Both programs read the new session, and it stays.
        auto helper = programs.helper();
        helper->restoreFromKeychain();
        app.service->restoreFromKeychain();
        EXPECT_EQ(heldRefreshToken(*helper), "refresh-new");
        EXPECT_EQ(heldRefreshToken(*app.service), "refresh-new");
        ASSERT_TRUE(app.stored().has_value());
        EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
        EXPECT_FALSE(programs.marked()) << "a spent mark goes at the next read";
        EXPECT_FALSE(app.service->awaitsKeyring());
    }
}

// The sign-out waits for the person's answer to the unlock prompt (and for
// the keyring) before it can remove the item; the service hears of it first.
TEST(SessionEnding, TheLogoutWaitsNeitherForTheKeyringNorForThePrompt) {
    TwoPrograms programs;
    auto& app = programs.app;
    const AuthSession held = makeSession("access-1", "refresh-1", app.now() + 3600);
    app.store(held);
    app.service->restoreFromKeychain();
    std::promise<AuthSession> loggedOut;
    app.client->onSignOut = [&](const AuthSession& session) { loggedOut.set_value(session); };
    auto logout = loggedOut.get_future();
    bool loggedOutWhilePrompting = false;
    app.backend->whilePrompting([&] { loggedOutWhilePrompting = logout.wait_for(10s) == std::future_status::ready; });
    app.backend->lock();

    app.service->signOut();
    EXPECT_EQ(app.backend->prompts(), 1);
    EXPECT_TRUE(loggedOutWhilePrompting);
    ASSERT_EQ(logout.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(logout.get(), held);
    EXPECT_FALSE(app.service->isSignedIn());
}

TEST(SessionEnding, ARestoreUnderWayIsNeitherSignedOutNorLocked) {
    struct Case {
        const char* name;
        bool accepted;
        AuthSnapshot after;
    };
    const Case cases[] = {
        {"the service accepts the session", true, AuthSnapshot{true, "ada@example.com", std::nullopt}},
        {"the service ended it", false, AuthSnapshot{false, std::nullopt, "Session expired. Please sign in again."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        const AuthSession stored = makeSession("access-1", "refresh-1", app.now() + 3600);
        app.store(stored);
        std::promise<void> answer;
        auto answered = answer.get_future().share();
        app.client->onSetSession = [&](const std::string&, const std::string&) {
            answered.wait();
            if (!c.accepted) throw AuthError::refreshRejected(AuthError::RefreshRejection::sessionNotFound);
            return stored;
        };
        app.client->onRefresh = [](const std::string&) -> AuthSession {
            throw AuthError::refreshRejected(AuthError::RefreshRejection::sessionNotFound);
        };
        std::thread restore([&] { app.service->restoreFromKeychain(); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!app.service->stateStream().latest().restoring && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const AuthSnapshot during = app.service->stateStream().latest();
        EXPECT_TRUE(during.restoring);
        EXPECT_FALSE(during.isSignedIn);
        EXPECT_FALSE(during.keyringLocked);
        answer.set_value();
        restore.join();
        EXPECT_EQ(app.service->stateStream().latest(), c.after);
    }
}

} // namespace
} // namespace kestrovel::test

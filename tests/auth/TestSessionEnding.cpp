// Ending a session: what a sign-out leaves to be removed names the session
// it ended, so it never removes one begun afterwards; the service hears of
// the sign-out whatever the keyring does, and the item stays until it has;
// from the press on nothing uses the ended session; a restore under way is
// shown as such, never as a sign-out or a locked keyring.

#include "auth/AuthService.h"
#include "auth/SupabaseAuthAPI.h"
#include "foundation/PendingSecretRemoval.h"

#include "support/AuthTestSupport.h"
#include "support/FakeUserDefaults.h"

#include <gtest/gtest.h>

#include "platform/TaskCancellation.h"
#include "support/TelemetryCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kestrovel::test {
namespace {

using namespace std::chrono_literals;

// Both programs over one keychain, one lock file and one settings domain:
// the tray application (which may prompt) and the helper.
struct TwoPrograms {
    // `realWaits`: the tray application's lock really waits between
    // attempts, so that it can wait out a holder in the other program.
    explicit TwoPrograms(double lockTimeout = 10, bool realWaits = false)
        : app(lockTimeout, realWaits, AuthService::UnlockPrompts::ask, defaults) {}

    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    ServiceRig app;

    // The tray application's session service once more, its lock's polls
    // paced by `sleeper`.
    std::shared_ptr<AuthService> appPacedBy(std::shared_ptr<Sleeper> sleeper) const {
        return std::make_shared<AuthService>(app.client, app.keychain,
                                             AuthSessionLock::fileLock(app.lockPath, 10, std::move(sleeper)), app.clock,
                                             AuthService::UnlockPrompts::ask, defaults);
    }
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
    // Signs out of the held session while the auth service cannot be
    // reached: the item stays, marked as owed its logout.
    void signOutOwing() {
        app.client->onSignOut = [](const AuthSession&) {
            throw AuthError::transportFailed("the auth service cannot be reached");
        };
        EXPECT_THROW(app.service->signOut(), AuthError);
        const auto mark = PendingSecretRemoval::find(*defaults, AuthService::keychainAccount);
        ASSERT_TRUE(mark && mark->logoutOwed);
    }
};

// Logouts as the service saw them, by refresh token.
struct LogoutLog {
    std::mutex mutex;
    std::vector<std::string> refreshTokens;
    void add(const AuthSession& s) {
        std::lock_guard lock(mutex);
        refreshTokens.push_back(s.refreshToken);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return refreshTokens;
    }
};

std::optional<PendingSecretRemoval::Entry> markOf(const FakeUserDefaults& defaults) {
    return PendingSecretRemoval::find(defaults, AuthService::keychainAccount);
}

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

// Started over a locked keyring, nothing is held when the person signs out:
// the service is owed the logout of whatever the item holds. The sign-out's
// own prompt, an unlock elsewhere or the next start lets the tray
// application read the item; its session is ended at the service and only
// then removed. Until then the item stays, marked, and nobody uses it.
TEST(SessionEnding, ASignOutOverALockedKeyringEndsTheStoredSessionAtTheService) {
    enum class Then { promptAnswered, unlockedElsewhere, nextStart, serviceRefusesOnce };
    struct Case {
        const char* name;
        Then then;
    };
    for (const Case c :
         {Case{"the sign-out's own prompt is answered", Then::promptAnswered},
          Case{"the prompt is dismissed, then the keyring is unlocked elsewhere", Then::unlockedElsewhere},
          Case{"the prompt is dismissed, then the next start", Then::nextStart},
          Case{"the service refuses once, then ends it", Then::serviceRefusesOnce}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        const AuthSession stored = makeSession("access-1", "refresh-1", app.now() + 3600);
        app.store(stored);
        app.backend->lock();
        {
            const AuthService::UserAction unattended(AuthService::UserAction::Prompt::never);
            app.service->restoreFromKeychain();
        }
        ASSERT_FALSE(app.service->isSignedIn());
        LogoutLog logouts;
        std::atomic<int> refusals{c.then == Then::serviceRefusesOnce ? 1 : 0};
        app.client->onSignOut = [&](const AuthSession& session) {
            if (refusals.fetch_sub(1) > 0)
                throw AuthError::oauthFailed("the auth service refused to end the session: 500 unexpected_failure");
            logouts.add(session);
        };
        const bool answered = c.then == Then::promptAnswered || c.then == Then::serviceRefusesOnce;
        app.backend->answerPrompts(answered);

        app.service->signOut();
        EXPECT_FALSE(app.service->isSignedIn());
        if (!answered) {
            // Nothing could be read: nothing is ended or removed yet, and the
            // mark says the service is still owed its logout.
            EXPECT_TRUE(logouts.all().empty());
            EXPECT_TRUE(app.stored().has_value());
            ASSERT_TRUE(markOf(*programs.defaults));
            EXPECT_TRUE(SessionState::logoutOwed(*markOf(*programs.defaults)));
            // The helper cannot read it either, and leaves it.
            programs.helper()->restoreFromKeychain();
            EXPECT_TRUE(app.stored().has_value());
            app.backend->unlockNow();
            if (c.then == Then::unlockedElsewhere) {
                app.service->restoreFromKeychain();
            } else {
                auto nextStart =
                    std::make_shared<AuthService>(app.client, app.keychain, AuthSessionLock::fileLock(app.lockPath, 10),
                                                  app.clock, AuthService::UnlockPrompts::ask, programs.defaults);
                nextStart->restoreFromKeychain();
                EXPECT_FALSE(nextStart->isSignedIn());
            }
        } else if (c.then == Then::serviceRefusesOnce) {
            // The only copy of a session the service holds alive stays,
            // marked with its name and the debt, and is never read.
            EXPECT_TRUE(logouts.all().empty());
            ASSERT_TRUE(app.stored().has_value());
            const auto mark = markOf(*programs.defaults);
            ASSERT_TRUE(mark);
            EXPECT_TRUE(mark->logoutOwed);
            EXPECT_TRUE(mark->identity.has_value());
            app.service->restoreFromKeychain();
        }
        EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-1"});
        EXPECT_FALSE(app.stored().has_value());
        EXPECT_FALSE(programs.marked());
        EXPECT_FALSE(app.service->isSignedIn());
        EXPECT_EQ(app.client->setSessionCount(), 0) << "the ended session was never presented";
    }
}

// A quit while the logout is on its way lets it finish within a short
// bound; past that it is cut and stays owed. Either way the stop is no
// failure: nothing is reported, and nothing says it failed.
TEST(SessionEnding, AQuitLetsALogoutUnderWayFinishOrLeavesItOwed) {
    struct Case {
        const char* name;
        bool answersInTime;
        bool removalCut;
    };
    for (const Case c : {Case{"the service answers within the grace", true, false},
                         Case{"the service answers, then the stop cuts the item's removal", true, true},
                         Case{"the service does not answer", false, false}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        test::TelemetryCapture telemetry;
        test::LogCapture logs;
        app.store(makeSession("access-1", "refresh-1", app.now() + 3600));
        app.service->restoreFromKeychain();
        // A stopped call to the Secret Service answers that nothing answers.
        if (c.removalCut) app.backend->failNext(FakeKeychain::Operation::remove, KeychainStatus::notAvailable);
        std::stop_source quit;
        app.client->onSignOut = [&](const AuthSession&) {
            quit.request_stop();
            if (c.answersInTime) {
                std::this_thread::sleep_for(200ms);
                return;
            }
            // Holds the request until the logout is cut.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!TaskCancellation::isCancelled() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            throw AuthError::oauthFailed("cancelled");
        };
        {
            const TaskCancellation::Scope scope(quit.get_token());
            EXPECT_NO_THROW(app.service->signOut());
        }
        EXPECT_FALSE(app.service->isSignedIn());
        EXPECT_TRUE(telemetry.client->messages().empty()) << ::testing::PrintToString(telemetry.client->messages());
        EXPECT_FALSE(logs.containsSubstring("failed")) << ::testing::PrintToString(logs.texts());
        EXPECT_FALSE(logs.containsSubstring("stays until")) << "a stop leaves the item without a word";
        if (c.removalCut) {
            EXPECT_TRUE(logs.containsSubstring("[auth] stopped removing the signed-out session's keychain item: the "
                                               "program is ending"))
                << ::testing::PrintToString(logs.texts());
            // Ended at the service: only the keyring keeps it now, marked.
            EXPECT_TRUE(app.stored().has_value());
            ASSERT_TRUE(markOf(*programs.defaults));
            EXPECT_FALSE(markOf(*programs.defaults)->logoutOwed);
        } else if (c.answersInTime) {
            EXPECT_FALSE(app.stored().has_value());
            EXPECT_FALSE(programs.marked());
        } else {
            // The logout goes on until the program is gone; then it is cut.
            app.service.reset();
            EXPECT_TRUE(logs.containsSubstring("[auth] stopped the logout at the auth service: the program is ending"));
            EXPECT_TRUE(app.stored().has_value());
            ASSERT_TRUE(markOf(*programs.defaults));
            EXPECT_TRUE(markOf(*programs.defaults)->logoutOwed);
        }
    }
}

// From the press of Sign out the session it ends hands out no token, and no
// restore or renewal brings it back, though the sign-out itself has not yet
// begun its work.
TEST(SessionEnding, FromThePressTheEndedSessionServesNothing) {
    TwoPrograms programs;
    auto& app = programs.app;
    app.store(makeSession("access-1", "refresh-1", app.now() + 3600));
    app.service->restoreFromKeychain();
    ASSERT_EQ(app.service->currentAccessToken(), "access-1");
    const int presented = app.client->setSessionCount();

    const auto pressed = app.service->beginSignOut();
    EXPECT_FALSE(app.service->isSignedIn());
    EXPECT_THROW(app.service->currentAccessToken(), AuthError);
    EXPECT_THROW(app.service->invalidateAndRefresh(), AuthError);
    app.service->restoreFromKeychain();
    EXPECT_FALSE(app.service->isSignedIn());
    EXPECT_THROW(app.service->currentAccessToken(), AuthError);
    EXPECT_EQ(app.client->refreshCount(), 0);
    EXPECT_EQ(app.client->setSessionCount(), presented);
    EXPECT_TRUE(app.stored().has_value()) << "the sign-out removes its item itself";

    app.service->signOut(pressed);
    EXPECT_EQ(app.client->signOutCount(), 1);
    EXPECT_FALSE(app.stored().has_value());
    EXPECT_FALSE(programs.marked());
}

// A sign-in that completes while a sign-out waits stays: the sign-out
// removes and forgets only the session it ended, whatever it waited for.
TEST(SessionEnding, ASignInThatLandsWhileASignOutWaitsStays) {
    enum class Wait { prompt, service, lock };
    struct Case {
        const char* name;
        Wait wait;
    };
    for (const Case c : {Case{"during the sign-out's unlock prompt", Wait::prompt},
                         Case{"while the service ends the old session", Wait::service},
                         Case{"while the other program holds the session lock", Wait::lock}}) {
        SCOPED_TRACE(c.name);
        auto defaults = std::make_shared<FakeUserDefaults>();
        // Real waits for the lock, so that a sign-in may take it first.
        ServiceRig app{10, true, AuthService::UnlockPrompts::ask, defaults};
        app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
        app.service->restoreFromKeychain();
        ASSERT_TRUE(app.service->isSignedIn());
        LogoutLog logouts;
        // The browser comes back while the service still ends the old session.
        std::promise<void> browserBack;
        auto landed = browserBack.get_future().share();
        app.client->onSignIn = [&](const std::string&) {
            if (c.wait == Wait::service) browserBack.set_value();
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        const auto signIn = [&] { app.service->signInWithGoogle("kestrovel-mac://auth-callback"); };

        std::atomic<bool> first{true};
        app.client->onSignOut = [&](const AuthSession& session) {
            logouts.add(session);
            if (c.wait == Wait::service && first.exchange(false)) landed.wait_for(20s);
        };
        std::optional<AuthSessionLock::Release> helperHold;
        std::thread signOut;
        const auto untilTheLogoutIsSent = [&] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (logouts.all().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        };
        if (c.wait == Wait::prompt) {
            app.backend->lock();
            app.backend->answerPrompts(true);
            // The browser sign-in lands on a worker of its own while the
            // prompt is up, and asks to unlock as well.
            app.backend->whilePrompting([&] {
                app.backend->whilePrompting(nullptr);
                std::thread(signIn).join();
            });
            app.service->signOut();
        } else if (c.wait == Wait::service) {
            signOut = std::thread([&] { app.service->signOut(); });
            untilTheLogoutIsSent();
            signIn();
            signOut.join();
        } else {
            helperHold = AuthSessionLock::tryLockFile(app.lockPath);
            ASSERT_TRUE(helperHold);
            signOut = std::thread([&] { app.service->signOut(); });
            untilTheLogoutIsSent();
            (*helperHold)();
            signIn();
            signOut.join();
        }

        ASSERT_TRUE(app.stored().has_value());
        EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
        EXPECT_EQ(heldRefreshToken(*app.service), "refresh-new");
        EXPECT_TRUE(app.service->stateStream().latest().isSignedIn);
        EXPECT_FALSE(PendingSecretRemoval::contains(*defaults, AuthService::keychainAccount));
        ASSERT_FALSE(logouts.all().empty());
        for (const auto& token : logouts.all())
            EXPECT_EQ(token, "refresh-old") << "only the ended session is logged out";
    }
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

// One program pays a debt while the other signs in: whenever the sign-in
// lands against that program's logout (a slow service), the session it
// stored stays. Nobody holds the session lock while the service answers, and
// the item is read again, under the lock, before it goes.
TEST(SessionEnding, ADebtThePeerPaysNeverRemovesASignInStoredMeanwhile) {
    enum class Lands { beforeThePass, duringItsLogout, afterThePass };
    struct Case {
        const char* name;
        Lands lands;
    };
    for (const Case c : {Case{"the sign-in lands before the helper's pass", Lands::beforeThePass},
                         Case{"the sign-in lands while the helper's logout waits", Lands::duringItsLogout},
                         Case{"the sign-in lands after the helper's pass", Lands::afterThePass}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
        app.service->restoreFromKeychain();
        // The service cannot be reached at the sign-out: the item stays, owed.
        app.client->onSignOut = [](const AuthSession&) {
            throw AuthError::transportFailed("the auth service cannot be reached");
        };
        EXPECT_THROW(app.service->signOut(), AuthError);
        ASSERT_TRUE(app.stored().has_value());
        ASSERT_TRUE(markOf(*programs.defaults));
        ASSERT_TRUE(markOf(*programs.defaults)->logoutOwed);

        LogoutLog logouts;
        std::promise<void> helperSent;
        std::promise<void> answer;
        auto answered = answer.get_future().share();
        std::atomic<bool> first{true};
        app.client->onSignOut = [&](const AuthSession& session) {
            logouts.add(session);
            if (c.lands != Lands::duringItsLogout || !first.exchange(false)) return;
            helperSent.set_value();
            answered.wait_for(20s);
        };
        app.client->onSignIn = [&](const std::string&) {
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        const auto signIn = [&] { app.service->signInWithGoogle("kestrovel-mac://auth-callback"); };
        auto helper = programs.helper();
        switch (c.lands) {
        case Lands::beforeThePass:
            signIn();
            helper->restoreFromKeychain();
            break;
        case Lands::duringItsLogout: {
            std::thread pass([&] { helper->restoreFromKeychain(); });
            ASSERT_EQ(helperSent.get_future().wait_for(20s), std::future_status::ready);
            signIn();
            answer.set_value();
            pass.join();
            break;
        }
        case Lands::afterThePass:
            helper->restoreFromKeychain();
            EXPECT_FALSE(app.stored().has_value()) << "the owed logout was paid, then the item removed";
            signIn();
            break;
        }

        ASSERT_TRUE(app.stored().has_value());
        EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
        EXPECT_EQ(heldRefreshToken(*app.service), "refresh-new");
        EXPECT_FALSE(programs.marked());
        auto nextPass = programs.helper();
        nextPass->restoreFromKeychain();
        EXPECT_EQ(heldRefreshToken(*nextPass), "refresh-new");
        ASSERT_FALSE(logouts.all().empty());
        for (const auto& token : logouts.all())
            EXPECT_EQ(token, "refresh-old") << "only the ended session is logged out";
    }
}

// Only what a sign-out ended is ended. A sign-in that lands before an open
// sign-out ends supersedes it, whether that sign-out held nothing (the
// keyring kept the session from it) or Sign out was pressed twice: the
// keyring's news, a renewal and the sign-out's own end all keep the new
// session, and a second press starts nothing.
TEST(SessionEnding, ASignInThatSupersedesAnOpenSignOutIsNotEnded) {
    enum class Open { heldNothingDuringItsPrompt, pressedTwice };
    struct Case {
        const char* name;
        Open open;
    };
    for (const Case c :
         {Case{"the sign-out held nothing; the sign-in lands during its prompt", Open::heldNothingDuringItsPrompt},
          Case{"Sign out was pressed twice, then the sign-in lands", Open::pressedTwice}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
        LogoutLog logouts;
        app.client->onSignOut = [&](const AuthSession& session) { logouts.add(session); };
        app.client->onSignIn = [&](const std::string&) {
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        const auto signIn = [&] { app.service->signInWithGoogle("kestrovel-mac://auth-callback"); };
        // What the app reads right after the sign-in landed: the keyring's
        // news, then a renewal.
        std::optional<std::string> heldAfterReread;
        bool renewed = false;
        const auto rereadAndRenew = [&] {
            app.service->restoreFromKeychain();
            heldAfterReread = heldRefreshToken(*app.service);
            try {
                (void)app.service->invalidateAndRefresh();
                renewed = true;
            } catch (const std::exception&) {
            }
        };

        if (c.open == Open::heldNothingDuringItsPrompt) {
            app.backend->lock();
            {
                const AuthService::UserAction unattended(AuthService::UserAction::Prompt::never);
                app.service->restoreFromKeychain();
            }
            ASSERT_FALSE(app.service->isSignedIn());
            app.backend->answerPrompts(true);
            app.backend->whilePrompting([&] {
                app.backend->whilePrompting(nullptr);
                std::thread([&] {
                    signIn();
                    rereadAndRenew();
                }).join();
            });
            app.service->signOut();
        } else {
            app.service->restoreFromKeychain();
            ASSERT_TRUE(app.service->isSignedIn());
            const auto pressed = app.service->beginSignOut();
            ASSERT_TRUE(pressed);
            EXPECT_FALSE(app.service->beginSignOut()) << "a second press starts nothing";
            signIn();
            rereadAndRenew();
            app.service->signOut(pressed);
        }

        EXPECT_EQ(heldAfterReread, "refresh-new");
        EXPECT_TRUE(renewed) << "a renewal of the new session is no use of an ended one";
        const auto held = heldRefreshToken(*app.service);
        ASSERT_TRUE(held.has_value());
        EXPECT_NE(*held, "refresh-old");
        EXPECT_TRUE(app.service->stateStream().latest().isSignedIn);
        ASSERT_TRUE(app.stored().has_value());
        EXPECT_EQ(app.stored()->refreshToken, *held);
        EXPECT_FALSE(programs.marked());
        EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-old"});
        // The next start signs in with it too.
        auto nextStart = programs.helper();
        nextStart->restoreFromKeychain();
        EXPECT_EQ(heldRefreshToken(*nextStart), held);
    }
}

// While a sign-out's own logout waits for the service, the popover's
// restore and the keyring's news leave the item to it: the service hears of
// the session once, no lock is held meanwhile, and a quit cuts it once.
TEST(SessionEnding, ASignOutsLogoutIsTheOnlyOneThisProgramSends) {
    struct Case {
        const char* name;
        bool quit;
    };
    for (const Case c : {Case{"the service answers", false}, Case{"the program quits while it waits", true}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        test::LogCapture logs;
        app.store(makeSession("access-1", "refresh-1", app.now() + 3600));
        app.service->restoreFromKeychain();
        LogoutLog logouts;
        std::promise<void> sent;
        std::promise<void> answer;
        auto answered = answer.get_future().share();
        std::atomic<bool> first{true};
        app.client->onSignOut = [&](const AuthSession& session) {
            logouts.add(session);
            if (!first.exchange(false)) return;
            sent.set_value();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (answered.wait_for(5ms) != std::future_status::ready && !TaskCancellation::isCancelled() &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            if (TaskCancellation::isCancelled()) throw AuthError::transportFailed("cancelled");
        };
        std::stop_source quit;
        std::thread signOut([&] {
            const TaskCancellation::Scope scope(quit.get_token());
            try {
                app.service->signOut();
            } catch (const std::exception&) {
            }
        });
        ASSERT_EQ(sent.get_future().wait_for(20s), std::future_status::ready);
        app.service->restoreFromKeychain(); // the popover opens
        app.service->restoreFromKeychain(); // the keyring's news
        // The other program's pass is not kept waiting for the session lock
        // while the service answers: it has it (once the sign-out's mark is
        // written) before the logout is answered.
        std::optional<AuthSessionLock::Release> other;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!(other = AuthSessionLock::tryLockFile(app.lockPath)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(other.has_value());
        if (other) (*other)();
        if (c.quit)
            quit.request_stop();
        else
            answer.set_value();
        signOut.join();

        EXPECT_FALSE(app.service->isSignedIn());
        if (c.quit) {
            // The program goes once its tasks have stopped: the logout with it.
            app.service.reset();
            EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-1"});
            int stoppedLines = 0;
            for (const auto& line : logs.texts())
                if (line.find("stopped the logout at the auth service") != std::string::npos) ++stoppedLines;
            EXPECT_EQ(stoppedLines, 1);
            EXPECT_TRUE(app.stored().has_value());
            ASSERT_TRUE(markOf(*programs.defaults));
            EXPECT_TRUE(markOf(*programs.defaults)->logoutOwed);
        } else {
            EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-1"});
            EXPECT_FALSE(app.stored().has_value());
            EXPECT_FALSE(programs.marked());
        }
    }
}

// A session the service began for a sign-in that this program cannot keep
// (the keyring stays locked, the sign-in is cancelled once the browser came
// back) is ended there: nobody else holds its tokens.
TEST(SessionEnding, ASignInThatCannotBeKeptIsEndedAtTheService) {
    enum class Why { keyringStaysLocked, cancelledAfterTheBrowser };
    struct Case {
        const char* name;
        Why why;
    };
    for (const Case c : {Case{"the keyring's prompt is dismissed", Why::keyringStaysLocked},
                         Case{"the sign-in is cancelled after the browser came back", Why::cancelledAfterTheBrowser}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        LogoutLog logouts;
        app.client->onSignOut = [&](const AuthSession& session) { logouts.add(session); };
        std::stop_source cancel;
        app.client->onSignIn = [&](const std::string&) {
            if (c.why == Why::cancelledAfterTheBrowser) cancel.request_stop();
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        if (c.why == Why::keyringStaysLocked) app.backend->lock();
        {
            const TaskCancellation::Scope scope(cancel.get_token());
            EXPECT_THROW(app.service->signInWithGoogle("kestrovel-mac://auth-callback"), AuthError);
        }
        if (c.why == Why::keyringStaysLocked) {
            EXPECT_EQ(app.service->stateStream().latest().errorMessage,
                      std::optional<std::string>(AuthService::keyringLockedSignInMessage));
            app.backend->unlockNow();
        }
        EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-new"});
        EXPECT_FALSE(app.service->isSignedIn());
        EXPECT_FALSE(app.stored().has_value());
    }
}

// Runs `step` on a thread of its own and gives it a few seconds to finish
// before the caller goes on: a step placed at a moment of another task. A
// step that cannot finish then (it waits for a guard the other task holds)
// goes on afterwards; join() waits for it.
struct StepOnItsOwn {
    std::thread thread;
    std::promise<void> done;
    void start(std::function<void()> step) {
        auto finished = done.get_future();
        thread = std::thread([this, step = std::move(step)] {
            step();
            done.set_value();
        });
        (void)finished.wait_for(3s);
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

AuthSession signInAt(ServiceRig& app) {
    try {
        return app.service->signInWithGoogle("kestrovel-mac://auth-callback");
    } catch (const std::exception&) {
        return {};
    }
}

// Sign out was pressed over a locked keyring and its prompt declined: the
// mark names no session and owes a logout. Whoever pays it decides what it
// ends from one reading of the mark and the item under the guard a sign-in
// writes under, so a sign-in that lands just as the payer reads keeps its
// session, whichever program pays.
TEST(SessionEnding, APaymentNeverEndsASignInThatLandsAsItReads) {
    enum class Payer { helpersPass, appsReread };
    struct Case {
        const char* name;
        Payer payer;
        // false: no step is placed; the two race over a keychain that takes
        // its time, one caller at a time, as the Secret Service does.
        bool stepPlaced = true;
    };
    for (const Case c :
         {Case{"the helper's pass pays", Payer::helpersPass},
          Case{"the app's re-read on the keyring's news pays", Payer::appsReread},
          Case{"the helper's pass and the sign-in race over a slow keychain", Payer::helpersPass, false}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs(10, true);
        auto& app = programs.app;
        app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
        app.backend->lock();
        {
            const AuthService::UserAction unattended(AuthService::UserAction::Prompt::never);
            app.service->restoreFromKeychain();
        }
        programs.signOutLocked();
        ASSERT_TRUE(markOf(*programs.defaults));
        ASSERT_FALSE(markOf(*programs.defaults)->identity);
        LogoutLog logouts;
        app.client->onSignOut = [&](const AuthSession& session) { logouts.add(session); };
        app.client->onSignIn = [&](const std::string&) {
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        // The sign-in lands as the payer reads the item.
        StepOnItsOwn signIn;
        std::thread racing;
        if (c.stepPlaced) {
            app.backend->beforeNext(FakeKeychain::Operation::copyMatching, AuthService::keychainAccount,
                                    [&] { signIn.start([&] { (void)signInAt(app); }); });
        } else {
            app.backend->takeTimePerCall(2ms);
            racing = std::thread([&] { (void)signInAt(app); });
        }
        if (c.payer == Payer::helpersPass) {
            programs.helper()->restoreFromKeychain();
        } else {
            const AuthService::UserAction news(AuthService::UserAction::Prompt::never);
            app.service->restoreFromKeychain();
        }
        signIn.join();
        if (racing.joinable()) racing.join();
        app.backend->takeTimePerCall(0ms);

        ASSERT_TRUE(app.stored().has_value());
        EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
        EXPECT_EQ(heldRefreshToken(*app.service), "refresh-new");
        EXPECT_FALSE(programs.marked());
        ASSERT_FALSE(logouts.all().empty());
        for (const auto& token : logouts.all())
            EXPECT_EQ(token, "refresh-old") << "only the ended session is logged out";
        auto nextPass = programs.helper();
        nextPass->restoreFromKeychain();
        EXPECT_EQ(heldRefreshToken(*nextPass), "refresh-new");
    }
}

// A sign-in waits for the session lock as long as its holder may keep it,
// and never writes past it: the other program's removal of an owed item,
// decided under the lock, cannot take the session the sign-in stores.
TEST(SessionEnding, ASignInNeverWritesPastAHolderOfTheSessionLock) {
    // The app gives up on the lock quickly, as after a long hold elsewhere.
    TwoPrograms programs(0.2, true);
    auto& app = programs.app;
    app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
    app.service->restoreFromKeychain();
    programs.signOutOwing();

    LogoutLog logouts;
    app.client->onSignOut = [&](const AuthSession& session) { logouts.add(session); };
    app.client->onSignIn = [&](const std::string&) {
        return makeSession("access-new", "refresh-new", app.now() + 3600);
    };
    // The helper has paid the debt and read the item under the lock; the
    // sign-in lands before it removes what it read.
    StepOnItsOwn signIn;
    app.backend->beforeNext(FakeKeychain::Operation::remove, AuthService::keychainAccount,
                            [&] { signIn.start([&] { (void)signInAt(app); }); });
    programs.helper()->restoreFromKeychain();
    signIn.join();

    ASSERT_TRUE(app.stored().has_value());
    EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
    EXPECT_EQ(heldRefreshToken(*app.service), "refresh-new");
    EXPECT_FALSE(programs.marked());
    EXPECT_NO_THROW((void)app.service->invalidateAndRefresh()) << "the new session renews";
    for (const auto& token : logouts.all())
        EXPECT_EQ(token, "refresh-old");
}

// A sign-in that waits for the logout of a sign-out under way, then is
// cancelled, ends only its own wait: the sign-out's logout goes on, the
// item goes once it is answered, and nothing says the program is ending.
TEST(SessionEnding, ACancelledSignInEndsOnlyItsOwnWaitForALogout) {
    TwoPrograms programs(10, true);
    auto& app = programs.app;
    test::LogCapture logs;
    app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
    app.service->restoreFromKeychain();
    LogoutLog logouts;
    std::promise<void> sent;
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    app.client->onSignOut = [&](const AuthSession& session) {
        logouts.add(session);
        if (session.refreshToken != "refresh-old") return;
        sent.set_value();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (answered.wait_for(5ms) != std::future_status::ready && !TaskCancellation::isCancelled() &&
               std::chrono::steady_clock::now() < deadline) {
        }
        if (TaskCancellation::isCancelled()) throw AuthError::transportFailed("cancelled");
    };
    std::thread signOut([&] {
        try {
            app.service->signOut();
        } catch (const std::exception&) {
        }
    });
    ASSERT_EQ(sent.get_future().wait_for(20s), std::future_status::ready);
    // The sign-out has marked its session ended.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!programs.marked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(programs.marked());

    // The sign-in comes back, finds the ended item and waits for its
    // logout with the sign-out; the person cancels it meanwhile.
    std::stop_source cancel;
    app.client->onSignIn = [&](const std::string&) {
        return makeSession("access-new", "refresh-new", app.now() + 3600);
    };
    app.backend->beforeNext(FakeKeychain::Operation::copyMatching, AuthService::keychainAccount,
                            [&] { cancel.request_stop(); });
    {
        const TaskCancellation::Scope scope(cancel.get_token());
        EXPECT_THROW(app.service->signInWithGoogle("kestrovel-mac://auth-callback"), AuthError);
    }
    answer.set_value();
    signOut.join();

    EXPECT_FALSE(logs.containsSubstring("stopped the logout")) << ::testing::PrintToString(logs.texts());
    EXPECT_FALSE(app.stored().has_value()) << "the sign-out's logout was answered, and its item went";
    EXPECT_FALSE(programs.marked());
    EXPECT_FALSE(app.service->isSignedIn());
    const auto sentTokens = logouts.all();
    EXPECT_EQ(std::count(sentTokens.begin(), sentTokens.end(), "refresh-old"), 1);
    EXPECT_EQ(std::count(sentTokens.begin(), sentTokens.end(), "refresh-new"), 1)
        << "the cancelled sign-in's own session is ended";
}

// Sign out pressed once a sign-in has begun to store its session ends that
// session, however close the press comes to the write.
TEST(SessionEnding, ASignOutPressedAsASessionIsStoredEndsIt) {
    enum class Press { duringTheWrite, rightAfterTheWrite, afterTheSignIn };
    struct Case {
        const char* name;
        Press press;
    };
    for (const Case c : {Case{"while the keychain writes the new session", Press::duringTheWrite},
                         Case{"right after the keychain has it", Press::rightAfterTheWrite},
                         Case{"once the sign-in has returned", Press::afterTheSignIn}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        LogoutLog logouts;
        app.client->onSignOut = [&](const AuthSession& session) { logouts.add(session); };
        app.client->onSignIn = [&](const std::string&) {
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        std::shared_ptr<AuthService::SignOut> pressed;
        bool secondPressStartedNothing = false;
        const auto press = [&] {
            pressed = app.service->beginSignOut();
            secondPressStartedNothing = !app.service->beginSignOut();
        };
        if (c.press == Press::duringTheWrite)
            app.backend->beforeNext(FakeKeychain::Operation::add, AuthService::keychainAccount, press);
        else if (c.press == Press::rightAfterTheWrite)
            app.backend->afterNext(FakeKeychain::Operation::add, AuthService::keychainAccount, press);
        app.service->signInWithGoogle("kestrovel-mac://auth-callback");
        if (c.press == Press::afterTheSignIn) press();
        ASSERT_TRUE(pressed);
        EXPECT_TRUE(secondPressStartedNothing);
        app.service->signOut(pressed);

        EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-new"});
        EXPECT_FALSE(app.stored().has_value());
        EXPECT_FALSE(programs.marked());
        EXPECT_FALSE(app.service->isSignedIn());
        EXPECT_FALSE(app.service->stateStream().latest().isSignedIn);
    }
}

// A pass of the helper whose payment of a debt the service does not answer
// in time says, in one line, that the logout is still owed.
TEST(SessionEnding, AHelperPassThatCannotPaySaysTheLogoutIsStillOwed) {
    TwoPrograms programs;
    auto& app = programs.app;
    app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
    app.service->restoreFromKeychain();
    app.client->onSignOut = [](const AuthSession&) { throw AuthError::transportFailed("the request timed out"); };
    EXPECT_THROW(app.service->signOut(), AuthError);
    ASSERT_TRUE(markOf(*programs.defaults) && markOf(*programs.defaults)->logoutOwed);

    test::LogCapture logs;
    programs.helper()->restoreFromKeychain();
    std::vector<std::string> owedLines;
    for (const auto& line : logs.texts())
        if (line.find("still owed") != std::string::npos) owedLines.push_back(line);
    EXPECT_EQ(owedLines.size(), 1u) << ::testing::PrintToString(logs.texts());
    EXPECT_TRUE(app.stored().has_value());
    EXPECT_TRUE(markOf(*programs.defaults) && markOf(*programs.defaults)->logoutOwed);
}

// An access token that names the auth service's session, as the service's
// tokens do: every renewal of a session keeps its name.
std::string accessTokenOf(const std::string& sessionId, const std::string& generation) {
    return "eyJhbGciOiJub25lIn0." +
           SupabaseAuthAPI::base64URL(R"({"session_id":")" + sessionId + R"(","generation":")" + generation + R"("})") +
           ".signature";
}

// Sign out pressed before, while and after a flow asks the auth service about
// the session, in this program or in the other one, stays a sign-out: no flow
// that began before the press holds the ended session again, nothing
// published after it shows that session, and once its logout has gone
// neither program asks the service anything more with its tokens.
TEST(SessionEnding, ASignOutPressedAroundARequestInFlightStaysASignOut) {
    enum class Flow { restoreSameTokens, restoreRotation, restoreRefusal, restoreTransportFailure, renewal };
    enum class Where { here, otherProgram };
    enum class Moment { before, during, after };
    const std::pair<Flow, const char*> flows[] = {
        {Flow::restoreSameTokens, "a restore the service answers with the same tokens"},
        {Flow::restoreRotation, "a restore the service answers with a rotation"},
        {Flow::restoreRefusal, "a restore the service refuses"},
        {Flow::restoreTransportFailure, "a restore that cannot reach the service"},
        {Flow::renewal, "a renewal"},
    };
    const std::pair<Where, const char*> places[] = {{Where::here, "in the tray application"},
                                                    {Where::otherProgram, "in the helper"}};
    const std::pair<Moment, const char*> moments[] = {{Moment::before, "pressed before the request"},
                                                      {Moment::during, "pressed while it is unanswered"},
                                                      {Moment::after, "pressed after the answer"}};
    for (const auto& f : flows)
        for (const auto& w : places)
            for (const auto& m : moments) {
                SCOPED_TRACE(std::string(f.second) + ", " + w.second + ", " + m.second);
                const Flow flow = f.first;
                const Where where = w.first;
                const Moment moment = m.first;
                TwoPrograms programs(10, true);
                auto& app = programs.app;
                const bool renewal = flow == Flow::renewal;
                // A renewal is asked for a session whose token serves no more.
                const double expiry = app.now() + (renewal ? -5 : 3600);
                app.store({accessTokenOf("ended", "1"), "refresh-1", expiry, "user-1", "ada@example.com", {}});

                std::atomic<bool> scripted{false};
                std::atomic<bool> gated{false};
                std::atomic<bool> loggedOut{false};
                std::atomic<bool> inFlightSeen{false};
                std::promise<void> inFlight;
                std::promise<void> answer;
                auto answered = answer.get_future().share();
                std::mutex askedMutex;
                std::vector<std::string> askedAfterLogout;
                const auto ask = [&](const std::string& refreshToken) {
                    if (loggedOut) {
                        std::lock_guard lock(askedMutex);
                        askedAfterLogout.push_back(refreshToken);
                    }
                    if (gated && !inFlightSeen.exchange(true)) {
                        inFlight.set_value();
                        (void)answered.wait_for(30s);
                    }
                };
                app.client->onSetSession = [&](const std::string& access, const std::string& refresh) -> AuthSession {
                    if (scripted) {
                        ask(refresh);
                        if (flow == Flow::restoreRotation)
                            return {accessTokenOf("ended", "2"), "refresh-2", app.now() + 3600, "user-1",
                                    "ada@example.com",           {}};
                        if (flow == Flow::restoreRefusal)
                            throw AuthError::refreshRejected(AuthError::RefreshRejection::sessionNotFound);
                        if (flow == Flow::restoreTransportFailure)
                            throw AuthError::transportFailed("the auth service cannot be reached");
                    }
                    return {access, refresh, expiry, "user-1", "ada@example.com", {}};
                };
                app.client->onRefresh = [&](const std::string& refresh) -> AuthSession {
                    ask(refresh);
                    if (!renewal) throw AuthError::refreshRejected(AuthError::RefreshRejection::sessionNotFound);
                    return {accessTokenOf("ended", "2"), "refresh-2", app.now() + 3600, "user-1",
                            "ada@example.com",           {}};
                };
                LogoutLog logouts;
                app.client->onSignOut = [&](const AuthSession& session) {
                    logouts.add(session);
                    loggedOut = true;
                };

                // The tray application holds the session it signs out of; in
                // a renewal the program that renews holds it too.
                app.service->restoreFromKeychain();
                ASSERT_TRUE(app.service->isSignedIn());
                const auto helper = programs.helper();
                if (renewal && where == Where::otherProgram) {
                    helper->restoreFromKeychain();
                    ASSERT_TRUE(helper->isSignedIn());
                }
                AuthService& runner = where == Where::here ? *app.service : *helper;
                const auto runFlow = [&] {
                    try {
                        if (renewal)
                            (void)runner.currentAccessToken();
                        else
                            runner.restoreFromKeychain();
                    } catch (const std::exception&) {
                    }
                };
                const auto signOut = [&] {
                    try {
                        app.service->signOut();
                    } catch (const std::exception&) {
                    }
                };

                scripted = true;
                if (moment == Moment::before) {
                    signOut();
                    runFlow();
                } else if (moment == Moment::after) {
                    runFlow();
                    signOut();
                } else {
                    gated = true;
                    std::thread flowThread(runFlow);
                    const bool asked = inFlight.get_future().wait_for(30s) == std::future_status::ready;
                    std::thread press(signOut);
                    // The logout goes while the request is still unanswered.
                    const auto deadline = std::chrono::steady_clock::now() + 30s;
                    while (!loggedOut && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(1ms);
                    answer.set_value();
                    flowThread.join();
                    press.join();
                    ASSERT_TRUE(asked);
                }

                EXPECT_FALSE(app.service->isSignedIn());
                EXPECT_FALSE(app.service->stateStream().latest().isSignedIn);
                EXPECT_THROW((void)app.service->currentAccessToken(), AuthError);
                // The helper's pass goes on as a pass without a session does.
                EXPECT_THROW((void)helper->currentAccessToken(), AuthError);
                EXPECT_FALSE(helper->isSignedIn());
                EXPECT_FALSE(app.stored().has_value());
                EXPECT_FALSE(programs.marked());
                // A session the service refused is dead there already: the
                // program that heard so holds nothing left to end.
                const bool deadAtTheService =
                    flow == Flow::restoreRefusal && moment == Moment::after && where == Where::here;
                EXPECT_EQ(logouts.all().size(), deadAtTheService ? 0u : 1u);
                std::lock_guard lock(askedMutex);
                EXPECT_TRUE(askedAfterLogout.empty()) << ::testing::PrintToString(askedAfterLogout);
            }
}

// The other program learns of a sign-out before its logout goes: the mark is
// written at once, even while the other program holds the session lock for
// a request of its own. Only a sign-out that can write no mark removes the
// item past a holder of the lock, and only once it has waited as long as a
// live holder may hold it.
TEST(SessionEnding, WhatASignOutWritesWhileTheOtherProgramHoldsTheLock) {
    struct Case {
        const char* name;
        bool sharedSettings;
    };
    for (const Case c : {Case{"with the shared settings", true}, Case{"without them", false}}) {
        SCOPED_TRACE(c.name);
        auto defaults = c.sharedSettings ? std::make_shared<FakeUserDefaults>() : nullptr;
        ServiceRig app(10, false, AuthService::UnlockPrompts::ask, defaults);
        app.store(makeSession("access-1", "refresh-1", app.now() + 3600));
        app.service->restoreFromKeychain();
        std::optional<bool> markedAtTheLogout;
        app.client->onSignOut = [&](const AuthSession&) {
            markedAtTheLogout = defaults && PendingSecretRemoval::contains(*defaults, AuthService::keychainAccount);
        };
        // The other program holds the lock throughout.
        auto holder = AuthSessionLock::tryLockFile(app.lockPath);
        ASSERT_TRUE(holder);
        app.service->signOut();
        (*holder)();

        EXPECT_EQ(markedAtTheLogout, std::optional(c.sharedSettings));
        double waited = 0;
        for (const double wait : app.sleeper->waits())
            waited += wait;
        EXPECT_GE(waited, AuthSessionLock::holderBoundSeconds - 1);
        EXPECT_FALSE(app.service->isSignedIn());
        if (c.sharedSettings) {
            // Nothing passes the holder: the marked item stays for the next chance.
            EXPECT_TRUE(app.stored().has_value());
            EXPECT_TRUE(markOf(*defaults).has_value());
        } else {
            // Nothing else would keep the item from being read again.
            EXPECT_FALSE(app.stored().has_value());
        }
    }
}

// A sign-in over an item whose logout is owed ends that session at the
// service before it replaces it, however long another program holds the
// session lock within a holder's bounds; it replaces it unended only where
// the service cannot end it, and says so once.
TEST(SessionEnding, ASignInOverAnOwedSessionEndsItHoweverLongTheLockIsHeld) {
    struct Case {
        const char* name;
        double heldSeconds;
        bool serviceAnswers;
    };
    for (const Case c : {Case{"the lock held briefly", 1, true}, Case{"held past the ordinary wait", 15, true},
                         Case{"held for most of a holder's bound", 100, true},
                         Case{"held past the ordinary wait, the service unreachable", 15, false}}) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
        app.service->restoreFromKeychain();
        programs.signOutOwing();

        LogoutLog logouts;
        app.client->onSignOut = [&](const AuthSession& session) {
            logouts.add(session);
            if (!c.serviceAnswers) throw AuthError::transportFailed("the auth service cannot be reached");
        };
        app.client->onSignIn = [&](const std::string&) {
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };
        // The other program holds the lock for `heldSeconds` of the sign-in's waiting.
        struct Holder final : Sleeper {
            std::optional<AuthSessionLock::Release> release;
            double left = 0;
            bool sleep(double seconds, std::stop_token) override {
                left -= seconds;
                if (left <= 0 && release) std::exchange(release, std::nullopt).value()();
                return true;
            }
        };
        auto holder = std::make_shared<Holder>();
        holder->left = c.heldSeconds;
        holder->release = AuthSessionLock::tryLockFile(app.lockPath);
        ASSERT_TRUE(holder->release);
        AuthService signingIn(app.client, app.keychain, AuthSessionLock::fileLock(app.lockPath, 10, holder), app.clock,
                              AuthService::UnlockPrompts::ask, programs.defaults);
        test::LogCapture logs;
        signingIn.signInWithGoogle("kestrovel-mac://auth-callback");
        if (holder->release) (*holder->release)();

        EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-old"}) << "the replaced session is ended first";
        ASSERT_TRUE(app.stored().has_value());
        EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
        EXPECT_FALSE(programs.marked());
        std::vector<std::string> told;
        for (const auto& line : logs.texts())
            if (line.find("replaces the signed-out session") != std::string::npos) told.push_back(line);
        if (c.serviceAnswers)
            EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
        else
            EXPECT_EQ(told.size(), 1u) << ::testing::PrintToString(logs.texts());
    }
}

// Paces the session lock's polling with real waits and counts the polls: a
// task polls only while another holds the lock, so a poll shows that a task
// has come to wait for it. The polls of a held-back thread wait until it is
// let go.
struct LockPolls final : Sleeper {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<std::thread::id> heldBack;

    bool sleep(double seconds, std::stop_token stop) override {
        ++count;
        {
            std::unique_lock lock(mutex);
            if (!changed.wait(lock, stop, [&] { return heldBack != std::this_thread::get_id(); })) return false;
        }
        return SystemSleeper::shared()->sleep(seconds, stop);
    }
    void holdBack(std::optional<std::thread::id> thread) {
        {
            std::lock_guard lock(mutex);
            heldBack = thread;
        }
        changed.notify_all();
    }
    // Until a poll after the `seen`th one.
    bool awaitPollAfter(int seen) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (count.load() <= seen) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// A sign-in that comes back while a sign-out from the locked state waits for
// its unlock prompt ends the old session at the service once. Stepped as it
// went wrong: the sign-in sends the old session's logout, which is answered
// just as the sign-out reads the item again, and the sign-out then reads the
// item once more, before the sign-in's write, finding it still owed.
TEST(SessionEnding, AnOwedSessionGetsOneLogoutWhenASignInComesBackDuringTheSignOutsPrompt) {
    TwoPrograms programs;
    auto& app = programs.app;
    auto polls = std::make_shared<LockPolls>();
    auto service = programs.appPacedBy(polls);
    app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
    app.backend->lock();
    {
        const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
        service->restoreFromKeychain();
    }
    ASSERT_FALSE(service->isSignedIn());

    LogoutLog logouts;
    std::promise<void> sent;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    app.client->onSignOut = [&, first = std::make_shared<std::atomic<bool>>(true)](const AuthSession& session) {
        logouts.add(session);
        if (!first->exchange(false)) return;
        sent.set_value();
        answered.wait();
    };
    app.client->onSignIn = [&](const std::string&) {
        return makeSession("access-new", "refresh-new", app.now() + 3600);
    };
    // The sign-out's prompt stays up until the sign-in has sent its logout;
    // the sign-in's own is answered at once.
    std::promise<void> promptUp;
    std::promise<void> closePrompt;
    std::shared_future<void> promptClosed = closePrompt.get_future().share();
    app.backend->answerPrompts(true);
    app.backend->whilePrompting([&, first = std::make_shared<std::atomic<bool>>(true)] {
        if (!first->exchange(false)) return;
        promptUp.set_value();
        promptClosed.wait();
    });

    std::thread signOut([&] {
        try {
            service->signOut();
        } catch (const std::exception&) {
        }
    });
    promptUp.get_future().wait();
    std::thread signIn([&] { service->signInWithGoogle("kestrovel-mac://auth-callback"); });
    sent.get_future().wait();
    // The sign-out reads the item again as the logout is answered; once the
    // sign-in waits for the lock, it is held back until the sign-out is over.
    app.backend->beforeNext(test::FakeKeychain::Operation::copyMatching, AuthService::keychainAccount, [&] {
        const int seen = polls->count.load();
        answer.set_value();
        EXPECT_TRUE(polls->awaitPollAfter(seen)) << "the sign-in never came to wait for the lock";
        polls->holdBack(signIn.get_id());
    });
    closePrompt.set_value();
    signOut.join();
    polls->holdBack(std::nullopt);
    signIn.join();

    EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-old"}) << "the old session's logout went more than once";
    ASSERT_TRUE(app.stored().has_value());
    EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
    EXPECT_FALSE(programs.marked());
    EXPECT_EQ(heldRefreshToken(*service), "refresh-new");
}

// A sign-in over a session still owed its logout sends that logout once, and
// one line says what became of the old session, whether or not a restore of
// this program comes to pay the same debt meanwhile: before the sign-in
// reads the item, or with its own logout of it still on its way.
TEST(SessionEnding, ASignInOverAnOwedSessionTellsOnceWhatBecameOfIt) {
    enum class Restore { none, duringTheBrowserStep, alreadyPaying };
    struct Case {
        const char* name;
        Restore restore;
        bool serviceAnswers;
    };
    const Case cases[] = {
        {"no restore, the service unreachable", Restore::none, false},
        {"a restore during the browser step, the service unreachable", Restore::duringTheBrowserStep, false},
        {"a restore's logout on its way, the service unreachable", Restore::alreadyPaying, false},
        {"no restore, the service answers", Restore::none, true},
        {"a restore during the browser step, the service answers", Restore::duringTheBrowserStep, true},
        {"a restore's logout on its way, the service answers", Restore::alreadyPaying, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPrograms programs;
        auto& app = programs.app;
        auto polls = std::make_shared<LockPolls>();
        auto service = programs.appPacedBy(polls);
        app.store(makeSession("access-old", "refresh-old", app.now() + 3600));
        service->restoreFromKeychain();
        app.client->onSignOut = [](const AuthSession&) {
            throw AuthError::transportFailed("the auth service cannot be reached");
        };
        try {
            service->signOut();
        } catch (const std::exception&) {
        }
        ASSERT_TRUE(programs.marked());

        LogoutLog logouts;
        std::promise<void> restoreSent;
        std::promise<void> answerRestore;
        std::shared_future<void> restoreAnswered = answerRestore.get_future().share();
        const bool holdFirst = c.restore == Restore::alreadyPaying;
        app.client->onSignOut = [&, first = std::make_shared<std::atomic<bool>>(true)](const AuthSession& session) {
            logouts.add(session);
            if (holdFirst && first->exchange(false)) {
                restoreSent.set_value();
                restoreAnswered.wait();
            }
            if (!c.serviceAnswers) throw AuthError::transportFailed("the auth service cannot be reached");
        };
        const auto restoreOnItsOwn = [&] {
            std::thread([&] {
                const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
                service->restoreFromKeychain();
            }).join();
        };
        app.client->onSignIn = [&](const std::string&) {
            if (c.restore == Restore::duringTheBrowserStep) restoreOnItsOwn();
            return makeSession("access-new", "refresh-new", app.now() + 3600);
        };

        test::LogCapture logs;
        std::thread restore;
        if (holdFirst) {
            restore = std::thread([&] {
                const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
                service->restoreFromKeychain();
            });
            restoreSent.get_future().wait();
            // The restore's logout is answered as the sign-in reads the item
            // under the lock, so that the sign-in finds it on its way; whoever
            // reads the item next waits until the other waits for the lock.
            app.backend->beforeNext(test::FakeKeychain::Operation::copyMatching, AuthService::keychainAccount, [&] {
                app.backend->beforeNext(test::FakeKeychain::Operation::copyMatching, AuthService::keychainAccount, [&] {
                    const int seen = polls->count.load();
                    EXPECT_TRUE(polls->awaitPollAfter(seen)) << "nobody waited for the lock";
                });
                answerRestore.set_value();
            });
        }
        service->signInWithGoogle("kestrovel-mac://auth-callback");
        if (restore.joinable()) restore.join();

        EXPECT_EQ(logouts.all(), std::vector<std::string>{"refresh-old"});
        ASSERT_TRUE(app.stored().has_value());
        EXPECT_EQ(app.stored()->refreshToken, "refresh-new");
        EXPECT_FALSE(programs.marked());
        // What is told of the old session's fate, beside its removal.
        std::vector<std::string> told;
        for (const auto& line : logs.texts())
            for (const char* words : {"remote sign-out failed", "replaces the signed-out session", "item stays"})
                if (line.find(words) != std::string::npos) {
                    told.push_back(line);
                    break;
                }
        if (c.serviceAnswers) {
            EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
        } else {
            EXPECT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
            if (!told.empty()) {
                EXPECT_NE(told.back().find("the new sign-in replaces the signed-out session all the same"),
                          std::string::npos)
                    << told.back();
            }
        }
    }
}

} // namespace
} // namespace kestrovel::test

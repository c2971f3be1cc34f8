// Sign-in, sign-out, account deletion and local history deletion, over the
// session service, the keychain, the store and the stand-in services.

#include "appservices/support/AppServicesTestKit.h"
#include "auth/AuthError.h"
#include "auth/SupabaseAuthAPI.h"
#include "foundation/PendingSecretRemoval.h"

#include "inference/ModelDecisionJournal.h"
#include "platform/Paths.h"
#include "platform/TaskCancellation.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace kestrovel::test {
namespace {

AuthSession sessionFor(const std::string& email) {
    return AuthSession{"access", "refresh", 1767258000.0 + 3600, "USER-1", email, std::nullopt};
}

class Account : public AppServicesHarness {
protected:
    void signIn(AppServices& services) {
        bool done = false;
        services.signInWithGoogle([&] { done = true; });
        settle([&] { return done; });
    }
    bool hasTelemetry(const std::string& code) const {
        for (const auto& m : telemetry.client->messages())
            if (m.ends_with(code)) return true;
        return false;
    }
    void breakStoreTable(const std::string& table) {
        SQLite::Database db(platform::applicationSupportDirectory() / "app.kestrovel.mac" / "heartbeat.sqlite",
                            SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE " + table);
    }
    void recordRuns(int count) {
        for (int i = 0; i < count; ++i)
            store->recordRun(makeRun("C0000000-0000-0000-0000-00000000000" + std::to_string(i), clock->now() - 60 * i,
                                     HeartbeatRun::Status::success));
    }
    // One real journal record and one file of the user's own beside it.
    void fillJournal() {
        ModelDecisionJournal journal(journalFolder, 14, ModelDecisionJournal::defaultMaximumBytes, clock);
        journal.recordFailure(ModelDecisionAuditContext{"RUN-1", "local", "kestrovel-personal-v2", "sort"},
                              Json::object(), "timed out");
        writeFile(journalFolder / "notes.txt", "mine");
        ASSERT_EQ(journal.recordURLs().size(), 1u);
    }
    std::size_t journalRecords() {
        return ModelDecisionJournal(journalFolder, 14, ModelDecisionJournal::defaultMaximumBytes, clock)
            .recordURLs()
            .size();
    }
};

TEST_F(Account, ASuccessfulSignInPublishesAndFinishesTheAttempt) {
    auto deps = dependencies();
    deps.signInOperation = [] { return sessionFor("ada@example.com"); };
    auto services = makeSettled(std::move(deps));
    services->setAuthErrorMessage(std::string("old"));
    std::vector<AppServices::Property> order;
    auto sub = services->observe([&](AppServices::Property p) {
        if (p == AppServices::Property::isSignedIn || p == AppServices::Property::signedInEmail ||
            p == AppServices::Property::authErrorMessage || p == AppServices::Property::signingIn)
            order.push_back(p);
    });
    signIn(*services);
    EXPECT_TRUE(services->isSignedIn());
    EXPECT_EQ(services->signedInEmail(), "ada@example.com");
    EXPECT_EQ(services->authErrorMessage(), std::nullopt);
    EXPECT_FALSE(services->signingIn());
    using P = AppServices::Property;
    EXPECT_EQ(order, (std::vector<P>{P::signingIn, P::authErrorMessage, P::isSignedIn, P::signedInEmail,
                                     P::authErrorMessage, P::signingIn}));
    EXPECT_TRUE(logs.contains("[auth] signingIn: true"));
    EXPECT_TRUE(logs.contains("[auth] signingIn: false"));
    EXPECT_EQ(registrationCalls.load(), 0); // a replaced sign-in registers nothing
}

TEST_F(Account, TheSessionServicesSignInStoresTheSessionAndRegistersTheDevice) {
    authClient->onSignIn = [] { return sessionFor("ben@example.com"); };
    auto services = makeSettled();
    signIn(*services);
    EXPECT_TRUE(services->isSignedIn());
    EXPECT_EQ(services->signedInEmail(), "ben@example.com");
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 1u);
    EXPECT_EQ(registrationCalls.load(), 1);
}

TEST_F(Account, FailedSignInTexts) {
    struct Row {
        std::function<void()> fail;
        std::string text;
    };
    const std::vector<Row> rows = {
        {[] { throw AuthError::oauthFailed("The browser said no."); }, "The browser said no."},
        {[] { throw AuthError::refreshRejected(AuthError::RefreshRejection::sessionExpired); },
         "Please sign in again."},
        {[] { throw AuthError::transportFailed("timed out"); },
         "Couldn\u2019t reach the sign-in service. Check your connection and try again."},
        {[] { throw AuthError::invalidConfig("Supabase URL missing"); }, "Supabase URL missing"},
        {[] { throw AuthError::notSignedIn(); }, "Please sign in again."},
        {[] { throw AuthError::oauthCancelled(); }, "Sign-in cancelled. Try again."},
        {[] { throw AuthError::oauthTimedOut(); }, "We didn\u2019t hear back from your browser. Try again."},
        {[] { throw AuthError::refreshFailed(); }, "Please sign in again."},
        {[] { throw AuthError::coordinationUnavailable(); },
         "Another Kestrovel process is refreshing your session. Try again shortly."},
        {[] { throw std::runtime_error("connection reset"); },
         "Couldn\u2019t connect to sign in. Check your connection and try again."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto deps = dependencies();
        deps.signInOperation = [fail = row.fail]() -> AuthSession {
            fail();
            return {};
        };
        auto services = makeSignedIn(std::move(deps)); // a signed-in user stays shown as signed in
        signIn(*services);
        EXPECT_EQ(services->authErrorMessage(), row.text);
        EXPECT_TRUE(services->isSignedIn());
        EXPECT_FALSE(services->signingIn());
    }
}

TEST_F(Account, CancelAbandonsTheAttemptWhateverItLaterReturns) {
    for (const bool laterSucceeds : {true, false}) {
        SCOPED_TRACE(laterSucceeds ? "late success" : "late failure");
        std::promise<void> release;
        auto gate = release.get_future().share();
        std::promise<bool> sawCancel;
        auto deps = dependencies();
        deps.signInOperation = [&, gate, laterSucceeds]() -> AuthSession {
            gate.wait();
            sawCancel.set_value(TaskCancellation::isCancelled());
            if (!laterSucceeds) throw AuthError::oauthCancelled();
            return sessionFor("late@example.com");
        };
        auto services = makeSettled(std::move(deps));
        bool finished = false;
        services->signInWithGoogle([&] { finished = true; });
        EXPECT_TRUE(services->signingIn());

        // Pressed again meanwhile: nothing starts.
        bool second = false;
        services->signInWithGoogle([&] { second = true; });
        EXPECT_TRUE(second);
        services->beginSignIn();

        services->cancelSignIn();
        EXPECT_FALSE(services->signingIn());
        EXPECT_EQ(services->authErrorMessage(), "Sign-in cancelled. Try again.");

        release.set_value();
        settle([&] { return finished; });
        EXPECT_TRUE(sawCancel.get_future().get());
        EXPECT_FALSE(services->isSignedIn());
        EXPECT_EQ(services->authErrorMessage(), "Sign-in cancelled. Try again.");
        EXPECT_FALSE(services->signingIn());
        EXPECT_EQ(registrationCalls.load(), 0);
    }
}

TEST_F(Account, ANewAttemptAfterACancelIsNotDisturbedByTheOldOne) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> calls{0};
    std::promise<void> entered;
    auto deps = dependencies();
    deps.signInOperation = [&, gate]() -> AuthSession {
        if (++calls == 1) {
            entered.set_value();
            gate.wait();
            throw AuthError::oauthTimedOut();
        }
        return sessionFor("new@example.com");
    };
    auto services = makeSettled(std::move(deps));
    bool oldDone = false;
    services->signInWithGoogle([&] { oldDone = true; });
    entered.get_future().wait();
    services->cancelSignIn();
    signIn(*services);
    EXPECT_TRUE(services->isSignedIn());
    release.set_value();
    settle([&] { return oldDone; });
    EXPECT_EQ(services->authErrorMessage(), std::nullopt);
    EXPECT_EQ(services->signedInEmail(), "new@example.com");
}

TEST_F(Account, TheSignInButtonRefreshesAccessAndLeavesTheSignInPage) {
    struct Row {
        const char* name;
        bool succeeds;
        AppServices::CompanionRoute route;
        bool routeCleared;
    };
    const std::vector<Row> rows = {
        {"success on the sign-in page", true, AppServices::CompanionRoute::signIn(), true},
        {"success on the history", true, AppServices::CompanionRoute::runHistory(), false},
        {"failure on the sign-in page", false, AppServices::CompanionRoute::signIn(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearReceived();
        auto deps = dependencies();
        deps.signInOperation = [succeeds = row.succeeds]() -> AuthSession {
            if (!succeeds) throw AuthError::oauthTimedOut();
            return sessionFor("ada@example.com");
        };
        auto services = makeSettled(std::move(deps));
        services->setCompanionRoute(row.route);
        services->beginSignIn();
        if (row.succeeds)
            settle([&] { return !server.received("/config").empty() && services->killSwitch().has_value(); });
        settle([&] { return !services->signingIn(); });
        drainQuietly();
        EXPECT_EQ(services->companionRoute().has_value(), !row.routeCleared);
        EXPECT_EQ(server.received("/config").size(), row.succeeds ? 1u : 0u);
    }
}

// The service that could not end the session is still owed its logout: the
// keychain item, the only copy of a session the service holds alive, stays
// (marked, never read again) until the next start ends it there.
TEST_F(Account, SignOutWithTheAuthServiceUnreachableStillSignsOutHere) {
    const AuthSession stored = storeSignedInSession();
    authService->restoreFromKeychain();
    auto services = makeSettled();
    settle([&] { return services->isSignedIn(); });
    auth.script("logout", {{503, R"({"code":503,"error_code":"unexpected_failure","msg":"down"})"}});

    bool done = false;
    services->signOut([&] { done = true; });
    settle([&] { return done && !services->isSignedIn(); });
    EXPECT_TRUE(logs.containsSubstring("remote sign-out failed: "));
    EXPECT_TRUE(hasTelemetry("remote_signout_failed"));
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 1u) << ::testing::PrintToString(logs.texts());
    const auto mark = PendingSecretRemoval::find(*defaults, AuthService::keychainAccount);
    ASSERT_TRUE(mark);
    EXPECT_TRUE(mark->logoutOwed);
    services.reset();

    auth.clearScripts();
    auto restarted = makeSettled();
    bool started = false;
    restarted->startAsync([&] { started = true; });
    settle([&] { return started; });
    EXPECT_FALSE(restarted->isSignedIn());
    EXPECT_EQ(auth.received("logout").size(), 2u);
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 0u);
    EXPECT_FALSE(PendingSecretRemoval::contains(*defaults, AuthService::keychainAccount));
    // The service has ended the session: its refresh token renews nothing.
    EXPECT_ANY_THROW(authClient->refreshSession(stored.refreshToken));
}

// The views show a sign-out under way from the press until its worker has
// returned, the service's answer included, and by then the session shown
// has ended too: nothing shows "Signed in" once it stops.
TEST_F(Account, SignOutIsShownUnderWayUntilItEnds) {
    storeSignedInSession();
    authService->restoreFromKeychain();
    auto services = makeSettled();
    settle([&] { return services->isSignedIn(); });
    auth.script("logout", {{204, "", 0.3}});

    struct Seen {
        bool signedIn = true;
        bool logoutSent = false;
    };
    std::optional<Seen> whenEnded;
    auto subscription = services->observe([&](AppServices::Property p) {
        if (p == AppServices::Property::signingOut && !services->signingOut())
            whenEnded = Seen{services->isSignedIn(), !auth.received("logout").empty()};
    });
    bool done = false;
    services->signOut([&] { done = true; });
    EXPECT_TRUE(services->signingOut()) << "not shown from the press";
    settle([&] { return done; });
    ASSERT_TRUE(whenEnded);
    EXPECT_FALSE(whenEnded->signedIn);
    EXPECT_TRUE(whenEnded->logoutSent);
    EXPECT_FALSE(services->signingOut());
}

// A second press of Sign out while one runs starts nothing: the service
// hears of the session once, and the views show one sign-out to its end.
TEST_F(Account, ASecondPressWhileSigningOutStartsNothing) {
    storeSignedInSession();
    authService->restoreFromKeychain();
    auto services = makeSettled();
    settle([&] { return services->isSignedIn(); });
    auth.script("logout", {{204, "", 0.5}});

    bool firstDone = false;
    bool secondDone = false;
    services->signOut([&] { firstDone = true; });
    services->signOut([&] { secondDone = true; });
    EXPECT_TRUE(secondDone) << "the second press has nothing to wait for";
    EXPECT_TRUE(services->signingOut());
    settle([&] { return firstDone; });
    EXPECT_FALSE(services->signingOut());
    EXPECT_FALSE(services->isSignedIn());
    EXPECT_EQ(auth.received("logout").size(), 1u);
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 0u) << "the ended session's item is gone";
}

// From the press of Sign out until it ends, a check reads and sends nothing
// under the session being ended: it is refused as signed out.
TEST_F(Account, ACheckDuringASignOutIsRefusedAsSignedOut) {
    storeSignedInSession();
    authService->restoreFromKeychain();
    auto services = makeSettled();
    settle([&] { return services->isSignedIn(); });
    auth.script("logout", {{204, "", 1.0}});

    bool done = false;
    services->signOut([&] { done = true; });
    EXPECT_EQ(checkNow(*services), ManualCheckRefusal::signedOut);
    EXPECT_THROW(authService->currentAccessToken(), AuthError);
    settle([&] { return done; });
    EXPECT_EQ(scanEnvironment->manualScans.load(), 0);
}

TEST_F(Account, RefusedDeletionKeepsEverything) {
    storeSignedInSession();
    authService->restoreFromKeychain();
    signer->registerIfNeeded();
    recordRuns(3);
    server.script("DELETE", "/account", {{500, "{}"}});
    auto services = makeSettled();

    std::exception_ptr error;
    bool done = false;
    services->deleteAccount([&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    settle([&] { return done; });
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), AccountDeletionError);
    EXPECT_EQ(store->recentRuns(50).size(), 3u);
    EXPECT_EQ(keychainItems(DeviceSigner::keychainAccount), 1u);
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 1u);
    EXPECT_TRUE(authService->isSignedIn());
}

TEST_F(Account, CompletedDeletionLeavesNothingOfTheUserBehind) {
    storeSignedInSession();
    authService->restoreFromKeychain();
    signer->registerIfNeeded();
    ASSERT_EQ(keychainItems(DeviceSigner::keychainAccount), 1u);
    recordRuns(3);
    store->upsertContactName("+15550101", "Ann", "contacts", clock->now());
    fillJournal();
    auto services = makeSettled();
    ASSERT_EQ(services->recentRuns().size(), 3u);

    std::exception_ptr error;
    bool done = false;
    services->deleteAccount([&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    settle([&] { return done; });
    EXPECT_FALSE(error);
    EXPECT_EQ(server.received("/account").size(), 1u);
    EXPECT_TRUE(store->recentRuns(50).empty());
    EXPECT_TRUE(services->recentRuns().empty());
    EXPECT_TRUE(store->allCachedContactNames().empty());
    EXPECT_EQ(services->contactNameCacheStats().count, 0);
    EXPECT_EQ(journalRecords(), 0u);
    EXPECT_EQ(readFile(journalFolder / "notes.txt"), "mine");
    EXPECT_EQ(keychainItems(DeviceSigner::keychainAccount), 0u);
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 0u);
    settle([&] { return !services->isSignedIn(); });
}

TEST_F(Account, DeletionThatFailsHalfWayAfterTheServiceStillSignsOut) {
    storeSignedInSession();
    authService->restoreFromKeychain();
    signer->registerIfNeeded();
    auto services = makeSettled();
    breakStoreTable("heartbeat_run");

    std::exception_ptr error;
    bool done = false;
    services->deleteAccount([&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    settle([&] { return done; });
    EXPECT_FALSE(error);
    EXPECT_TRUE(logs.containsSubstring("[account] local history delete failed: "));
    EXPECT_EQ(keychainItems(DeviceSigner::keychainAccount), 0u);
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 0u);
    EXPECT_FALSE(authService->isSignedIn());
}

TEST_F(Account, SecretsTheKeychainRefusesToRemoveAreReportedAndRemovedAtTheNextStart) {
    const std::string pendingKey(AppServices::pendingSecretRemovalKey);
    struct Row {
        const char* name;
        bool signedInAgainFirst; // a new account's session is not the deleted one's
        std::size_t sessionsAfterRestart;
    };
    for (const Row row : {Row{"restart", false, 0}, Row{"signed in again before the restart", true, 1}}) {
        SCOPED_TRACE(row.name);
        logs.clear();
        storeSignedInSession();
        authService->restoreFromKeychain();
        signer->registerIfNeeded();
        ASSERT_EQ(keychainItems(DeviceSigner::keychainAccount), 1u);
        auto services = makeSettled();

        keychain->failAll(KeychainStatus::authFailed);
        std::exception_ptr error = std::make_exception_ptr(std::runtime_error("not finished"));
        bool done = false;
        services->deleteAccount([&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        settle([&] { return done; });
        EXPECT_FALSE(error); // the account is gone; the deletion succeeded
        EXPECT_TRUE(logs.containsSubstring(std::string("[account] keychain item left behind: ") +
                                           DeviceSigner::keychainAccount));
        EXPECT_TRUE(logs.containsSubstring("[auth] the signed-out session's keychain item stays until the keyring "
                                           "lets it go"));
        EXPECT_EQ(keychainItems(DeviceSigner::keychainAccount), 1u);
        EXPECT_EQ(keychainItems(AuthService::keychainAccount), 1u);
        EXPECT_TRUE(defaults->hasValue(pendingKey));

        keychain->failAll(std::nullopt);
        if (row.signedInAgainFirst) {
            authClient->onSignIn = [] { return sessionFor("new@example.com"); };
            signIn(*services);
            ASSERT_TRUE(services->isSignedIn());
        }
        services.reset();

        auto restarted = makeSettled();
        bool started = false;
        restarted->startAsync([&] { started = true; });
        settle([&] { return started; });
        EXPECT_EQ(keychainItems(DeviceSigner::keychainAccount), 0u);
        EXPECT_EQ(keychainItems(AuthService::keychainAccount), row.sessionsAfterRestart);
        EXPECT_FALSE(defaults->hasValue(pendingKey));
    }
}

TEST_F(Account, LocalHistoryDeletion) {
    recordRuns(7);
    SchedulerFireRecord fire{};
    fire.id = "F0000000-0000-0000-0000-000000000001";
    fire.firedAt = clock->now();
    fire.plistName = "app.kestrovel.mac.scheduler.plist";
    store->recordSchedulerFire(fire);
    auto services = makeSettled();
    int count = -1;
    std::exception_ptr error;
    bool done = false;
    services->deleteAllLocalRuns([&](int n, std::exception_ptr e) {
        count = n;
        error = e;
        done = true;
    });
    settle([&] { return done; });
    EXPECT_EQ(count, 7);
    EXPECT_FALSE(error);
    EXPECT_TRUE(services->recentRuns().empty());
    EXPECT_EQ(store->recentSchedulerFires(8).size(), 1u); // only runs go

    // A delete that fails leaves the published list as it was.
    recordRuns(2);
    done = false;
    services->refreshRuns([&] { done = true; });
    settle([&] { return done; });
    breakStoreTable("heartbeat_run");
    done = false;
    services->deleteAllLocalRuns([&](int n, std::exception_ptr e) {
        count = n;
        error = e;
        done = true;
    });
    settle([&] { return done; });
    EXPECT_TRUE(error);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(services->recentRuns().size(), 2u);
}

// A keyring locked at start (as an automatic login leaves it) whose prompt
// the person dismissed: the session is intact in it, so the application
// says the keyring is locked, never that the user is signed out, and reads
// the session as soon as the keyring opens, whoever opens it.
class LockedKeyring : public Account {
protected:
    // The application's session service, which may prompt.
    void SetUp() override {
        // Sessions expire on the test's clock.
        auth.setClock([c = clock] { return c->now(); });
        allowUnlockPrompts();
        storeSignedInSession();
    }
    // Started with the prompt dismissed: the keyring-locked state shows.
    std::shared_ptr<AppServices> startLocked(bool announced = true,
                                             std::optional<AppServices::Dependencies> deps = std::nullopt) {
        if (announced)
            keychain->lock();
        else
            keychain->failAll(KeychainStatus::interactionNotAllowed); // locked, and nobody hears of it
        auto services = deps ? makeSettled(std::move(*deps)) : makeSettled();
        bool started = false;
        services->startAsync([&] { started = true; });
        settle([&] { return started && services->keyringLocked(); });
        return services;
    }
};

TEST_F(LockedKeyring, TheStartSaysTheKeyringIsLockedAndAnUnlockElsewhereRestores) {
    struct Case {
        const char* name;
        bool announced;
        std::function<void(AppServices&)> unlock;
    };
    const Case cases[] = {
        {"the desktop's keyring manager (announced)", true, [this](AppServices&) { keychain->unlockNow(); }},
        {"unheard of: the popover's next showing reads again", false,
         [this](AppServices& services) {
             keychain->failAll(std::nullopt);
             services.startAsync();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = keychain->prompts();
        auto services = startLocked(c.announced);
        EXPECT_FALSE(services->isSignedIn());
        EXPECT_TRUE(services->popoverInputs().keyringLocked);
        // A keyring nobody hears of refuses the prompt too.
        EXPECT_EQ(keychain->prompts(), before + (c.announced ? 1 : 0));
        const int prompts = keychain->prompts();

        c.unlock(*services);
        settle([&] { return services->isSignedIn(); });
        EXPECT_FALSE(services->keyringLocked());
        EXPECT_EQ(services->signedInEmail(), "ada@example.com");
        EXPECT_EQ(keychain->prompts(), prompts) << "nothing asked again";
        keychain->lock();
        drainQuietly();
        EXPECT_TRUE(services->isSignedIn()) << "a keyring locked again signs nobody out";
        keychain->unlockNow();
        services.reset();
        try {
            authService->signOut();
        } catch (const std::exception&) {
        }
        storeSignedInSession();
    }
}

// A start over a locked keyring checks the service's access without a
// session, which cannot reach it; the check is done again once the session
// is back, whichever way the keyring is opened, and only that once.
TEST_F(LockedKeyring, TheLaunchAccessCheckRunsOnceTheSessionIsBack) {
    struct Case {
        const char* name;
        std::function<void(AppServices&)> unlock;
    };
    const Case cases[] = {
        {"the desktop's keyring manager", [this](AppServices&) { keychain->unlockNow(); }},
        {"Unlock\u2026 answered",
         [this](AppServices& services) {
             keychain->answerPrompts(true);
             services.unlockKeyring();
         }},
    };
    // As the application's client: the stand-in's one bearer token stands
    // for the session's, so nothing is sent while nobody is signed in.
    auto deps = dependencies();
    deps.environment.killSwitchClient = std::make_shared<KillSwitchClient>(
        [this, url = server.baseURL()] {
            ServiceConfig config{url, std::nullopt};
            if (authService->isSignedIn()) config.accessToken = "tok";
            return config;
        },
        session, 5, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReceived();
        logs.clear();
        auto services = startLocked(true, deps);
        drainQuietly();
        EXPECT_TRUE(server.received("/config").empty());
        EXPECT_TRUE(logs.containsSubstring("[hb] kill-switch on launch failed; fail-open"));

        c.unlock(*services);
        settle([&] { return services->isSignedIn() && !server.received("/config").empty(); });
        drainQuietly();
        EXPECT_EQ(server.received("/config").size(), 1u);
        EXPECT_TRUE(logs.containsSubstring("[hb] kill-switch on launch: heartbeats_enabled=true"));

        // Later restores (a keyring locked and opened again, another window's
        // start, a check) leave the service alone.
        keychain->lock();
        drainQuietly();
        keychain->unlockNow();
        services->startAsync();
        drainQuietly();
        checkNow(*services);
        drainQuietly();
        EXPECT_EQ(server.received("/config").size(), 1u);

        services.reset();
        keychain->answerPrompts(false);
        try {
            authService->signOut();
        } catch (const std::exception&) {
        }
        storeSignedInSession();
    }
}

TEST_F(LockedKeyring, UnlockAsksAgainAndReadsTheSession) {
    auto services = startLocked();
    keychain->answerPrompts(true);
    bool done = false;
    services->unlockKeyring([&] { done = true; });
    settle([&] { return done; });
    EXPECT_TRUE(services->isSignedIn());
    EXPECT_FALSE(services->keyringLocked());
    EXPECT_EQ(keychain->prompts(), 2);
}

// "Check now" while the keyring keeps the session from being read is no
// signed-out refusal: it asks once (for its restore and whatever else it
// needs), and a dismissed prompt ends it as "keyring locked" with no run
// recorded; an answered one reads the session and checks.
TEST_F(LockedKeyring, CheckNowAsksOnceThenChecksOrSaysTheKeyringIsLocked) {
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "answered" : "dismissed");
        auto services = startLocked();
        keychain->answerPrompts(accept);
        const int prompts = keychain->prompts();
        const auto refusal = checkNow(*services);
        EXPECT_EQ(keychain->prompts(), prompts + 1);
        EXPECT_EQ(scanEnvironment->manualScans.load(), accept ? 1 : 0);
        if (accept) {
            EXPECT_EQ(refusal, std::nullopt);
            EXPECT_TRUE(services->isSignedIn());
        } else {
            EXPECT_EQ(refusal, ManualCheckRefusal::keyringLocked);
            EXPECT_EQ(services->manualCheckRefusal(), ManualCheckRefusal::keyringLocked);
            EXPECT_TRUE(services->keyringLocked());
            EXPECT_TRUE(store->recentRuns(10).empty());
        }
        EXPECT_FALSE(services->isHeartbeatInFlight());
        services.reset();
        keychain->unlockNow();
    }
}

// A held session whose token ran out while the keyring locked: every action
// the person takes that needs the session asks once to unlock it; declined,
// it says that the keyring is locked, and nothing else, with nothing done.
// Answered, the action goes on.
TEST_F(LockedKeyring, ActionsThatNeedTheSessionAskOnceThenSayTheKeyringIsLocked) {
    auto deps = dependencies();
    // The self-test's helper is not started here: only what comes before it.
    deps.bundle = AppServices::BundleIdentity{dir.path() / "Missing.app", "1.0", "1"};
    auto services = makeSettled(deps);
    bool started = false;
    services->startAsync([&] { started = true; });
    settle([&] { return started && services->isSignedIn(); });
    signer->registerIfNeeded();
    keychain->lock();
    clock->advance(3600);

    struct Case {
        const char* name;
        // Runs the action; returns what it said (empty: nothing).
        std::function<std::string(AppServices&)> act;
        // The self-test says nothing itself: the helper's pass it starts
        // records why it skipped (see the helper's tests).
        bool saysLocked = true;
    };
    const Case cases[] = {
        {"resend",
         [this](AppServices& s) {
             s.resendBrief("run-1");
             settle([&] { return !s.resending(); });
             return s.resendError().value_or("");
         }},
        {"account deletion",
         [this](AppServices& s) {
             std::exception_ptr error;
             bool done = false;
             s.deleteAccount([&](std::exception_ptr e) {
                 error = e;
                 done = true;
             });
             settle([&] { return done; });
             try {
                 if (error) std::rethrow_exception(error);
             } catch (const std::exception& e) {
                 return std::string(e.what());
             }
             return std::string();
         }},
        {"helper self-test",
         [this](AppServices& s) {
             bool done = false;
             s.runSchedulerHelperOnce([&] { done = true; });
             settle([&] { return done; });
             return std::string();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int prompts = keychain->prompts();
        EXPECT_EQ(c.act(*services), c.saysLocked ? KeyringLockedError::message : "");
        EXPECT_EQ(keychain->prompts(), prompts + 1);
        EXPECT_TRUE(services->isSignedIn());
        EXPECT_TRUE(server.received("/account").empty());
        EXPECT_EQ(keychainItems(AuthService::keychainAccount), 1u);
        EXPECT_EQ(keychainItems(DeviceSigner::keychainAccount), 1u);
    }
    EXPECT_TRUE(services->keyringLocked());

    // Answered, the deletion goes on.
    keychain->answerPrompts(true);
    EXPECT_EQ(cases[1].act(*services), "");
    EXPECT_EQ(server.received("/account").size(), 1u);
    EXPECT_EQ(keychainItems(AuthService::keychainAccount), 0u);
    settle([&] { return !services->isSignedIn(); });
}

// The keyring locked at the start and the stored token run out: while the
// start's prompt waits, the rest of the start (the service's access check)
// goes on, and the views say that the keyring is locked; from then until
// the renewed session is back nothing says that nobody is signed in, and a
// sign-in page opened meanwhile closes once the session is back.
// A sign-in after a sign-out whose keychain removal the locked keyring
// refused: the sign-in's own prompt unlocks the keyring, and the news of
// that sets off the re-read that removes the ended item while the sign-in
// writes the new session. Over a keychain that admits one caller at a time
// and takes its time, the session the person has just signed in with is the
// one that stays, for both programs, in whichever order the two go.
TEST_F(LockedKeyring, ASignInAfterALockedSignOutKeepsTheNewSession) {
    keychain->takeTimePerCall(std::chrono::milliseconds(4));
    for (const bool deleteAccount : {false, true}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(deleteAccount ? "account deletion" : "sign-out") + ", round " +
                         std::to_string(round));
            logs.clear();
            keychain->unlockNow();
            auto services = makeSignedIn();
            keychain->answerPrompts(false);
            keychain->lock();
            bool ended = false;
            if (deleteAccount)
                services->deleteAccount([&](std::exception_ptr) { ended = true; });
            else
                services->signOut([&] { ended = true; });
            settle([&] { return ended && !services->isSignedIn(); });
            ASSERT_EQ(keychainItems(AuthService::keychainAccount), 1u) << "the locked keyring kept the item";

            const AuthSession fresh =
                SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(auth.mintSession(3600), clock->now()));
            authClient->onSignIn = [fresh] { return fresh; };
            keychain->answerPrompts(true);
            signIn(*services);
            drainQuietly();

            EXPECT_TRUE(services->isSignedIn());
            const auto item = keychain->item({DeviceSigner::keychainService, AuthService::keychainAccount,
                                              std::string(KeychainStore::kestrovelSharedAccessGroup)});
            ASSERT_TRUE(item.has_value()) << "the new session was removed";
            // The same session, or a renewal of it (restores may renew).
            const auto sessionOf = [](const AuthSession& s) {
                return SupabaseAuthAPI::jwtStringClaim(s.accessToken, "session_id");
            };
            EXPECT_EQ(sessionOf(*AuthSession::decode(item->data)), sessionOf(fresh));
            EXPECT_FALSE(PendingSecretRemoval::contains(*defaults, AuthService::keychainAccount));
            EXPECT_FALSE(logs.containsSubstring("keychain item of a deleted account removed: auth-session"));
            // The helper's next pass finds the new session too.
            auto helper = std::make_shared<AuthService>(
                authClient,
                std::make_shared<KeychainStore>(DeviceSigner::keychainService, AuthService::keychainAccount,
                                                std::string(KeychainStore::kestrovelSharedAccessGroup), keychain),
                AuthSessionLock::fileLock(dir.path() / "auth-session.lock", 5), clock,
                AuthService::UnlockPrompts::never, defaults);
            helper->restoreFromKeychain();
            ASSERT_TRUE(helper->currentSession().has_value());
            EXPECT_EQ(sessionOf(*helper->currentSession()), sessionOf(fresh));

            services.reset();
            authService->signOut();
        }
    }
}

TEST_F(LockedKeyring, TheStartNeverShowsASignOutWhileItsRestoreWaits) {
    keychain->lock();
    keychain->answerPrompts(true);
    clock->advance(3600); // the stored access token has run out: the restore renews it
    auto services = makeSettled();
    // (signed in, keyring locked), as published; a restore under way from
    // the opened keyring counts as neither signed out nor locked.
    std::vector<std::pair<bool, bool>> shown;
    auto subscription = services->observe([&](AppServices::Property p) {
        if (p != AppServices::Property::isSignedIn && p != AppServices::Property::keyringLocked &&
            p != AppServices::Property::restoringSession)
            return;
        if (services->restoringSession() && !services->isSignedIn()) return;
        shown.emplace_back(services->isSignedIn(), services->keyringLocked());
    });
    bool lockedWhilePrompting = false;
    bool accessCheckedWhilePrompting = false;
    std::weak_ptr<AppServices> weak = services;
    keychain->whilePrompting([&] {
        lockedWhilePrompting = authService->stateStream().latest().keyringLocked;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.received("/config").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        accessCheckedWhilePrompting = !server.received("/config").empty();
        // The person opens the sign-in page while the prompt is up.
        ui->post([weak] {
            if (auto s = weak.lock()) s->setCompanionRoute(AppServices::CompanionRoute::signIn());
        });
    });
    bool started = false;
    services->startAsync([&] { started = true; });
    settle([&] { return started && services->isSignedIn(); });

    EXPECT_EQ(keychain->prompts(), 1);
    EXPECT_TRUE(lockedWhilePrompting);
    EXPECT_TRUE(accessCheckedWhilePrompting) << "the start's access check waited for the prompt";
    const auto firstLocked = std::ranges::find(shown, std::pair{false, true});
    ASSERT_NE(firstLocked, shown.end());
    EXPECT_EQ(std::find(firstLocked, shown.end(), std::pair{false, false}), shown.end()) << "shown signed out";
    EXPECT_EQ(services->companionRoute(), std::nullopt);
    EXPECT_TRUE(logs.contains("[auth] the keyring is unlocked"));
    EXPECT_TRUE(logs.containsSubstring("[auth] restore adopted a rotated session") ||
                logs.contains("[auth] restored the stored session"));
}

} // namespace
} // namespace kestrovel::test

// Access tokens and the single-flight refresh: when the service is asked,
// when the other program's stored session wins, and when a session dies.

#include "auth/AuthService.h"

#include "platform/TaskCancellation.h"
#include "support/AuthTestSupport.h"
#include "support/TelemetryCapture.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace kestrovel {
namespace {

using test::makeSession;
using test::ServiceRig;

// Turns a call into a comparable string: a token becomes "token <value>", an AuthError becomes
// "error <code>", and any KeychainError becomes the single text "keychain error"; other exceptions
// are not caught and reach the test.
std::string outcome(const std::function<std::string()>& call) {
    try {
        return "token " + call();
    } catch (const AuthError& e) {
        return "error " + e.code();
    } catch (const KeychainError& e) {
        return "keychain error";
    }
}

TEST(AccessTokenTest, RefreshDecisions) {
    // Fixed reference instant for the cases' expiries; each case name's seconds left is the offset
    // from this value, so the rig's clock must read it.
    constexpr double now = 1767225600.0;
    struct Case {
        const char* name;
        std::optional<AuthSession> held;
        std::optional<AuthSession> stored;
        bool force;
        // Takes the fake client so a handler can look at its call count before answering; a null
        // handler leaves the fake's default answer, which the expectations show is the rotated
        // session access-1/refresh-1.
        std::function<AuthSession(test::FakeAuthClient&, const std::string&)> refresh;
        std::string expected;
        std::vector<std::string> refreshTokensSent;
        // Only refresh tokens are compared afterwards, so a case checks which session generation
        // each side ended with, not the whole session.
        std::optional<std::string> heldAfter;   // refresh token held afterwards
        std::optional<std::string> storedAfter; // refresh token stored afterwards
    };
    // Builds a refresh handler that rejects every call with the given reason, so the retry after a
    // rejection is rejected too.
    const auto rejectWith = [](AuthError::RefreshRejection r) {
        return [r](test::FakeAuthClient&, const std::string&) -> AuthSession { throw AuthError::refreshRejected(r); };
    };
    const auto used = rejectWith(AuthError::RefreshRejection::refreshTokenAlreadyUsed);
    // The 61 s and 60 s cases pin the renewal margin: with 61 s left the held token is used, with
    // 60 s left it is renewed, so a token is refreshed once 60 s or less remain.
    const Case cases[] = {
        {"61 s left: used as it is",
         makeSession("a", "r", now + 61),
         makeSession("a", "r", now + 61),
         false,
         nullptr,
         "token a",
         {},
         "r",
         "r"},
        {"exactly 60 s left: refreshed",
         makeSession("a", "r", now + 60),
         makeSession("a", "r", now + 60),
         false,
         nullptr,
         "token access-1",
         {"r"},
         "refresh-1",
         "refresh-1"},
        {"not signed in",
         std::nullopt,
         std::nullopt,
         false,
         nullptr,
         "error not_signed_in",
         {},
         std::nullopt,
         std::nullopt},
        {"forced with an hour left: refreshed",
         makeSession("a", "r", now + 3600),
         makeSession("a", "r", now + 3600),
         true,
         nullptr,
         "token access-1",
         {"r"},
         "refresh-1",
         "refresh-1"},
        {"forced, peer stored a usable newer session: taken as it is",
         makeSession("a", "r", now + 3600),
         makeSession("peer", "peer-r", now + 600),
         true,
         nullptr,
         "token peer",
         {},
         "peer-r",
         "peer-r"},
        {"expired, peer stored a usable session: no network",
         makeSession("a", "r", now - 5),
         makeSession("peer", "peer-r", now + 600),
         false,
         nullptr,
         "token peer",
         {},
         "peer-r",
         "peer-r"},
        {"expired, peer's session also due: refreshed with the peer's token",
         makeSession("a", "r", now - 5),
         makeSession("peer", "peer-r", now + 30),
         false,
         nullptr,
         "token access-1",
         {"peer-r"},
         "refresh-1",
         "refresh-1"},
        {"empty refresh token: never sent",
         makeSession("a", "", now - 5),
         makeSession("a", "", now - 5),
         false,
         nullptr,
         "error not_signed_in",
         {},
         "",
         ""},
        {"service unreachable",
         makeSession("a", "r", now - 5),
         makeSession("a", "r", now - 5),
         false,
         [](test::FakeAuthClient&, const std::string&) -> AuthSession {
             // Both failures that are not rejections keep the session as it was in memory and in
             // the store; only the code reported differs.
             throw AuthError::transportFailed("HttpTransportError");
         },
         "error transport_failed",
         {"r"},
         "r",
         "r"},
        {"service answers 500",
         makeSession("a", "r", now - 5),
         makeSession("a", "r", now - 5),
         false,
         [](test::FakeAuthClient&, const std::string&) -> AuthSession { throw AuthError::oauthFailed("boom"); },
         "error oauth_failed",
         {"r"},
         "r",
         "r"},
        {"rejected once, the retry succeeds",
         makeSession("a", "r", now - 5),
         makeSession("a", "r", now - 5),
         false,
         [](test::FakeAuthClient& c, const std::string&) -> AuthSession {
             // The fake counts a refresh before running the handler, so the first request sees a
             // count of 1 and is rejected, and the retry sees 2 and gets the rotated session.
             if (c.refreshCount() == 1)
                 throw AuthError::refreshRejected(AuthError::RefreshRejection::refreshTokenAlreadyUsed);
             return c.rotated();
         },
         "token access-1",
         {"r", "r"},
         "refresh-1",
         "refresh-1"},
        {"rejected twice, same generation stored: the session dies",
         makeSession("a", "r", now - 5),
         makeSession("a", "r", now - 5),
         false,
         used,
         "error refresh_failed",
         {"r", "r"},
         std::nullopt,
         std::nullopt},
        {"nothing stored any more (ended by the other program): never sent",
         makeSession("a", "r", now - 5),
         std::nullopt,
         false,
         used,
         "error not_signed_in",
         {},
         std::nullopt,
         std::nullopt},
    };
    // A fresh rig per case, so no case sees another's keychain, fake client or telemetry.
    for (const auto& c : cases) {
        ServiceRig rig;
        // Held and stored sessions are set separately so a case can model the other program having
        // written a different session to the shared store.
        if (c.held) rig.service->adopt(*c.held);
        if (c.stored) rig.store(*c.stored);
        if (c.refresh)
            rig.client->onRefresh = [&rig, f = c.refresh](const std::string& t) { return f(*rig.client, t); };
        // force chooses the path taken after a refused token; otherwise the ordinary lookup that
        // renews only near expiry.
        const std::string got =
            outcome([&] { return c.force ? rig.service->invalidateAndRefresh() : rig.service->currentAccessToken(); });
        EXPECT_EQ(got, c.expected) << c.name;
        // The refresh tokens the fake received, in order: an empty list proves no request reached
        // the service.
        EXPECT_EQ(rig.client->refreshTokensSeen(), c.refreshTokensSent) << c.name;
        const auto held = rig.service->currentSession();
        EXPECT_EQ(held ? std::optional(held->refreshToken) : std::nullopt, c.heldAfter) << c.name;
        const auto stored = rig.stored();
        // Both the in-memory and the stored refresh token are checked, because several cases leave
        // them on different generations.
        EXPECT_EQ(stored ? std::optional(stored->refreshToken) : std::nullopt, c.storedAfter) << c.name;
    }
}

// The store is read again when the service answers: a sign-out or sign-in
// that went ahead meanwhile wins over the refreshed session.
TEST(AccessTokenTest, WhatTheStoreHoldsWhenTheRefreshAnswersDecides) {
    // Each case changes the store while the refresh is in flight, inside the fake's handler, so
    // the service's second read of the store sees that change.
    struct Case {
        const char* name;
        std::function<void(ServiceRig&)> meanwhile;
        std::string expected;
        std::optional<std::string> heldAfter;
        std::optional<std::string> storedAfter;
        std::vector<std::string> events;
    };
    // In the last case the stored refresh token stays "r" while memory holds "refresh-1": the
    // service would not overwrite a store it could not read.
    const Case cases[] = {
        {"signed out: stays signed out",
         [](ServiceRig& rig) { rig.keychain->deleteItem(); },
         "error not_signed_in",
         std::nullopt,
         std::nullopt,
         {}},
        {"signed in anew: the new session stays",
         [](ServiceRig& rig) { rig.store(makeSession("new", "new-r", rig.now() + 3600)); },
         "token new",
         "new-r",
         "new-r",
         {}},
        {"unreadable: held, not written over what it may hold",
         [](ServiceRig& rig) {
             // The failure hits the next read, which is the one made after the service answered,
             // so only that re-read sees an unreadable store.
             rig.backend->failNext(test::FakeKeychain::Operation::copyMatching, KeychainStatus::interactionNotAllowed);
         },
         "token access-1",
         "refresh-1",
         "r",
         {"auth: refresh_persist_failed"}},
    };
    for (const auto& c : cases) {
        ServiceRig rig;
        test::TelemetryCapture telemetry;
        // An expired session in memory and the same one stored, so currentAccessToken always goes
        // to the network and the handler runs.
        rig.service->adopt(makeSession("a", "r", rig.now() - 5));
        rig.store(makeSession("a", "r", rig.now() - 5));
        // meanwhile runs first, then the rotated session is returned as though the service
        // answered after the change.
        rig.client->onRefresh = [&rig, &c](const std::string&) {
            c.meanwhile(rig);
            return rig.client->rotated();
        };
        EXPECT_EQ(outcome([&] { return rig.service->currentAccessToken(); }), c.expected) << c.name;
        const auto held = rig.service->currentSession();
        EXPECT_EQ(held ? std::optional(held->refreshToken) : std::nullopt, c.heldAfter) << c.name;
        const auto stored = rig.stored();
        EXPECT_EQ(stored ? std::optional(stored->refreshToken) : std::nullopt, c.storedAfter) << c.name;
        // Only the unreadable case reports anything; a sign-out or new sign-in that won is silent.
        EXPECT_EQ(telemetry.client->messages(), c.events) << c.name;
        // The published state follows whether a session is held afterwards: signed out only when
        // nothing is held.
        EXPECT_EQ(rig.service->stateStream().latest().isSignedIn, c.heldAfter.has_value()) << c.name;
    }
}

TEST(AccessTokenTest, RejectionWithAPeerSessionStoredKeepsTheUserSignedIn) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    test::LogCapture log;
    rig.service->adopt(makeSession("a", "r", rig.now() - 5));
    rig.store(makeSession("a", "r", rig.now() - 5));
    // The other program rotates while our request is on the way.
    rig.client->onRefresh = [&rig](const std::string&) -> AuthSession {
        // The peer writes a renewed session with an hour left before our request is rejected, so
        // the re-read after the rejection finds a usable newer session.
        rig.store(makeSession("peer", "peer-r", rig.now() + 3600));
        throw AuthError::refreshRejected(AuthError::RefreshRejection::refreshTokenAlreadyUsed);
    };
    // The rejection is not raised: the peer's access token is returned without another request.
    EXPECT_EQ(rig.service->currentAccessToken(), "peer");
    EXPECT_TRUE(log.contains("[auth] refresh_token_already_used; adopting the stored peer session"));
    EXPECT_EQ(rig.service->stateStream().latest(), (AuthSnapshot{true, "ada@example.com", std::nullopt}));
    EXPECT_EQ(telemetry.client->messages(), std::vector<std::string>{"auth: refresh_token_already_used"});
}

// A session-expired rejection is final: the item is deleted, the error text is published, and two
// events are sent in order.
TEST(AccessTokenTest, DeadSessionIsClearedAndReported) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    rig.service->adopt(makeSession("a", "r", rig.now() - 5));
    rig.store(makeSession("a", "r", rig.now() - 5));
    rig.client->onRefresh = [](const std::string&) -> AuthSession {
        throw AuthError::refreshRejected(AuthError::RefreshRejection::sessionExpired);
    };
    EXPECT_THROW(rig.service->currentAccessToken(), AuthError);
    EXPECT_FALSE(rig.backend->item(rig.item()));
    EXPECT_EQ(rig.service->stateStream().latest(),
              (AuthSnapshot{false, std::nullopt, std::string("Session expired. Please sign in again.")}));
    const auto events = telemetry.client->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "auth: session_expired");
    EXPECT_EQ(events[1].message, "auth: session_dead");
    // The detail names the held generation, which is the held session's expiry, rig.now() - 5,
    // written as a whole number of seconds.
    EXPECT_EQ(events[1].extras.back().second,
              Log::redact("op=refresh role=app generation=" + std::to_string(static_cast<long long>(rig.now() - 5)) +
                          " reason=session_expired"));
}

// An empty held access token with an hour left is not used: the session is cleared and the empty
// token reported with the user id, not with the token.
TEST(AccessTokenTest, EmptyHeldAccessToken) {
    {
        ServiceRig rig;
        test::TelemetryCapture telemetry;
        rig.store(makeSession("", "r", rig.now() + 3600));
        rig.service->adopt(makeSession("", "r", rig.now() + 3600));
        // The stored session carries the same empty token, so there is nothing better to take up
        // and the call fails.
        EXPECT_THROW(rig.service->currentAccessToken(), AuthError);
        EXPECT_FALSE(rig.service->isSignedIn());
        ASSERT_GE(telemetry.client->events().size(), 1u);
        EXPECT_EQ(telemetry.client->events()[0].message, "auth: current_access_token_empty");
        EXPECT_EQ(telemetry.client->events()[0].extras.back().second,
                  Log::redact("userId=8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10 role=app"));
    }
    {
        // A newer stored session is adopted, not cleared, before the held
        // one's empty token is used for anything.
        ServiceRig rig;
        rig.service->adopt(makeSession("", "r", rig.now() + 3600));
        rig.store(makeSession("peer", "peer-r", rig.now() + 3600));
        // The stored session's non-empty token wins before the empty one is acted on, with no
        // refresh and the store left in place.
        EXPECT_EQ(rig.service->currentAccessToken(), "peer");
        EXPECT_TRUE(rig.stored().has_value());
        EXPECT_EQ(rig.client->refreshCount(), 0);
    }
}

// The other program found the session dead at the service and removed its
// item: this program asks nothing more with it, and says why.
TEST(AccessTokenTest, ASessionTheOtherProgramFoundDeadIsNotUsedAndSaysWhy) {
    ServiceRig rig;
    rig.store(makeSession("a", "r", rig.now() + 3600));
    // Signed in from the store, so the held session has an hour left and would normally be used
    // without any request.
    rig.service->restoreFromKeychain();
    ASSERT_TRUE(rig.service->isSignedIn());
    rig.keychain->deleteItem();

    // Even an unexpired held session is checked against the store first; with the item gone the
    // call fails rather than using the token.
    EXPECT_EQ(outcome([&] { return rig.service->currentAccessToken(); }), "error not_signed_in");
    EXPECT_EQ(rig.client->refreshCount(), 0);
    EXPECT_FALSE(rig.service->isSignedIn());
    // The published error is the service's session-expired text, the same one shown when the
    // service itself ends the session.
    EXPECT_EQ(rig.service->stateStream().latest().errorMessage,
              std::optional<std::string>(AuthService::sessionExpiredMessage));
}

TEST(AccessTokenTest, LockHeldElsewhereGivesCoordinationUnavailable) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    rig.store(makeSession("a", "r", rig.now() - 5));
    rig.service->adopt(makeSession("a", "r", rig.now() - 5));
    // tryLockFile takes the session lock from outside the service and returns a callable that
    // releases it; holding it makes every service lock attempt wait.
    auto holder = AuthSessionLock::tryLockFile(rig.lockPath);
    ASSERT_TRUE(holder);
    EXPECT_EQ(outcome([&] { return rig.service->currentAccessToken(); }), "error coordination_unavailable");
    (*holder)();
    // No request reaches the service while the lock is unavailable.
    EXPECT_EQ(rig.client->refreshCount(), 0);
    EXPECT_EQ(telemetry.client->events().at(0).extras.back().second,
              Log::redact("op=refresh role=app generation=" + std::to_string(static_cast<long long>(rig.now() - 5))));
}

TEST(AccessTokenTest, RefreshedSessionThatCannotBeStoredIsKeptInMemory) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    test::LogCapture log;
    rig.service->adopt(makeSession("a", "r", rig.now() - 5));
    rig.store(makeSession("a", "r", rig.now() - 5));
    // Only the next keychain update fails: the write of the refreshed session, not any later one.
    rig.backend->failNext(test::FakeKeychain::Operation::update, KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(rig.service->currentAccessToken(), "access-1");
    EXPECT_EQ(rig.service->currentSession()->refreshToken, "refresh-1");
    // The store still holds the spent "r" while memory holds "refresh-1".
    EXPECT_EQ(rig.stored()->refreshToken, "r");
    EXPECT_TRUE(log.containsSubstring("[auth] refreshed session could not be stored"));
    EXPECT_EQ(telemetry.client->messages(), std::vector<std::string>{"auth: refresh_persist_failed"});
    // The held session is used from now on without another refresh.
    EXPECT_EQ(rig.service->currentAccessToken(), "access-1");
    // The second call finds the held access-1 still valid and uses it, so the count stays at the
    // single refresh.
    EXPECT_EQ(rig.client->refreshCount(), 1);
}

// A renewal the keychain could not store leaves it holding the renewed
// session's parent, which the auth service still answers; a second one would
// leave a grandparent, which ends the whole family once the other program
// presents it. So nothing is renewed while the keyring is locked or the last
// renewal is still unstored: the call fails with the keychain's error and the
// session is kept. Once the keychain takes writes, the held session is
// stored first and renewed from there.
TEST(AccessTokenTest, NothingIsRenewedIntoAKeychainThatCannotStoreIt) {
    using Op = test::FakeKeychain::Operation;
    struct Case {
        const char* name;
        std::function<void(ServiceRig&)> arrange; // after the first renewal, stored or not
        bool firstUnstored;
        std::int32_t refusedWith;
        std::function<void(ServiceRig&)> release;
        int renewals; // before the call that is refused
    };
    const Case cases[] = {
        {"keyring locked", [](ServiceRig& rig) { rig.backend->lock(); }, false, KeychainStatus::interactionNotAllowed,
         [](ServiceRig& rig) { rig.backend->unlockNow(); }, 1},
        {"last renewal unstored, writes still refused",
         [](ServiceRig& rig) { rig.backend->failNext(Op::update, KeychainStatus::authFailed); }, true,
         KeychainStatus::authFailed, [](ServiceRig&) {}, 1},
        {"last renewal unstored, keyring locked since", [](ServiceRig& rig) { rig.backend->lock(); }, true,
         KeychainStatus::interactionNotAllowed, [](ServiceRig& rig) { rig.backend->unlockNow(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        test::LogCapture log;
        rig.service->adopt(makeSession("a", "r", rig.now() - 5));
        rig.store(makeSession("a", "r", rig.now() - 5));
        // In the "unstored" cases the first renewal's write fails, leaving memory on refresh-1 and
        // the store on r.
        if (c.firstUnstored) rig.backend->failNext(Op::update, KeychainStatus::interactionNotAllowed);
        // The first renewal succeeds either way; only the next one is meant to be refused.
        ASSERT_EQ(rig.service->currentAccessToken(), "access-1");
        const auto held = rig.service->currentSession();
        // Kept to prove afterwards that the refused call changed neither memory nor the store.
        const auto stored = rig.stored();

        c.arrange(rig);
        // A refused renewal must surface as a KeychainError carrying the keychain's status; any
        // token returned counts as a failure.
        try {
            (void)rig.service->invalidateAndRefresh();
            ADD_FAILURE() << "renewed";
        } catch (const KeychainError& e) {
            // The status must be the one arrange set up, so the refusal reports what the keychain
            // answered.
            EXPECT_EQ(e.status(), c.refusedWith);
        }
        // Still one renewal: the refused call sent nothing to the service.
        EXPECT_EQ(rig.client->refreshCount(), c.renewals);
        EXPECT_EQ(rig.service->currentSession(), held);
        EXPECT_TRUE(rig.service->isSignedIn());
        // release runs before the store is read back so the read itself is not refused by the
        // locked keyring.
        c.release(rig);
        EXPECT_EQ(rig.stored(), stored);
        EXPECT_TRUE(log.containsSubstring("[auth] the session is not renewed while the keyring cannot store it"));

        // With writes accepted again the call succeeds: the held session is renewed, giving the
        // second rotation access-2/refresh-2, and the result is stored.
        EXPECT_EQ(rig.service->invalidateAndRefresh(), "access-2");
        EXPECT_EQ(rig.stored()->refreshToken, "refresh-2");
        // The last token sent is refresh-1, the held one, not the store's r that the first case
        // stored and the others left spent.
        EXPECT_EQ(rig.client->refreshTokensSeen().back(), "refresh-1");
    }
}

TEST(AccessTokenTest, ConcurrentCallersShareOneRefresh) {
    // The meaning of these rig arguments comes from the rig; the test needs only that it allows
    // the concurrent callers below.
    ServiceRig rig(10, true);
    rig.service->adopt(makeSession("a", "r", rig.now() - 5));
    rig.store(makeSession("a", "r", rig.now() - 5));
    // The 100 ms sleep keeps the first refresh in flight long enough for every other caller to
    // arrive and wait on it.
    rig.client->onRefresh = [&rig](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return rig.client->rotated();
    };
    constexpr int kCallers = 10;
    // All ten threads start their calls together, so they overlap the single refresh.
    std::barrier start(kCallers);
    std::vector<std::string> tokens(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            tokens[i] = outcome([&] { return rig.service->currentAccessToken(); });
        });
    for (auto& t : threads)
        t.join();
    // Ten callers but one request: the later ones were given the first one's result.
    EXPECT_EQ(rig.client->refreshCount(), 1);
    for (const auto& t : tokens)
        EXPECT_EQ(t, "token access-1");
}

TEST(AccessTokenTest, SignOutCancelsARunningRefresh) {
    ServiceRig rig(10, true);
    rig.store(makeSession("a", "r", rig.now() - 5));
    rig.service->adopt(makeSession("a", "r", rig.now() - 5));
    std::atomic<bool> started{false};
    // The handler waits until the task running the refresh is cancelled, then fails the way a
    // cancelled transfer would.
    rig.client->onRefresh = [&started](const std::string&) -> AuthSession {
        started = true;
        // Stands for a transfer that ends when its task is cancelled.
        while (!TaskCancellation::isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw AuthError::transportFailed("HttpTransportError");
    };
    std::string got;
    std::thread caller([&] { got = outcome([&] { return rig.service->currentAccessToken(); }); });
    // Waits until the refresh is in flight, so the sign-out below cancels a running request, not
    // one that has yet to start.
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rig.service->signOut();
    caller.join();
    // The caller gets the transport failure from the cancelled request.
    EXPECT_EQ(got, "error transport_failed");
    EXPECT_FALSE(rig.service->isSignedIn());
    // The sign-out still removes the stored item even though a refresh was running.
    EXPECT_FALSE(rig.stored());
}

// The look at the keychain before each request only reads: an item an older
// build wrote keeps the access it has, and nothing else is written or removed.
TEST(AccessTokenTest, TheLookBeforeARequestChangesNothingInTheKeychain) {
    ServiceRig rig;
    const AuthSession held = makeSession("a", "r", rig.now() + 3600);
    rig.store(held);
    rig.service->restoreFromKeychain();
    // Rewrites the item with a different accessibility than the service uses, to see whether the
    // lookup would rewrite it.
    rig.backend->put(rig.item(), held.encode(), KeychainAccessibility::afterFirstUnlock);
    // Only calls made after this point are checked.
    const std::size_t before = rig.backend->calls().size();

    EXPECT_EQ(outcome([&] { return rig.service->currentAccessToken(); }), "token a");

    const auto calls = rig.backend->calls();
    // The lookup must have read the keychain at least once.
    ASSERT_GT(calls.size(), before);
    for (std::size_t i = before; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].first, test::FakeKeychain::Operation::copyMatching);
    EXPECT_EQ(rig.backend->item(rig.item())->accessibility, KeychainAccessibility::afterFirstUnlock);
}

// A pass is made as the account it began with: a session of another account
// stored meanwhile (the other program's sign-out and sign-in) gives the
// pass's requests no token, on its own thread and on any it hands work to;
// a renewal, or a new session of the same user, goes on. Outside a pass the
// stored session is taken up as before.
TEST(AccessTokenTest, APassIsMadeAsTheAccountItBeganWith) {
    // Copies a session under another user id and email, so its tokens look like the same sessions
    // but belong to another account.
    const auto ofUser = [](AuthSession session, const std::string& userId, const std::string& email) {
        session.userId = userId;
        session.email = email;
        return session;
    };
    struct Case {
        const char* name;
        bool inPass;
        bool storedByAnotherUser;
        bool forceRenewal; // asked as after a 401: invalidateAndRefresh
        std::string expected;
    };
    const Case cases[] = {
        {"another account signed in meanwhile", true, true, false, "error not_signed_in"},
        {"another account, asked as after a refused token", true, true, true, "error not_signed_in"},
        {"a new session of the same user", true, false, false, "token b"},
        {"another account, outside any pass", false, true, false, "token b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        const AuthSession began = makeSession("a", "r", rig.now() + 3600);
        rig.store(began);
        rig.service->restoreFromKeychain();
        // passBinder returns a callable; each call binds the calling thread to the account held
        // now, for as long as its returned handle lives.
        const auto pass = rig.service->passBinder();

        // "b" with an hour left is stored after the pass began; whether it is of the same user
        // decides the outcome.
        AuthSession later = makeSession("b", "r-b", rig.now() + 3600);
        if (c.storedByAnotherUser) later = ofUser(later, "5D1C9A77-0B3E-4E59-8F6A-2C4D7E9B1A03", "grace@example.com");
        rig.store(later);
        // Answers a forced renewal with a session of user "b" tokens, so a renewal that went
        // through would be visible as "token b".
        rig.client->onRefresh = [&](const std::string&) { return makeSession("b", "r-b2", rig.now() + 3600); };

        std::string got;
        std::optional<AuthSession> sessionOfPass;
        std::thread worker([&] {
            // A null handle when outside a pass, so the thread runs unbound.
            const std::shared_ptr<void> bound = c.inPass ? pass() : nullptr;
            got = outcome([&] {
                return c.forceRenewal ? rig.service->invalidateAndRefresh() : rig.service->currentAccessToken();
            });
            // Read inside the same thread, while the binding still holds.
            sessionOfPass = rig.service->sessionForPass();
        });
        worker.join();

        EXPECT_EQ(got, c.expected);
        // A refused pass has no session; a pass that went on has one.
        EXPECT_EQ(sessionOfPass.has_value(), c.expected != "error not_signed_in");
        if (c.expected == "error not_signed_in") {
            // For another account not even a renewal is sent: the refusal comes before any
            // request.
            EXPECT_EQ(rig.client->refreshCount(), 0) << "another account renewed";
        }
    }
}

} // namespace
} // namespace kestrovel

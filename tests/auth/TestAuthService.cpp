// The session service: restore, keychain migration, sign-in, sign-out and
// what it publishes and reports.

#include "auth/AuthService.h"

#include "auth/BrowserSignInFlow.h"
#include "foundation/CrashReporting.h"
#include "platform/TaskCancellation.h"
#include "support/AuthTestSupport.h"
#include "support/TelemetryCapture.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::makeSession;
using test::ServiceRig;

// Queries used only by the migration test: a session item in the location migration moves from,
// and a developer token that migration deletes.
const KeychainBackend::Query kPreSharing{"app.kestrovel.mac", "auth-session", std::nullopt};
const KeychainBackend::Query kDevToken{"app.kestrovel.mac", "dev-jwt", std::nullopt};

// The published state with nothing held, no email and no error.
AuthSnapshot signedOut() {
    return AuthSnapshot{false, std::nullopt, std::nullopt};
}

// Flattens each telemetry event to its message and the value of its last extra, the form sent()
// builds.
std::vector<std::string> details(const test::RecordingTelemetryClient& client) {
    std::vector<std::string> out;
    for (const auto& e : client.events())
        out.push_back(e.message + (e.extras.empty() ? "" : " | " + e.extras.back().second));
    return out;
}

// Details reach the crash reporter redacted, as every log line is.
std::string sent(const std::string& message, const std::string& detail) {
    // The expected form of details(): the same message joined to the redacted detail.
    return message + " | " + Log::redact(detail);
}

// True when any update or add was recorded; used to show that restore writes nothing in the cases
// below.
bool wrote(const test::FakeKeychain& backend) {
    for (const auto& [op, q] : backend.calls())
        if (op == test::FakeKeychain::Operation::update || op == test::FakeKeychain::Operation::add) return true;
    return false;
}

// The very first poll already yields a signed-out state, so a subscriber never waits on restore
// for one; "none" is the generation with nothing held.
TEST(AuthServiceRestoreTest, NewServicePublishesSignedOutBeforeAnyRestore) {
    ServiceRig rig;
    EXPECT_EQ(rig.service->stateStream().poll(), signedOut());
    EXPECT_FALSE(rig.service->isSignedIn());
    EXPECT_EQ(rig.service->generation(), "none");
}

// Each case sets raw stored text and how the fake answers setSession, and expects a sign-in state,
// events and whether the item survives.
TEST(AuthServiceRestoreTest, OutcomesByStoredSessionAndClientAnswer) {
    struct Case {
        const char* name;
        std::optional<std::string> storedText;
        std::function<AuthSession(test::FakeAuthClient&, const std::string&, const std::string&)> setSession;
        bool signedIn;
        std::vector<std::string> events;
        bool itemKept;
    };
    const AuthSession stored = makeSession("stored-access", "stored-refresh", 1767229200);
    // Nothing is held before restore, so the detail names generation "none".
    const std::string detailOffline = "op=restore role=app generation=none";
    const auto restoreEvent = [&detailOffline](const char* code) {
        return sent(std::string("auth: ") + code, detailOffline);
    };
    // Text that cannot be decoded is neither used nor deleted, and is not reported.
    const Case cases[] = {
        {"empty keychain", std::nullopt, nullptr, false, {}, false},
        {"unreadable stored text stays", std::string("{broken"), nullptr, false, {}, true},
        {"same tokens", stored.encode(), nullptr, true, {}, true},
        {"offline keeps the stored session",
         stored.encode(),
         [](auto&, auto&, auto&) -> AuthSession { throw AuthError::transportFailed("HttpTransportError"); },
         true,
         {restoreEvent("transport_failed")},
         true},
        {"an unknown failure counts as transport",
         stored.encode(),
         [](auto&, auto&, auto&) -> AuthSession { throw std::runtime_error("boom"); },
         true,
         {restoreEvent("transport_failed")},
         true},
        {"another auth error is reported by its code",
         stored.encode(),
         [](auto&, auto&, auto&) -> AuthSession { throw AuthError::oauthFailed("service says no"); },
         true,
         {restoreEvent("oauth_failed")},
         true},
    };
    for (const auto& c : cases) {
        ServiceRig rig;
        test::TelemetryCapture telemetry;
        // Raw text is put straight into the keychain so undecodable text can be stored.
        if (c.storedText)
            rig.backend->put(rig.item(), *c.storedText, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
        if (c.setSession)
            rig.client->onSetSession = [&rig, f = c.setSession](const std::string& a, const std::string& r) {
                return f(*rig.client, a, r);
            };
        rig.service->restoreFromKeychain();
        EXPECT_EQ(rig.service->isSignedIn(), c.signedIn) << c.name;
        EXPECT_EQ(details(*telemetry.client), c.events) << c.name;
        EXPECT_EQ(rig.backend->item(rig.item()).has_value(), c.itemKept) << c.name;
        // Restore never writes in any of these cases, even after a network failure.
        EXPECT_FALSE(wrote(*rig.backend)) << c.name;
        const auto snapshot = rig.service->stateStream().poll();
        // Every restore here publishes something, so the poll must yield a state.
        ASSERT_TRUE(snapshot) << c.name;
        EXPECT_EQ(snapshot->isSignedIn, c.signedIn) << c.name;
        if (c.signedIn) {
            // The held session is the stored one unchanged, even when setSession failed.
            EXPECT_EQ(rig.service->currentSession(), stored) << c.name;
        }
    }
}

TEST(AuthServiceRestoreTest, EmptyStoredAccessTokenSignsOutAndDeletesTheItem) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    // An empty access token with a non-empty refresh token.
    rig.store(makeSession("", "refresh", 1767225600));
    rig.service->restoreFromKeychain();
    EXPECT_FALSE(rig.service->isSignedIn());
    // Unlike unreadable text, an empty access token removes the item.
    EXPECT_FALSE(rig.backend->item(rig.item()));
    EXPECT_EQ(details(*telemetry.client),
              std::vector<std::string>{sent("auth: session_restored_empty_access_token",
                                            "userId=8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10 expiresAt=2026-01-01 00:00:00 "
                                            "+0000 (treating as signed out)")});
    // The session is never presented to the service.
    EXPECT_EQ(rig.client->setSessionCount(), 0);
}

TEST(AuthServiceRestoreTest, RotatedSessionIsStoredBeforeItIsHeld) {
    // Run once with the write of the rotated session accepted and once with it refused.
    for (const bool writeFails : {false, true}) {
        ServiceRig rig;
        test::LogCapture log;
        test::TelemetryCapture telemetry;
        rig.store(makeSession("old-access", "old-refresh", rig.now() - 10));
        // setSession answers with a new session, as if the service rotated the tokens during
        // restore.
        rig.client->onSetSession = [&rig](const std::string&, const std::string&) { return rig.client->rotated(); };
        if (writeFails)
            rig.backend->failNext(test::FakeKeychain::Operation::update, KeychainStatus::interactionNotAllowed);
        rig.service->restoreFromKeychain();
        // The service has retired the old refresh token, so the rotated
        // session is held even when it cannot be stored.
        EXPECT_EQ(rig.service->currentSession()->refreshToken, "refresh-1") << writeFails;
        EXPECT_EQ(rig.stored()->refreshToken, writeFails ? "old-refresh" : "refresh-1");
        EXPECT_TRUE(log.contains("[auth] restore adopted a rotated session from setSession"));
        EXPECT_EQ(log.containsSubstring("[auth] refreshed session could not be stored"), writeFails);
        EXPECT_EQ(telemetry.client->messages(),
                  writeFails ? std::vector<std::string>{"auth: refresh_persist_failed"} : std::vector<std::string>{});
        EXPECT_EQ(rig.service->stateStream().poll(), (AuthSnapshot{true, "ada@example.com", std::nullopt}));
        // The rest checks only the case where the store kept the spent session.
        if (!writeFails) continue;
        // The store still holds the session the service has spent. The next
        // refresh goes on from the held one, not from that, and its result is
        // stored at last.
        const std::string token = rig.service->invalidateAndRefresh();
        // One refresh, with the held refresh-1; the restore's setSession is not among the refresh
        // tokens recorded.
        EXPECT_EQ(rig.client->refreshTokensSeen(), std::vector<std::string>{"refresh-1"});
        EXPECT_EQ(rig.service->currentSession()->accessToken, token);
        // This refresh was stored, so memory and store agree again.
        EXPECT_EQ(rig.stored()->refreshToken, rig.service->currentSession()->refreshToken);
        // The older stored session is not taken up: it is the spent predecessor, not a newer
        // session.
        EXPECT_FALSE(log.contains("[auth] reloaded a newer stored session before refreshing"));
    }
}

TEST(AuthServiceRestoreTest, RejectedRestoreRunsTheRecovery) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    rig.store(makeSession("a", "r0", rig.now() + 3600));
    // Every setSession is rejected as already used.
    rig.client->onSetSession = [](const std::string&, const std::string&) -> AuthSession {
        throw AuthError::refreshRejected(AuthError::RefreshRejection::refreshTokenAlreadyUsed);
    };
    rig.service->restoreFromKeychain();
    // Same generation in the store: one more try, which succeeds.
    EXPECT_EQ(rig.client->refreshTokensSeen(), std::vector<std::string>{"r0"});
    EXPECT_EQ(rig.stored()->refreshToken, "refresh-1");
    EXPECT_TRUE(rig.service->isSignedIn());
    // The rejection is reported once even though the recovery succeeded.
    EXPECT_EQ(telemetry.client->messages(), std::vector<std::string>{"auth: refresh_token_already_used"});
}

// A session this program keeps in memory because the keychain would not
// store it: the store holds its spent predecessor, which restore never hands
// to the service. A sign-out or another session in the store still decides.
TEST(AuthServiceRestoreTest, SessionKeptInMemory) {
    using Operation = test::FakeKeychain::Operation;
    struct Case {
        const char* name;
        std::function<void(ServiceRig&)> meanwhile;
        std::optional<std::string> heldAfter;
        std::optional<std::string> storedAfter;
        std::vector<std::string> setSessionWith; // the refresh tokens restore presented
    };
    const Case cases[] = {
        {"writes still refused: kept, not presented",
         [](ServiceRig& rig) { rig.backend->failNext(Operation::update, KeychainStatus::interactionNotAllowed); },
         "refresh-1",
         "r",
         {}},
        {"keychain locked: kept, not presented",
         [](ServiceRig& rig) { rig.backend->failAll(KeychainStatus::interactionNotAllowed); },
         "refresh-1",
         "r",
         {}},
        {"writes taken: written back, then restored", [](ServiceRig&) {}, "refresh-1", "refresh-1", {"refresh-1"}},
        {"signed out elsewhere: signed out",
         [](ServiceRig& rig) { rig.keychain->deleteItem(); },
         std::nullopt,
         std::nullopt,
         {}},
        {"another session stored: adopted",
         [](ServiceRig& rig) { rig.store(makeSession("b", "b-r", rig.now() + 3600)); },
         "b-r",
         "b-r",
         {"b-r"}},
    };
    for (const auto& c : cases) {
        ServiceRig rig;
        // Memory and store start on the same expired session.
        rig.service->adopt(makeSession("a", "r", rig.now() - 5));
        rig.store(makeSession("a", "r", rig.now() - 5));
        // The renewal below succeeds but its write fails, so memory holds refresh-1 and the store
        // holds the spent r.
        rig.backend->failNext(Operation::update, KeychainStatus::interactionNotAllowed);
        ASSERT_EQ(rig.service->currentAccessToken(), "access-1") << c.name;
        std::vector<std::string> presented;
        // Records each refresh token restore hands to the service and answers with a session of
        // the same tokens.
        rig.client->onSetSession = [&rig, &presented](const std::string& access, const std::string& refresh) {
            presented.push_back(refresh);
            return makeSession(access, refresh, rig.now() + 3600);
        };

        // Changes the store or its availability before restore reads it.
        c.meanwhile(rig);
        rig.service->restoreFromKeychain();
        // Clears every configured failure so the store can be read back for the checks.
        rig.backend->failAll(std::nullopt);
        EXPECT_EQ(presented, c.setSessionWith) << c.name;
        // Only the first renewal with r ever reached the refresh endpoint; restore adds none.
        EXPECT_EQ(rig.client->refreshTokensSeen(), std::vector<std::string>{"r"}) << c.name;
        const auto held = rig.service->currentSession();
        EXPECT_EQ(held ? std::optional(held->refreshToken) : std::nullopt, c.heldAfter) << c.name;
        const auto stored = rig.stored();
        EXPECT_EQ(stored ? std::optional(stored->refreshToken) : std::nullopt, c.storedAfter) << c.name;
        EXPECT_EQ(rig.service->stateStream().latest().isSignedIn, c.heldAfter.has_value()) << c.name;
    }
}

// A lock held elsewhere makes restore give up without reading or publishing anything.
TEST(AuthServiceRestoreTest, WithoutTheLockNothingChanges) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    rig.store(makeSession("a", "r", rig.now() + 3600));
    (void)rig.service->stateStream().poll();
    auto holder = AuthSessionLock::tryLockFile(rig.lockPath);
    ASSERT_TRUE(holder);
    rig.service->restoreFromKeychain();
    (*holder)();
    EXPECT_FALSE(rig.service->isSignedIn());
    // Nothing was published, not even signed out.
    EXPECT_EQ(rig.service->stateStream().poll(), std::nullopt);
    EXPECT_EQ(details(*telemetry.client),
              std::vector<std::string>{sent("auth: coordination_unavailable", "op=restore role=app generation=none")});
    // Restore polled the lock through 400 of the rig sleeper's waits before it gave up.
    EXPECT_EQ(rig.sleeper->waits().size(), 400u);
}

// A keychain that cannot be read says nothing about what it holds: a locked
// keyring is no sign-out. Restore leaves the held session as it was; only a
// readable store decides. With nothing held, a locked keyring is said as
// such, never as signed out, until a read succeeds.
TEST(AuthServiceRestoreTest, AStoreThatCannotBeReadChangesNothing) {
    using Access = AuthService::StoreAccess;
    struct Case {
        const char* name;
        std::int32_t status;
        bool held;
        Access access;
    };
    const Case cases[] = {
        {"locked while signed in", KeychainStatus::interactionNotAllowed, true, Access::locked},
        {"locked at start-up", KeychainStatus::interactionNotAllowed, false, Access::locked},
        {"no secret service while signed in", KeychainStatus::notAvailable, true, Access::unreadable},
        {"access refused while signed in", KeychainStatus::authFailed, true, Access::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        test::TelemetryCapture telemetry;
        rig.store(makeSession("a", "r", rig.now() + 3600));
        // Only the "held" cases restore a session before the keychain turns unreadable.
        if (c.held) rig.service->restoreFromKeychain();
        (void)rig.service->stateStream().poll();
        // Restore must not present the session to the service while the store is unreadable.
        const int setSessions = rig.client->setSessionCount();

        // Every keychain call now fails with the case's status.
        rig.backend->failAll(c.status);
        test::LogCapture logs;
        // The session lock is taken through the service's own lock, because restoreHoldingLock
        // expects the caller to hold it.
        auto release = rig.service->lock().acquire();
        ASSERT_TRUE(release);
        // A locked keyring and any other read failure are told apart.
        EXPECT_EQ(rig.service->restoreHoldingLock(), c.access);
        (*release)();
        // Also the ordinary restore, which takes the lock itself, under the same failure.
        rig.service->restoreFromKeychain();
        rig.backend->failAll(std::nullopt);

        // A held session stays held and nothing is held where nothing was.
        EXPECT_EQ(rig.service->isSignedIn(), c.held);
        const bool saysLocked = c.access == Access::locked && !c.held;
        EXPECT_EQ(rig.service->stateStream().poll(),
                  saysLocked ? std::optional(AuthSnapshot{false, std::nullopt, std::nullopt, true}) : std::nullopt);
        EXPECT_EQ(rig.service->awaitsKeyring(), saysLocked);
        EXPECT_EQ(rig.client->setSessionCount(), setSessions);
        // The stored item is still there: no failure was read as a sign-out.
        EXPECT_TRUE(rig.stored());
        EXPECT_TRUE(telemetry.client->events().empty());
        if (c.access == Access::locked)
            EXPECT_TRUE(logs.contains("[auth] restore left the session as it was: the keyring is locked"));
        if (saysLocked) {
            // Once reads succeed, restore signs in and stops awaiting the keyring.
            rig.service->restoreFromKeychain();
            EXPECT_EQ(rig.service->stateStream().poll(), (AuthSnapshot{true, "ada@example.com", std::nullopt, false}));
            EXPECT_FALSE(rig.service->awaitsKeyring());
        }
    }
}

// The tray application asks the desktop to unlock a locked keyring before it
// takes the session lock, which the other program may be waiting for while
// the prompt waits for a person; the helper never asks.
TEST(AuthServiceUnlockTest, PromptsComeFirstAndOnlyWhereAllowed) {
    using Prompts = AuthService::UnlockPrompts;
    struct Operation {
        const char* name;
        std::function<void(ServiceRig&)> run;
        std::function<bool(ServiceRig&)> succeeded;
    };
    const Operation operations[] = {
        {"restore", [](ServiceRig& rig) { rig.service->restoreFromKeychain(); },
         [](ServiceRig& rig) { return rig.service->isSignedIn(); }},
        {"sign-in",
         [](ServiceRig& rig) {
             // Unlocks to empty the store, then locks again, so sign-in finds no session and must
             // store its new one into a locked keyring.
             rig.backend->unlockNow();
             rig.keychain->deleteItem();
             rig.backend->lock();
             try {
                 // A refused store makes sign-in throw; the check after it looks only at the
                 // result.
                 rig.service->signInWithGoogle("kestrovel-mac://auth-callback");
             } catch (const AuthError&) {
             }
         },
         [](ServiceRig& rig) { return rig.service->isSignedIn(); }},
        {"refresh in a person's action",
         [](ServiceRig& rig) {
             rig.service->adopt(makeSession("a", "r", rig.now() - 5));
             // Marks the rest of this block as something the person asked for, which is what
             // allows the prompt here.
             const AuthService::UserAction action;
             try {
                 (void)rig.service->currentAccessToken();
             } catch (const KeychainError&) {
             }
         },
         [](ServiceRig& rig) {
             const auto stored = rig.stored();
             return stored && stored->refreshToken == "refresh-1";
         }},
        {"sign-out",
         [](ServiceRig& rig) {
             try {
                 rig.service->signOut();
             } catch (const AuthError&) {
             }
         },
         [](ServiceRig& rig) { return !rig.stored(); }},
    };
    struct Answer {
        const char* name;
        Prompts prompts;
        bool accept;
        int shown;
    };
    const Answer answers[] = {
        {"the app, unlocked", Prompts::ask, true, 1},
        {"the app, declined", Prompts::ask, false, 1},
        {"the helper", Prompts::never, true, 0},
    };
    for (const auto& op : operations)
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(op.name) + ", " + a.name);
            // A rig whose service either asks the desktop to unlock or never asks.
            ServiceRig rig(10, false, a.prompts);
            rig.store(makeSession("a", "r", rig.now() + 3600));
            rig.backend->lock();
            // Sets the answer the fake's prompt gives: unlocked or declined.
            rig.backend->answerPrompts(a.accept);
            std::vector<bool> lockFreeDuringPrompt;
            // Runs while a prompt is shown and probes the session lock, releasing it at once if
            // taken.
            rig.backend->whilePrompting([&rig, &lockFreeDuringPrompt] {
                auto probe = AuthSessionLock::tryLockFile(rig.lockPath);
                lockFreeDuringPrompt.push_back(probe.has_value());
                if (probe) (*probe)();
            });

            op.run(rig);
            EXPECT_EQ(rig.backend->prompts(), a.shown);
            // Every prompt was shown with the session lock free, so another program waiting for
            // the lock is not held up by a person.
            EXPECT_EQ(lockFreeDuringPrompt, std::vector<bool>(a.shown, true));
            // The keyring is unlocked only when a prompt was shown and accepted.
            EXPECT_EQ(rig.backend->locked(), !(a.shown && a.accept));
            rig.backend->unlockNow();
            // Unlocking before this check lets it read the store; success must still depend only
            // on the prompt.
            EXPECT_EQ(op.succeeded(rig), a.shown && a.accept);
            if (a.prompts == Prompts::never)
                for (const auto& [call, q] : rig.backend->calls())
                    EXPECT_NE(call, test::FakeKeychain::Operation::unlock);
        }
}

// One thing the person asked for shows the prompt at most once, whatever the
// answer; a renewal nobody asked for (a status report, the wake catch-up)
// never prompts, nor does a read the desktop's news of an unlock brought.
TEST(AuthServiceUnlockTest, APromptAnswersTheWholeActionAndNothingElsePrompts) {
    // Attempts a renewal and ignores the keychain refusal expected while the keyring is locked.
    const auto renew = [](ServiceRig& rig) {
        try {
            (void)rig.service->currentAccessToken();
        } catch (const KeychainError&) {
        }
    };
    struct Case {
        const char* name;
        std::function<void(ServiceRig&)> run;
        int prompts;
    };
    const Case cases[] = {
        {"restore and renewal of one action",
         [&](ServiceRig& rig) {
             // One action covering a restore, a renewal and an explicit request to unlock: only
             // one prompt among them.
             const AuthService::UserAction action;
             rig.service->restoreFromKeychain();
             renew(rig);
             // Even an explicit request inside the same action does not prompt again.
             rig.service->askToUnlockKeychain();
         },
         1},
        {"two actions", [](ServiceRig& rig) { rig.service->restoreFromKeychain(), rig.service->restoreFromKeychain(); },
         2},
        {"a renewal outside any action", renew, 0},
        {"a read nobody asked for",
         [](ServiceRig& rig) {
             // An action marked to never prompt, standing for a read the desktop's unlock news
             // brought.
             const AuthService::UserAction quiet(AuthService::UserAction::Prompt::never);
             rig.service->restoreFromKeychain();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig(10, false, AuthService::UnlockPrompts::ask);
        rig.store(makeSession("a", "r", rig.now() + 3600));
        // An expired held session, so each renewal would need to write to the locked keyring.
        rig.service->adopt(makeSession("a", "r", rig.now() - 5));
        rig.backend->lock();
        c.run(rig);
        EXPECT_EQ(rig.backend->prompts(), c.prompts);
        // No case renews, since nothing could be stored while the keyring stays locked.
        EXPECT_EQ(rig.client->refreshCount(), 0);
        EXPECT_TRUE(rig.service->isSignedIn());
    }
}

// Quitting while the prompt is up ends the wait; the log says so, not that
// the person declined. Quitting before any prompt was shown (the Secret
// Service did not answer the first look) names no prompt.
TEST(AuthServiceUnlockTest, AStoppedWaitIsNoDecline) {
    struct Case {
        const char* name;
        bool promptShown;
        const char* line;
    };
    for (const Case c :
         {Case{"the prompt is up", true,
               "[auth] stopped waiting for the answer to the unlock prompt; the keyring stays locked"},
          Case{"the service never answered", false,
               "[auth] stopped asking to unlock the keyring before any prompt was shown: the program is ending"}}) {
        SCOPED_TRACE(c.name);
        ServiceRig rig(10, false, AuthService::UnlockPrompts::ask);
        rig.backend->lock();
        std::stop_source quit;
        // The stop comes from inside the prompt, so it ends the wait for an answer.
        if (c.promptShown)
            rig.backend->whilePrompting([&quit] { quit.request_stop(); });
        else {
            // Here the stop comes first and the keychain never answers, so no prompt is ever
            // shown.
            quit.request_stop();
            rig.backend->failAll(KeychainStatus::notAvailable);
        }
        test::LogCapture logs;
        {
            // Binds the stop token as the task's cancellation for this block.
            const TaskCancellation::Scope scope(quit.get_token());
            const AuthService::UserAction action;
            rig.service->askToUnlockKeychain();
        }
        // Prints every captured log line when the expected one is missing.
        EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.texts());
        EXPECT_FALSE(logs.containsSubstring("declined"));
        // Only the shown-prompt line mentions the prompt in that form.
        EXPECT_EQ(logs.containsSubstring("prompt;"), c.promptShown);
    }
}

// A wait for the session lock that ends because the program is ending is no
// coordination failure: nothing is reported, and the wait ends at once.
TEST(AuthServiceStopTest, ALockWaitTheStopEndsReportsNothing) {
    struct Case {
        const char* name;
        std::function<void(ServiceRig&)> run;
    };
    const Case cases[] = {
        {"restore", [](ServiceRig& rig) { rig.service->restoreFromKeychain(); }},
        {"refresh",
         [](ServiceRig& rig) {
             rig.service->adopt(makeSession("a", "r", rig.now() - 5));
             // Stopped while waiting for the lock, the refresh still throws, but reports nothing.
             EXPECT_THROW(rig.service->currentAccessToken(), AuthError);
         }},
        {"sign-out",
         [](ServiceRig& rig) {
             rig.service->adopt(makeSession("a", "r", rig.now() + 3600));
             rig.service->signOut();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        test::TelemetryCapture telemetry;
        rig.store(makeSession("a", "r", rig.now() + 3600));
        auto holder = AuthSessionLock::tryLockFile(rig.lockPath);
        ASSERT_TRUE(holder);
        std::stop_source stop;
        // The stop is already requested before the operation starts waiting for the held lock.
        stop.request_stop();
        {
            const TaskCancellation::Scope scope(stop.get_token());
            c.run(rig);
        }
        (*holder)();
        // gtest evaluates the streamed message only when the check fails, so front() runs only
        // when there is an event to show.
        EXPECT_TRUE(telemetry.client->events().empty()) << telemetry.client->messages().front();
        // At most one sleep: the wait ends at once instead of polling until the lock's bound.
        EXPECT_LE(rig.sleeper->waits().size(), 1u);
    }
}

TEST(AuthServiceMigrationTest, PreSharingItemMovesOnceAndTheDeveloperTokenGoes) {
    const std::string text = makeSession("a", "r", 1767229200).encode();
    {
        ServiceRig rig;
        test::LogCapture log;
        rig.backend->put(kPreSharing, text, KeychainAccessibility::afterFirstUnlock);
        rig.backend->put(kDevToken, "dev", KeychainAccessibility::afterFirstUnlock);
        // The old item moves to the current one, and the developer token is deleted.
        rig.service->migrateKeychainAccessGroup();
        EXPECT_EQ(rig.backend->item(rig.item())->data, text);
        EXPECT_FALSE(rig.backend->item(kPreSharing));
        EXPECT_FALSE(rig.backend->item(kDevToken));
        EXPECT_TRUE(log.contains("[auth] migrated keychain entry to shared access group"));
    }
    {
        ServiceRig rig;
        rig.backend->put(rig.item(), "current", std::nullopt);
        rig.backend->put(kPreSharing, text, std::nullopt);
        rig.service->migrateKeychainAccessGroup();
        // When the current item already exists it is kept, and the old item is left where it is.
        EXPECT_EQ(rig.backend->item(rig.item())->data, "current");
        EXPECT_TRUE(rig.backend->item(kPreSharing));
    }
    {
        ServiceRig rig;
        test::TelemetryCapture telemetry;
        rig.backend->put(kPreSharing, text, std::nullopt);
        // Both ways of writing the current item fail, so the move cannot be made.
        rig.backend->failNext(test::FakeKeychain::Operation::update, KeychainStatus::authFailed);
        rig.backend->failNext(test::FakeKeychain::Operation::add, KeychainStatus::authFailed);
        rig.service->migrateKeychainAccessGroup();
        // The old item is not deleted when it could not be moved.
        EXPECT_TRUE(rig.backend->item(kPreSharing));
        EXPECT_EQ(telemetry.client->messages(), std::vector<std::string>{"auth: keychain_migration_failed"});
    }
}

TEST(AuthServiceSignInTest, SuccessStoresUnderTheLockAndPublishes) {
    ServiceRig rig;
    (void)rig.service->stateStream().poll();
    const AuthSession session = rig.service->signInWithGoogle("kestrovel-mac://auth-callback");
    EXPECT_EQ(rig.stored(), session);
    EXPECT_EQ(rig.service->currentEmail(), "ada@example.com");
    EXPECT_EQ(rig.service->stateStream().poll(), (AuthSnapshot{true, "ada@example.com", std::nullopt}));

    // With the lock held elsewhere the write waits as long as a holder may
    // keep it, and never goes past it: the sign-in is not saved, the new
    // session is ended at the service, and what was stored stays.
    auto holder = AuthSessionLock::tryLockFile(rig.lockPath);
    ASSERT_TRUE(holder);
    // The second sign-in returns a different session, so a stored result would be seen in the
    // store.
    rig.client->onSignIn = [&](const std::string&) { return makeSession("access-2", "refresh-2", rig.now() + 3600); };
    EXPECT_THROW(rig.service->signInWithGoogle("kestrovel-mac://auth-callback"), AuthError);
    (*holder)();
    // The first session is still stored: the second was never written.
    EXPECT_EQ(rig.stored(), session);
    EXPECT_EQ(rig.service->stateStream().latest().errorMessage,
              std::optional<std::string>(AuthService::signInNotSavedMessage));
    // The session that could not be saved was ended at the service.
    EXPECT_EQ(rig.client->signOutCount(), 1);
    // The fake sleeper's waits times the poll interval gives the time spent waiting; it must match
    // the bound a holder may keep the lock, within 0.05 s.
    const double waited =
        static_cast<double>(rig.sleeper->waits().size()) * AuthSessionLock::defaultPollIntervalSeconds;
    EXPECT_NEAR(waited, AuthSessionLock::holderBoundSeconds, 0.05);
}

TEST(AuthServiceSignInTest, FailuresArePublishedAsTheirUserText) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool cancelTask;
        AuthError thrown;
        std::optional<std::string> published;
    };
    // A foreign exception becomes oauthFailed with its text; every cancellation becomes
    // oauthCancelled and publishes nothing.
    const Case cases[] = {
        {"user closed the browser", [] { throw AuthError::oauthCancelled(); }, false, AuthError::oauthCancelled(),
         "Sign-in cancelled. Try again."},
        {"time-out", [] { throw AuthError::oauthTimedOut(); }, false, AuthError::oauthTimedOut(),
         "We didn\u2019t hear back from your browser. Try again."},
        {"transport", [] { throw AuthError::transportFailed("x"); }, false, AuthError::transportFailed("x"),
         "Couldn\u2019t reach the sign-in service. Check your connection and try again."},
        {"foreign error", [] { throw std::runtime_error("socket closed"); }, false,
         AuthError::oauthFailed("socket closed"), "socket closed"},
        {"task cancelled before the start", [] { throw TaskCancelledError(); }, false, AuthError::oauthCancelled(),
         std::nullopt},
        {"task cancelled during the flow", [] { throw AuthError::oauthFailed("x"); }, true, AuthError::oauthCancelled(),
         std::nullopt},
        {"task cancelled after the session came", [] {}, true, AuthError::oauthCancelled(), std::nullopt},
    };
    for (const auto& c : cases) {
        ServiceRig rig;
        // A held session, to show that a failed sign-in leaves it in place.
        rig.service->adopt(makeSession("held", "held-r", rig.now() + 3600));
        (void)rig.service->stateStream().poll();
        rig.client->onSignIn = [&c, &rig](const std::string&) {
            c.fail();
            return rig.client->rotated();
        };
        std::stop_source stop;
        // Cancellation is requested before the flow starts, so the service sees it whenever it
        // checks.
        if (c.cancelTask) stop.request_stop();
        // The scope stays bound until the end of this iteration.
        TaskCancellation::Scope scope(stop.get_token());
        try {
            rig.service->signInWithGoogle("kestrovel-mac://auth-callback");
            ADD_FAILURE() << c.name;
        } catch (const AuthError& e) {
            EXPECT_EQ(e, c.thrown) << c.name;
        }
        const auto snapshot = rig.service->stateStream().poll();
        if (c.published) {
            // A failed sign-in while signed in still shows signed in.
            EXPECT_EQ(snapshot, (AuthSnapshot{true, "ada@example.com", c.published})) << c.name;
        } else {
            EXPECT_EQ(snapshot, std::nullopt) << c.name;
        }
        // No case stores anything, even the one where the flow returned a session.
        EXPECT_FALSE(rig.stored()) << c.name;
        // The held session is the one adopted before the sign-in.
        EXPECT_EQ(rig.service->currentSession()->accessToken, "held") << c.name;
    }
}

// A session the keychain will not take is not kept; a keyring that stays
// locked says so, in words that tell the user what to do.
TEST(AuthServiceSignInTest, SessionThatCannotBeStoredIsNotKept) {
    struct Case {
        std::int32_t status;
        std::string published;
    };
    // A locked keyring gets the service's own text; any other failure publishes the keychain
    // error's description.
    const Case cases[] = {
        {KeychainStatus::interactionNotAllowed, AuthService::keyringLockedSignInMessage},
        {KeychainStatus::notAvailable, KeychainError::unhandled(KeychainStatus::notAvailable).description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ServiceRig rig;
        (void)rig.service->stateStream().poll();
        // Every keychain call fails, so the new session cannot be written.
        rig.backend->failAll(c.status);
        try {
            rig.service->signInWithGoogle("kestrovel-mac://auth-callback");
            ADD_FAILURE();
        } catch (const AuthError& e) {
            // The text thrown is the same one published.
            EXPECT_EQ(e, AuthError::oauthFailed(c.published));
        }
        EXPECT_FALSE(rig.service->isSignedIn());
        EXPECT_EQ(rig.service->stateStream().poll(), (AuthSnapshot{false, std::nullopt, c.published}));
    }
}

TEST(AuthServiceSignOutTest, LocalSignOutHappensEvenWhenTheServiceFails) {
    ServiceRig rig;
    test::TelemetryCapture telemetry;
    rig.store(makeSession("a", "r", rig.now() + 3600));
    rig.service->restoreFromKeychain();
    rig.client->onSignOut = [](const AuthSession&) { throw AuthError::oauthFailed("offline"); };
    // The lock is held elsewhere, so the sign-out cannot coordinate with the other program.
    auto holder = AuthSessionLock::tryLockFile(rig.lockPath);
    // The call throws, yet the local sign-out below still happens.
    EXPECT_THROW(rig.service->signOut(), AuthError);
    (*holder)();
    EXPECT_FALSE(rig.service->isSignedIn());
    EXPECT_FALSE(rig.backend->item(rig.item()));
    EXPECT_EQ(rig.service->stateStream().latest(), signedOut());
    // The service was still asked to end the session, once.
    EXPECT_EQ(rig.client->signOutCount(), 1);
    // The generation is the held session's expiry, rig.now() + 3600, in whole seconds.
    EXPECT_EQ(details(*telemetry.client), std::vector<std::string>{sent("auth: coordination_unavailable",
                                                                        "op=sign_out role=app generation=1767229200")});
}

// Keeps every user id the crash reporter is given, in order, and drops messages.
class RecordingCrashClient final : public CrashReportingClient {
public:
    void captureMessage(const std::string&) override {}
    void setUser(const std::optional<std::string>& userId) override { users.push_back(userId); }
    std::vector<std::optional<std::string>> users;
};

TEST(AuthServiceTest, CrashReporterKnowsOnlyTheUserId) {
    auto crash = std::make_shared<RecordingCrashClient>();
    // Starts crash reporting with the recording client for the rig's lifetime only.
    CrashReporting::start(crash);
    {
        ServiceRig rig;
        // Adopting the session sets the user id; the sign-out clears it.
        rig.service->adopt(makeSession("a", "r", rig.now() + 3600));
        rig.service->signOut();
    }
    CrashReporting::stop();
    // Exactly two calls: the user id, then no user; no email or token is ever passed.
    const std::vector<std::optional<std::string>> expected{std::string("8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10"),
                                                           std::nullopt};
    EXPECT_EQ(crash->users, expected);
}

} // namespace
} // namespace kestrovel

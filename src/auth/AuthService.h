#pragma once

// The one owner of the signed-in session in each program: restores it from
// the keychain, signs in through the browser, signs out, hands out access
// tokens (refreshing at most once at a time) and publishes every change.
// Both programs run it over the same keychain item and lock file, so either
// may rotate the session and the other adopts it from the keychain.

#include "auth/AuthError.h"
#include "auth/AuthSession.h"
#include "auth/AuthSessionLock.h"
#include "auth/AuthSnapshot.h"
#include "auth/SessionState.h"
#include "auth/SupabaseAuthClienting.h"
#include "foundation/PendingSecretRemoval.h"
#include "platform/Clock.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrovel {

class KeychainStore;
class UserDefaults;

class AuthService {
public:
    static constexpr const char* keychainAccount = "auth-session";
    static constexpr const char* legacyDevTokenAccount = "dev-jwt";
    // Published when a sign-in cannot be stored because the keyring stayed locked.
    static constexpr const char* keyringLockedSignInMessage =
        "Couldn\u2019t save your sign-in: the keyring is locked. Unlock it and sign in again.";

    // Published when the session is found dead at the auth service, by this
    // program or by the other one.
    static constexpr const char* sessionExpiredMessage = "Session expired. Please sign in again.";
    // Published when a sign-in cannot be stored because the mark of a session
    // signed out before could not be cleared.
    static constexpr const char* signInNotSavedMessage = "Couldn\u2019t save your sign-in. Try again.";
    // Whether this program may ask the desktop to unlock the keychain. The
    // tray application can, as any desktop program does; the helper runs
    // unseen, so a prompt of its would wait for nobody.
    enum class UnlockPrompts { never, ask };

    // What a restore could read of the keychain.
    using StoreAccess = SessionState::StoreAccess;

    // One thing the person asked for (a start, a check, an unlock, a
    // sign-in), on the calling thread. Within it the desktop's unlock prompt
    // shows at most once: the answer, whatever it was, holds for the rest of
    // the action. Outside any action nothing prompts. Actions nest: an inner
    // one is part of the outer one.
    class UserAction {
    public:
        enum class Prompt { once, never };
        explicit UserAction(Prompt prompt = Prompt::once);
        ~UserAction();
        UserAction(const UserAction&) = delete;
        UserAction& operator=(const UserAction&) = delete;

    private:
        bool m_asked;
        bool m_outermost;
    };

    // `sharedDefaults`: the settings both programs read, where a session the
    // person ended stays marked until its keychain item is gone (null: no
    // mark; the item must go at once).
    AuthService(std::shared_ptr<SupabaseAuthClienting> authClient, std::shared_ptr<KeychainStore> keychain,
                AuthSessionLock lock, std::shared_ptr<Clock> clock = nullptr,
                UnlockPrompts unlockPrompts = UnlockPrompts::never,
                std::shared_ptr<UserDefaults> sharedDefaults = nullptr);
    ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    AuthStateStream& stateStream() { return m_stateStream; }

    // Takes the lock and restores the stored session; without the lock it
    // reports and changes nothing. An action of its own unless it runs in one.
    void restoreFromKeychain();
    // Throws AuthError; a failure is also published as the snapshot's message.
    AuthSession signInWithGoogle(const std::string& redirectTo);
    // A sign-out under way, from the press of Sign out to its end.
    using SignOut = SessionState::SignOut;
    // What the service already knows of the session a sign-out ends.
    enum class SignOutKind {
        // The service still holds it alive: it is owed a logout.
        endAtService,
        // The account was deleted at the service, and its sessions with it.
        accountDeleted,
    };

    // The press of Sign out: from here the held session is dead for every new
    // use in this program (no token, no restore or renewal brings it back),
    // though what is published changes only when the sign-out ends. Quick,
    // and safe on the UI thread. Null while a sign-out is already under way
    // (a second press): that one ends whatever there is to end. Pressed while
    // a sign-in writes its session, it ends that session once it is stored.
    std::shared_ptr<SignOut> beginSignOut();
    // Ends the session `signOut` began with: at the service (its logout
    // starts at once, waiting neither for the keyring nor for the prompt)
    // and in the keychain. The service is owed that logout until it has ended
    // the session: the mark of the ended item says so, and no program removes
    // the item before then. With nothing held (a keyring that kept the
    // session), the item's session is read and ended once the keyring lets
    // it be read. It removes and forgets only the session it ended: one a
    // sign-in stored meanwhile stays. The service's refusal reaches the
    // caller after the local sign-out; a stop is no refusal.
    void signOut(const std::shared_ptr<SignOut>& signOut, SignOutKind kind = SignOutKind::endAtService);
    // Both of the above at once; nothing when a sign-out is under way already.
    void signOut(SignOutKind kind = SignOutKind::endAtService);
    // How long a logout under way may still take once the program is asked
    // to end; past that it stays owed.
    static constexpr double logoutGraceSeconds = 3;

    bool isSignedIn() const;
    // A held session whose access token serves more than 60 s yet.
    bool hasUsableAccessToken() const;
    // Whether an unlocked keyring changes what this program holds: nobody is
    // signed in because the keyring was locked, or the held session is one
    // rotation ahead of what the keyring could store.
    // An ended session's item still waiting for removal counts too.
    bool awaitsKeyring() const;
    // The locked keyring keeps the session from this program: nobody is
    // signed in because the keyring was locked when last read, or the held
    // session needs renewing, which the locked keyring could not store.
    bool keyringKeepsSession() const;
    // Whether a person's action now might show the unlock prompt: this
    // program may prompt, and the session cannot go on without the keyring
    // (nothing usable held, and either a session held that needs renewing
    // or the keyring found locked).
    bool mayAskToUnlock() const;
    // For a person's action that needs the session (a resend, feedback, the
    // account's deletion), inside its UserAction on the calling worker: when
    // the session cannot go on without the keyring, asks once to unlock it
    // and reads or renews the session. Throws KeyringLockedError when the
    // locked keyring still keeps it. Otherwise it changes nothing: a usable
    // session goes on, and an action without one fails as it would.
    void requireSessionForAction();
    // Calls `onChange` (on a thread of the keychain's own) whenever the
    // desktop says a keyring was locked or unlocked, by anyone. The watch
    // lasts as long as the handle; null where nothing is announced.
    std::shared_ptr<void> watchKeyring(std::function<void()> onChange);
    std::optional<std::string> currentEmail() const;
    std::optional<std::string> currentFullName() const;
    std::optional<AuthSession> currentSession() const;

    // The held token while it has more than 60 s left, else a refreshed one.
    // Throws AuthError (notSignedIn, coordinationUnavailable, refreshFailed,
    // the client's own) or the keychain's error.
    std::string currentAccessToken();
    // Always a token fresh from the service, unless the other program stored
    // a newer usable session meanwhile.
    std::string invalidateAndRefresh();

    // A pass of a scan is made as the account it began with, or not at all:
    // where another account's session is held by the time it asks (a sign-out
    // and a sign-in with another account in the other program, or here), its
    // requests get no token, as after a sign-out. A renewal, or a new session
    // of the same user, goes on. Called as the pass begins, on its thread:
    // takes the account held then, and returns the binder that keeps the
    // calling thread to it for as long as the handle it returns lives (the
    // pass's own thread, and any thread the pass hands work to).
    std::function<std::shared_ptr<void>()> passBinder() const;
    // The held session, unless the calling thread's pass began with another
    // account (or with none).
    std::optional<AuthSession> sessionForPass() const;

    // The pieces the scan wiring composes.
    const AuthSessionLock& lock() const { return m_lock; }
    // Where this program may prompt, and once per action (UserAction): asks
    // the desktop to unlock the session item's keyring when it is locked.
    // Waits for the person's answer, so it runs before any lock is taken,
    // never while holding one (the other program may be waiting), and never
    // on the UI thread. A declined prompt only leaves the keyring locked:
    // what follows fails as it would.
    void askToUnlockKeychain();
    // As askToUnlockKeychain(), only where the session cannot go on without
    // the keyring: a held session whose token still serves needs no prompt,
    // and neither does a session the person ended.
    void askToUnlockKeychainIfNeeded();
    // A store that cannot be read leaves the held session and what was
    // published as they were: only a readable store decides.
    StoreAccess restoreHoldingLock();
    // Before a restore takes the session lock: where the service is still
    // owed the logout of an ended item's session and the item can be read,
    // ends that session there, then removes the item if it still holds it.
    // No lock is held while the service answers. A logout of that session
    // already under way in this program (a sign-out's) is left to it.
    void payOwedLogout();
    void migrateKeychainAccessGroup();
    std::optional<AuthSession> loadStoredSession();
    void persist(const AuthSession& session);
    void adopt(const AuthSession& session);
    void publishSnapshot(const std::string& errorMessage);
    void captureFailure(const std::string& code, const std::string& operation,
                        const std::optional<std::string>& reason = std::nullopt,
                        const std::optional<std::string>& generation = std::nullopt);
    // "coordination_unavailable" for a session lock not had in time. A wait
    // that ended because the task is being stopped (the program is ending,
    // or a sign-out cancelled the refresh) is no coordination failure and is
    // not reported.
    void reportLockUnavailable(const std::string& operation,
                               const std::optional<std::string>& generation = std::nullopt);
    // "none", or the held session's expiry in whole seconds since 1970.
    std::string generation() const;
    static std::string generationOf(const std::optional<AuthSession>& session);

private:
    struct Refresh {
        std::shared_future<std::string> outcome;
        std::stop_source stop;
    };

    // What became of a logout at the service.
    struct Logout {
        enum class Outcome { ended, failed, stopped, notTried };
        Outcome outcome = Outcome::notTried;
        std::exception_ptr failure;
        // Another task of this program sent it, and tells its failure.
        bool joined = false;
        bool ended() const { return outcome == Outcome::ended; }
    };
    class LogoutUnderWay;
    // Starts a logout that this service keeps until it is answered: a task
    // that stops waiting for it leaves it going, and only the end of the
    // program (this service going) cuts it. `key` names what it ends.
    std::shared_ptr<LogoutUnderWay> startLogout(const std::string& key, const AuthSession& session,
                                                std::string stoppedLine, bool evenWhenStopping = false);
    // As above, with m_mutex held; the answered logouts it lets go are put in
    // `answered`, for the caller to drop once it has let the mutex go.
    std::shared_ptr<LogoutUnderWay> startLogoutLocked(const std::string& key, const AuthSession& session,
                                                      std::string stoppedLine, bool evenWhenStopping,
                                                      std::vector<std::shared_ptr<LogoutUnderWay>>& answered);
    // One ended session being paid for here: its logout at the service, from
    // the moment it is sent until the item that held it is settled. While it
    // lasts no other task of this program sends that logout again: a restore
    // leaves the item to it, a sign-in or sign-out waits for its answer.
    class Payment;
    // The payment of `session`'s family under way here, or a new one whose
    // logout is sent at once (unless one is still on its way from a payment
    // whose tasks stopped waiting); `joined` says whether another task sent it.
    // `tellsOwnFailure`: its sender tells the person of a failure.
    std::shared_ptr<Payment> claimPayment(const AuthSession& session, bool& joined, bool tellsOwnFailure = false);
    // The logout of `session`, sent or joined here, as its answer came;
    // `keep` takes the payment, for a caller that settles the item after it.
    Logout pay(const AuthSession& session, bool waitForOneUnderWay, std::shared_ptr<Payment>* keep = nullptr);
    static SessionState::Paid paidBy(const std::string& family, const Logout& logout, bool report);
    // Ends `session`, as read from the ended item under the item guard, at
    // the service (or waits for the payment under way here), then settles
    // the item under the guard: it goes only while it still holds that
    // session. `removeAnyway`: no mark keeps the item from being read, so it
    // goes even when the service could not end its session, and with or
    // without the lock, as a sign-out's removal does.
    Logout payThenSettle(const AuthSession& session, bool waitForOneUnderWay, bool report, bool removeAnyway = false);
    // The debt of the ended item, paid as payOwedLogout() does; nothing when
    // none is owed, or the item cannot be read now.
    std::optional<Logout> payOwedLogout(bool waitForOneUnderWay, bool report);
    // Ends at the service a session this program got and could not keep (a
    // sign-in that could not be stored): nobody else holds its tokens. Sent
    // even while the program ends, which then gives it the usual grace.
    void endUnkeptSession(const AuthSession& session);

    // Holds what a flow decided from the reading at `version`, where nothing
    // changed since; publishes what holds now either way. Whether it applied.
    bool apply(const std::optional<AuthSession>& session, std::uint64_t& version,
               std::optional<std::string> message = std::nullopt);

    // Throws notSignedIn where the calling thread's pass began with another
    // account than `held`'s.
    void requirePassAccount(const std::optional<AuthSession>& held) const;
    std::string tokenOfHeldSession();
    std::string refreshSingleFlight(bool force);
    std::string refreshHoldingLock(bool force);
    std::string recoverFromRejection(const AuthSession& rejected, AuthError::RefreshRejection rejection,
                                     const std::string& operation, std::uint64_t& version);
    std::optional<std::string> clearIfSameGeneration(const AuthSession& dead, const std::string& code,
                                                     const std::string& operation, std::uint64_t& version);
    // A refresh by the service, stored before it is held; the session now
    // held (none when a sign-out went ahead meanwhile).
    std::optional<AuthSession> refreshAndStore(const std::string& refreshToken, const std::string& operation,
                                               std::uint64_t& version);
    // Stores and holds a session the service rotated from `fromRefreshToken`,
    // unless the store no longer holds that session: a sign-out or sign-in
    // that went ahead while the service answered wins, and its state is held
    // instead (none after a sign-out). Returns the session now held.
    std::optional<AuthSession> storeRotated(const AuthSession& fresh, const std::string& fromRefreshToken,
                                            const std::string& operation, std::uint64_t& version);
    // Publishes what is held now, with the message.
    void publish(std::optional<std::string> errorMessage);
    void publishSignedOut();
    // Ends a refresh that the keychain could not store: with the keyring
    // locked, or the last rotation still unstored, a new one would leave the
    // store two generations behind, and the other program, presenting that,
    // would have the whole family revoked. The session is kept.
    [[noreturn]] void refuseUnstorableRefresh(const SessionState::StoreRead& store);
    bool isUsable(const AuthSession& session) const;

    std::shared_ptr<SupabaseAuthClienting> m_authClient;
    AuthSessionLock m_lock;
    std::shared_ptr<Clock> m_clock;
    UnlockPrompts m_unlockPrompts;
    AuthStateStream m_stateStream;
    // The session, the item and its mark: read and written there alone.
    SessionState m_state;

    mutable std::mutex m_mutex; // guards the fields below; never held across a call out
    std::shared_ptr<Refresh> m_inFlightRefresh;
    // The payments under way here, by the family of the session they end.
    std::map<std::string, std::weak_ptr<Payment>> m_payments;
    // The families whose logout the service answered here: ended for good,
    // so never sent again from this program.
    std::set<std::string> m_endedAtService;
    static constexpr const char* endKeyPrefix = "end:";
    // Sign-ins under way here: while one is, it alone pays what the item it
    // replaces is owed, and tells what became of it.
    std::atomic<int> m_signInsUnderWay{0};
    // The logouts sent from here, by what they end, each kept at least until
    // it is answered (or cut as this service goes).
    std::map<std::string, std::shared_ptr<LogoutUnderWay>> m_logouts;

    // While it lives, and nothing is held, the published state says a
    // restore is under way.
    class RestoreUnderWay {
    public:
        explicit RestoreUnderWay(AuthService& service);
        ~RestoreUnderWay();
        RestoreUnderWay(const RestoreUnderWay&) = delete;
        RestoreUnderWay& operator=(const RestoreUnderWay&) = delete;

    private:
        AuthService& m_service;
    };
};

} // namespace kestrovel

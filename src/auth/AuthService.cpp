#include "auth/AuthService.h"

#include "auth/BrowserSignInFlow.h"
#include "foundation/CrashReporting.h"
#include "foundation/KeychainStore.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "platform/TaskCancellation.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <future>
#include <thread>

namespace kestrovel {

namespace {

using StoreRead = SessionState::StoreRead;

// Gives the session lock up when the scope ends, whichever way it ends.
class HeldLock {
public:
    explicit HeldLock(std::optional<AuthSessionLock::Release> release) : m_release(std::move(release)) {}
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return m_release.has_value(); }
    void release() {
        if (m_release) {
            auto r = std::move(*m_release);
            m_release.reset();
            r();
        }
    }

private:
    std::optional<AuthSessionLock::Release> m_release;
};

// "2026-01-01 00:00:00 +0000"
std::string reportDate(double t) {
    const std::time_t secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

std::string describe(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->description();
    return e.what();
}

// Whether the person's action on this thread has asked to unlock already;
// null outside any action.
thread_local bool* t_unlockAsked = nullptr;

// The account a pass began with, as bound on the threads that work for it.
struct PassAccount {
    const AuthService* service = nullptr;
    std::optional<std::string> userId; // none: the pass began with nobody signed in
    std::atomic<bool> told{false};
};

struct PassBinding {
    std::shared_ptr<PassAccount> account;
    const PassBinding* outer = nullptr;
};
thread_local const PassBinding* t_pass = nullptr;

class BoundPass {
public:
    explicit BoundPass(std::shared_ptr<PassAccount> account) : m_binding{std::move(account), t_pass} {
        t_pass = &m_binding;
    }
    ~BoundPass() { t_pass = m_binding.outer; }
    BoundPass(const BoundPass&) = delete;
    BoundPass& operator=(const BoundPass&) = delete;

private:
    PassBinding m_binding;
};

// The innermost pass of `service` bound on this thread; null outside one.
PassAccount* passOf(const AuthService* service) {
    for (const PassBinding* b = t_pass; b; b = b->outer)
        if (b->account->service == service) return b->account.get();
    return nullptr;
}

} // namespace

AuthService::UserAction::UserAction(Prompt prompt)
    : m_asked(prompt == Prompt::never), m_outermost(t_unlockAsked == nullptr) {
    if (m_outermost) t_unlockAsked = &m_asked;
}

AuthService::UserAction::~UserAction() {
    if (m_outermost) t_unlockAsked = nullptr;
}

AuthService::AuthService(std::shared_ptr<SupabaseAuthClienting> authClient, std::shared_ptr<KeychainStore> keychain,
                         AuthSessionLock lock, std::shared_ptr<Clock> clock, UnlockPrompts unlockPrompts,
                         std::shared_ptr<UserDefaults> sharedDefaults)
    : m_authClient(std::move(authClient)), m_lock(std::move(lock)),
      m_clock(clock ? std::move(clock) : SystemClock::shared()), m_unlockPrompts(unlockPrompts),
      m_state(std::move(keychain), m_lock, m_clock, std::move(sharedDefaults)) {
    publishSignedOut();
}

AuthService::~AuthService() {
    std::map<std::string, std::shared_ptr<LogoutUnderWay>> logouts;
    {
        std::lock_guard lock(m_mutex);
        if (m_inFlightRefresh) m_inFlightRefresh->stop.request_stop();
        logouts.swap(m_logouts);
    }
    // The program ends: a logout still on its way is cut here, and says so.
    logouts.clear();
}

// --- state ---

bool AuthService::isUsable(const AuthSession& session) const {
    return session.isUsable(m_clock->now());
}

void AuthService::publish(std::optional<std::string> errorMessage) {
    AuthSnapshot snapshot = m_state.snapshot();
    snapshot.errorMessage = std::move(errorMessage);
    m_stateStream.publish(std::move(snapshot));
}

AuthService::RestoreUnderWay::RestoreUnderWay(AuthService& service) : m_service(service) {
    if (service.m_state.setRestoring(true)) service.publish(std::nullopt);
}

AuthService::RestoreUnderWay::~RestoreUnderWay() {
    m_service.m_state.setRestoring(false);
    // Whatever the restore published last still said it was under way when
    // it held nobody: say what holds now, with the same words.
    const AuthSnapshot last = m_service.m_stateStream.latest();
    if (last.restoring) m_service.publish(last.errorMessage);
}

void AuthService::publishSignedOut() {
    publish(std::nullopt);
}

bool AuthService::apply(const std::optional<AuthSession>& session, std::uint64_t& version,
                        std::optional<std::string> message) {
    const bool applied = m_state.hold(session, version);
    if (!applied) Log::info("[auth] the session changed while the auth service answered; going on with what holds now");
    // A message belongs to what it decided; what holds now speaks for itself.
    publish(applied ? std::move(message) : std::nullopt);
    return applied;
}

bool AuthService::isSignedIn() const {
    return m_state.held().has_value();
}

bool AuthService::hasUsableAccessToken() const {
    const auto held = currentSession();
    return held && isUsable(*held);
}

bool AuthService::awaitsKeyring() const {
    return m_state.awaitsKeyring();
}

bool AuthService::keyringKeepsSession() const {
    return m_state.keyringKeepsSession();
}

bool AuthService::mayAskToUnlock() const {
    if (m_unlockPrompts != UnlockPrompts::ask || hasUsableAccessToken()) return false;
    return !m_state.endedPending() && (m_state.keyringLocked() || isSignedIn());
}

void AuthService::requireSessionForAction() {
    if (hasUsableAccessToken()) return;
    // Nobody signed in, and not for want of the keyring: the action fails
    // as it would.
    if (m_state.endedPending() || (!isSignedIn() && !m_state.keyringLocked())) return;
    askToUnlockKeychain();
    if (!isSignedIn()) {
        restoreFromKeychain();
        if (keyringKeepsSession()) throw KeyringLockedError();
        return;
    }
    try {
        (void)currentAccessToken();
    } catch (const KeychainError& e) {
        if (e.isLocked()) throw KeyringLockedError();
    } catch (const std::exception&) {
        // The action meets the same failure on its own way and says it.
    }
}

std::shared_ptr<void> AuthService::watchKeyring(std::function<void()> onChange) {
    return m_state.watchKeyring(std::move(onChange));
}

std::optional<std::string> AuthService::currentEmail() const {
    const auto held = currentSession();
    if (!held) return std::nullopt;
    return held->email;
}

std::optional<std::string> AuthService::currentFullName() const {
    const auto held = currentSession();
    if (!held) return std::nullopt;
    return held->fullName;
}

std::optional<AuthSession> AuthService::currentSession() const {
    return m_state.held();
}

std::string AuthService::generation() const {
    return generationOf(currentSession());
}

std::string AuthService::generationOf(const std::optional<AuthSession>& session) {
    if (!session) return "none";
    return std::to_string(static_cast<long long>(session->expiresAt));
}

void AuthService::adopt(const AuthSession& session) {
    m_state.holdNow(session);
    publish(std::nullopt);
}

void AuthService::publishSnapshot(const std::string& errorMessage) {
    publish(errorMessage);
}

void AuthService::reportLockUnavailable(const std::string& operation, const std::optional<std::string>& generation) {
    if (TaskCancellation::isCancelled()) return;
    captureFailure("coordination_unavailable", operation, std::nullopt, generation);
}

void AuthService::captureFailure(const std::string& code, const std::string& operation,
                                 const std::optional<std::string>& reason,
                                 const std::optional<std::string>& generation) {
    std::string detail = "op=" + operation + " role=" + Telemetry::processRole() +
                         " generation=" + generation.value_or(this->generation());
    if (reason) detail += " reason=" + *reason;
    Telemetry::captureOperationalFailure(Telemetry::Category::auth, code, detail);
}

// --- keychain ---

std::optional<AuthSession> AuthService::loadStoredSession() {
    return m_state.loadStoredSession();
}

void AuthService::persist(const AuthSession& session) {
    m_state.persist(session);
}

void AuthService::migrateKeychainAccessGroup() {
    m_state.migrateKeychainAccessGroup();
}

void AuthService::askToUnlockKeychainIfNeeded() {
    if (hasUsableAccessToken()) return;
    if (m_state.endedPending()) return;
    askToUnlockKeychain();
}

void AuthService::askToUnlockKeychain() {
    if (m_unlockPrompts != UnlockPrompts::ask || !t_unlockAsked || *t_unlockAsked) return;
    *t_unlockAsked = true;
    const bool wasLocked = m_state.keyringLocked();
    try {
        m_state.unlockKeyring(TaskCancellation::current());
        if (wasLocked) Log::info("[auth] the keyring is unlocked");
    } catch (const KeychainError& e) {
        if (TaskCancellation::isCancelled() && e.status() == KeychainStatus::notAvailable)
            Log::info("[auth] stopped asking to unlock the keyring before any prompt was shown: the program is ending");
        else if (TaskCancellation::isCancelled())
            Log::info("[auth] stopped waiting for the answer to the unlock prompt; the keyring stays locked");
        else if (e.isLocked())
            Log::info("[auth] the keyring stays locked: the unlock prompt was declined");
        else
            Log::warning("[auth] could not ask to unlock the keyring: " + e.logDescription());
    }
}

// A logout sent on a thread of its own from the moment it is made, so that
// its callers may do other work meanwhile and may be stopped while they wait.
// Any number of tasks may wait for its answer; one that stops waiting ends
// only its own wait. It is cut only when it goes, at the end of the program.
class AuthService::LogoutUnderWay {
public:
    // Starts none when the calling task is already stopping, unless
    // `evenWhenStopping`. `stoppedLine` is logged if it is cut short.
    LogoutUnderWay(std::shared_ptr<SupabaseAuthClienting> client, AuthSession session, std::string stoppedLine,
                   bool evenWhenStopping = false) {
        if (!evenWhenStopping && TaskCancellation::isCancelled()) return;
        m_worker = std::thread([shared = m_shared, client = std::move(client), session = std::move(session),
                                stoppedLine = std::move(stoppedLine)] {
            Logout logout;
            {
                const TaskCancellation::Scope scope(shared->cut.get_token());
                try {
                    client->signOut(session);
                    logout.outcome = Logout::Outcome::ended;
                } catch (...) {
                    logout.failure = std::current_exception();
                    logout.outcome = shared->cut.stop_requested() ? Logout::Outcome::stopped : Logout::Outcome::failed;
                }
            }
            // Told once, however many tasks wait for it.
            if (logout.ended())
                Log::info("[auth] the session is ended at the auth service");
            else if (logout.outcome == Logout::Outcome::stopped)
                Log::info(stoppedLine);
            std::lock_guard lock(shared->mutex);
            shared->logout = logout;
            shared->finished.notify_all();
        });
    }
    // One this program already had answered: the session is ended at the
    // service, and nothing is sent again.
    static std::shared_ptr<LogoutUnderWay> alreadyEnded() {
        auto ended = std::shared_ptr<LogoutUnderWay>(new LogoutUnderWay());
        ended->m_shared->logout = Logout{Logout::Outcome::ended, nullptr};
        return ended;
    }
    ~LogoutUnderWay() {
        m_shared->cut.request_stop();
        if (m_worker.joinable()) m_worker.join();
    }
    LogoutUnderWay(const LogoutUnderWay&) = delete;
    LogoutUnderWay& operator=(const LogoutUnderWay&) = delete;

    // Waits for the answer. Once the calling task is stopped (the program is
    // ending, or the one waiting was cancelled) the logout gets
    // logoutGraceSeconds more to answer; then this wait ends as stopped,
    // and the logout goes on for anyone else who waits for it.
    Logout finish() {
        std::unique_lock lock(m_shared->mutex);
        if (m_shared->logout) return *m_shared->logout;
        if (!m_worker.joinable()) return {Logout::Outcome::stopped, nullptr};
        const auto done = [this] { return m_shared->logout.has_value(); };
        if (!m_shared->finished.wait(lock, TaskCancellation::current(), done) &&
            !m_shared->finished.wait_for(lock, std::chrono::duration<double>(logoutGraceSeconds), done))
            return {Logout::Outcome::stopped, nullptr};
        return *m_shared->logout;
    }

    // Still on its way to the service.
    bool running() const {
        if (!m_worker.joinable()) return false;
        std::lock_guard lock(m_shared->mutex);
        return !m_shared->logout.has_value();
    }
    // The service answered that the session is ended.
    bool ended() const {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->logout && m_shared->logout->ended();
    }

private:
    LogoutUnderWay() = default;

    struct Shared {
        std::mutex mutex;
        std::condition_variable_any finished;
        std::optional<Logout> logout;
        std::stop_source cut;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::thread m_worker;
};

std::shared_ptr<AuthService::LogoutUnderWay> AuthService::startLogout(const std::string& key,
                                                                      const AuthSession& session,
                                                                      std::string stoppedLine, bool evenWhenStopping) {
    std::vector<std::shared_ptr<LogoutUnderWay>> answered;
    std::shared_ptr<LogoutUnderWay> logout;
    {
        std::lock_guard lock(m_mutex);
        logout = startLogoutLocked(key, session, std::move(stoppedLine), evenWhenStopping, answered);
    }
    return logout;
}

std::shared_ptr<AuthService::LogoutUnderWay>
AuthService::startLogoutLocked(const std::string& key, const AuthSession& session, std::string stoppedLine,
                               bool evenWhenStopping, std::vector<std::shared_ptr<LogoutUnderWay>>& answered) {
    auto logout = std::make_shared<LogoutUnderWay>(m_authClient, session, std::move(stoppedLine), evenWhenStopping);
    // Answered ones go to the caller, which lets them go once it no longer
    // holds the service's mutex: going joins their thread.
    for (auto it = m_logouts.begin(); it != m_logouts.end();) {
        if (it->second->running()) {
            ++it;
        } else {
            if (it->first.starts_with(endKeyPrefix) && it->second->ended())
                m_endedAtService.insert(it->first.substr(std::string_view(endKeyPrefix).size()));
            answered.push_back(std::move(it->second));
            it = m_logouts.erase(it);
        }
    }
    m_logouts[key] = logout;
    return logout;
}

class AuthService::Payment {
public:
    Payment(AuthService& service, std::string family, std::shared_ptr<LogoutUnderWay> logout)
        : m_service(service), family(std::move(family)), logout(std::move(logout)) {}
    // The logout's answer, remembered by the service once it says the
    // session is ended: no task of this program sends it again.
    Logout finish() {
        Logout answer = logout->finish();
        if (answer.ended()) {
            std::lock_guard lock(m_service.m_mutex);
            m_service.m_endedAtService.insert(family);
        }
        return answer;
    }
    ~Payment() {
        std::lock_guard lock(m_service.m_mutex);
        const auto it = m_service.m_payments.find(family);
        if (it != m_service.m_payments.end() && it->second.expired()) m_service.m_payments.erase(it);
    }
    Payment(const Payment&) = delete;
    Payment& operator=(const Payment&) = delete;

private:
    AuthService& m_service;

public:
    const std::string family;
    const std::shared_ptr<LogoutUnderWay> logout;
    // The one who sent it tells the person its failure (a sign-out's
    // caller does): nobody who joins it tells it again.
    std::atomic<bool> tellsOwnFailure{false};
};

std::shared_ptr<AuthService::Payment> AuthService::claimPayment(const AuthSession& session, bool& joined,
                                                                bool tellsOwnFailure) {
    const std::string family = sessionFamily(session);
    const std::string key = endKeyPrefix + family;
    std::vector<std::shared_ptr<LogoutUnderWay>> answered;
    std::lock_guard lock(m_mutex);
    auto& slot = m_payments[family];
    if (auto underWay = slot.lock()) {
        joined = true;
        return underWay;
    }
    joined = false;
    // Every task that paid it may have stopped waiting while its logout goes
    // on: that one is waited for, not sent again.
    std::shared_ptr<LogoutUnderWay> logout;
    const auto it = m_logouts.find(key);
    if (m_endedAtService.contains(family) || (it != m_logouts.end() && it->second->ended())) {
        // Ended at the service already: the service needs to hear no more of it.
        m_endedAtService.insert(family);
        logout = LogoutUnderWay::alreadyEnded();
    } else if (it != m_logouts.end() && it->second->running())
        logout = it->second;
    else
        logout = startLogoutLocked(key, session,
                                   "[auth] stopped the logout at the auth service: the program is ending; it is "
                                   "sent again once the signed-out session's keychain item can be read",
                                   false, answered);
    auto payment = std::make_shared<Payment>(*this, family, std::move(logout));
    payment->tellsOwnFailure = tellsOwnFailure;
    slot = payment;
    return payment;
}

AuthService::Logout AuthService::pay(const AuthSession& session, bool waitForOneUnderWay,
                                     std::shared_ptr<Payment>* keep) {
    bool joined = false;
    const auto payment = claimPayment(session, joined);
    if (keep) *keep = payment;
    if (joined && !waitForOneUnderWay) return {Logout::Outcome::notTried, nullptr, true};
    Logout logout = payment->finish();
    logout.joined = joined;
    return logout;
}

SessionState::Paid AuthService::paidBy(const std::string& family, const Logout& logout, bool report) {
    return {family, logout.ended(), logout.outcome == Logout::Outcome::failed ? logout.failure : nullptr,
            report && !logout.joined};
}

AuthService::Logout AuthService::payThenSettle(const AuthSession& session, bool waitForOneUnderWay, bool report,
                                               bool removeAnyway) {
    const std::string family = sessionFamily(session);
    // The payment lasts until the item is settled: meanwhile nothing else
    // here sends that logout again.
    std::shared_ptr<Payment> payment;
    const Logout logout = pay(session, waitForOneUnderWay, &payment);
    if (logout.outcome == Logout::Outcome::notTried) return logout;
    // Read again now that the service has answered, under the guard a
    // sign-in writes under: a sign-in may have replaced the item meanwhile.
    const SessionState::ItemGuard guard(m_state, removeAnyway);
    // A sign-in begun meanwhile replaces the item, and tells what became of
    // the session it held.
    SessionState::Paid paid = paidBy(family, logout, report);
    paid.quiet = m_signInsUnderWay.load() > 0;
    if (paid.quiet) paid.report = false;
    const auto mark = m_state.endedMark();
    if (!guard.held() && !(removeAnyway && !mark)) {
        // Nothing is written past whoever holds the lock: the item and its
        // mark stay as they are, and the next chance settles them.
        if (paid.report && paid.failure)
            reportRemoteSignOutFailure(paid.failure, "the logout is still owed: the signed-out session's keychain "
                                                     "item stays until the auth service has ended its session");
        return logout;
    }
    const StoreRead item = m_state.readItem();
    if (mark) {
        m_state.settleEndedItem(*mark, item, paid);
    } else if (removeAnyway && item.session && sessionFamily(*item.session) == family) {
        if (paid.report && paid.failure)
            reportRemoteSignOutFailure(paid.failure, "its keychain item is removed all the same");
        m_state.removeItemIfAllowed();
    }
    return logout;
}

std::optional<AuthService::Logout> AuthService::payOwedLogout(bool waitForOneUnderWay, bool report) {
    // Most reads find no mark at all, and need no lock to say so.
    if (!m_state.endedMark()) return std::nullopt;
    // A sign-in under way here ends the session it replaces itself, once:
    // the item's debt is left to it.
    if (m_signInsUnderWay.load() > 0) return std::nullopt;
    std::optional<AuthSession> owed;
    {
        // What the logout ends is decided from one reading of the mark and
        // the item under the guard every writer honours: a sign-in landing
        // between two unguarded reads would have its own session ended.
        const SessionState::ItemGuard guard(m_state, false);
        if (!guard.held()) return std::nullopt;
        const auto mark = m_state.endedMark();
        if (!mark || !SessionState::logoutOwed(*mark)) return std::nullopt;
        const StoreRead item = m_state.readItem();
        if (!item.readable() || !item.session || !SessionState::isMarkedEnded(*item.session, mark)) return std::nullopt;
        owed = item.session;
        // From here the mark names the session whose logout is sent, so that
        // nothing it ends can be taken for another one stored later.
        if (!mark->identity) m_state.rewriteEndedMark(*mark, {mark->account, sessionFamily(*owed), true});
    }
    // No lock is held while the service answers; what is settled is read again under it.
    return payThenSettle(*owed, waitForOneUnderWay, report);
}

void AuthService::payOwedLogout() {
    (void)payOwedLogout(false, true);
}

void AuthService::endUnkeptSession(const AuthSession& session) {
    const Logout logout =
        startLogout("unkept:" + sessionFamily(session), session,
                    "[auth] stopped ending the sign-in that could not be saved: the program is ending; it expires "
                    "on the auth service's own terms",
                    true)
            ->finish();
    if (logout.outcome == Logout::Outcome::failed)
        reportRemoteSignOutFailure(logout.failure, "the sign-in that could not be saved stays alive at the auth "
                                                   "service until it expires");
}

// --- restore, sign-in, sign-out ---

void AuthService::restoreFromKeychain() {
    const UserAction action;
    if (m_unlockPrompts == UnlockPrompts::ask && t_unlockAsked && !*t_unlockAsked && !hasUsableAccessToken() &&
        !m_state.endedMark()) {
        // Look without asking first: while the prompt waits for the person,
        // the views say that the keyring is locked, never that nobody is
        // signed in, and an unlocked keyring needs no prompt at all.
        if (m_state.readItem().access == StoreAccess::locked) {
            m_state.setKeyringLocked(true);
            publish(std::nullopt);
            askToUnlockKeychain();
        }
    }
    payOwedLogout();
    HeldLock held(m_lock.acquire());
    if (!held.held()) {
        reportLockUnavailable("restore");
        return;
    }
    restoreHoldingLock();
}

AuthService::StoreAccess AuthService::restoreHoldingLock() {
    // Everything below is decided from this reading: a press of Sign out, or
    // a session stored, while the service answers leaves it undone.
    auto [before, version] = m_state.reading();
    m_state.migrateKeychainAccessGroup();
    const StoreRead store = m_state.reconcileStore(m_state.readStore());
    if (store.ended && before) Log::info("[auth] the stored session was ended; signed out here too");
    if (!store.readable()) {
        // A locked keyring still holds the session it held: reading nothing
        // is no sign-out. What this program holds stays as it was until the
        // store can be read again; with nothing held, the views say why.
        Log::info("[auth] restore left the session as it was: " + store.failure);
        if (store.access == StoreAccess::locked && keyringKeepsSession()) publish(std::nullopt);
        return store.access;
    }
    if (m_state.holdsNewerThan(store)) {
        // The store holds only the held session's spent past: presenting
        // that token would make the service end the whole family. The held
        // session stays; the next restore or refresh tries the write again.
        Log::info("[auth] restore kept the session held in memory");
        publish(std::nullopt);
        return StoreAccess::readable;
    }
    const auto& stored = store.session;
    if (!stored) {
        apply(std::nullopt, version);
        return StoreAccess::readable;
    }
    if (stored->accessToken.empty()) {
        Telemetry::captureOperationalFailure(
            Telemetry::Category::auth, "session_restored_empty_access_token",
            "userId=" + stored->userId + " expiresAt=" + reportDate(stored->expiresAt) + " (treating as signed out)");
        m_state.removeItemIfAllowed();
        apply(std::nullopt, version);
        return StoreAccess::readable;
    }
    // The service may take its time to accept the stored session; meanwhile
    // the views say it is being restored, neither signed out nor locked.
    const RestoreUnderWay underWay(*this);
    std::optional<AuthSession> fresh;
    try {
        fresh = m_authClient->setSession(stored->accessToken, stored->refreshToken);
    } catch (const AuthError& e) {
        if (e.errorKind() == AuthError::Kind::refreshRejected) {
            try {
                (void)recoverFromRejection(*stored, e.rejection(), "restore", version);
            } catch (...) {
                // The recovery left the held session as it should be.
            }
            return StoreAccess::readable;
        }
        captureFailure(e.code(), "restore");
        apply(*stored, version);
        return StoreAccess::readable;
    } catch (...) {
        captureFailure("transport_failed", "restore");
        apply(*stored, version);
        return StoreAccess::readable;
    }
    if (fresh->accessToken == stored->accessToken && fresh->refreshToken == stored->refreshToken) {
        if (!before) Log::info("[auth] restored the stored session");
        apply(*fresh, version);
        return StoreAccess::readable;
    }
    Log::info("[auth] restore adopted a rotated session from setSession");
    (void)storeRotated(*fresh, stored->refreshToken, "restore", version);
    return StoreAccess::readable;
}

AuthSession AuthService::signInWithGoogle(const std::string& redirectTo) {
    const UserAction action;
    struct UnderWay {
        std::atomic<int>& count;
        explicit UnderWay(std::atomic<int>& c) : count(c) { ++count; }
        ~UnderWay() { --count; }
    } const underWay(m_signInsUnderWay);
    // Kept until the new session is written: meanwhile no other task here
    // sends the replaced session's logout again.
    std::shared_ptr<Payment> payment;
    std::optional<SessionState::ItemGuard> guard;
    // The session the service began for this sign-in, until it is stored:
    // nobody else has its tokens, so one that cannot be kept is ended there.
    std::optional<AuthSession> unkept;
    const auto endUnkept = [&] {
        guard.reset();
        if (unkept) endUnkeptSession(*std::exchange(unkept, std::nullopt));
    };
    try {
        AuthSession session = m_authClient->signInWithGoogle(redirectTo);
        unkept = session;
        if (TaskCancellation::isCancelled()) throw TaskCancelledError();
        // A locked keyring could never take the new session: ask first, as
        // the person waits at the screen anyway, and only then take the lock.
        askToUnlockKeychain();
        if (TaskCancellation::isCancelled()) throw TaskCancelledError();
        // The new session takes the place of an ended one still owed to the
        // service: that one is ended first, while its tokens are still here.
        // What is owed is read under the guard the write takes, with the
        // write's wait; no lock is held while the service answers, and the
        // item is read again afterwards.
        std::optional<Logout> paid;
        std::string paidFamily;
        std::optional<SessionState::Mark> mark;
        std::optional<AuthSession> replaced;
        StoreRead item;
        for (int round = 0;; ++round) {
            // The write waits as long as whoever holds the lock may hold it
            // (the person sees "Signing in…"), and never goes past a live holder.
            guard.emplace(m_state, true);
            // Cancelled meanwhile (while the lock or an owed logout was
            // waited for): nothing the person cancelled is written.
            if (TaskCancellation::isCancelled()) throw TaskCancelledError();
            if (!guard->held()) {
                Log::warning("[auth] the sign-in is not saved: the session lock stayed taken");
                throw AuthError::oauthFailed(signInNotSavedMessage);
            }
            mark = m_state.endedMark();
            replaced.reset();
            if (!mark) break;
            item = m_state.readItem();
            // An item that cannot be read cannot be written either; and it
            // may hold a session still to be ended at the service.
            if (!item.readable()) throw KeychainError::unhandled(item.status);
            if (item.session && SessionState::isMarkedEnded(*item.session, mark) && SessionState::logoutOwed(*mark))
                replaced = item.session;
            // Each owed session is sent its logout once; a handful of rounds
            // covers any sign-out that lands meanwhile.
            if (!replaced || sessionFamily(*replaced) == paidFamily || round >= 3) break;
            paidFamily = sessionFamily(*replaced);
            // From here the mark names the session whose logout is sent.
            if (!mark->identity) m_state.rewriteEndedMark(*mark, {mark->account, paidFamily, true});
            guard.reset();
            paid = pay(*replaced, true, &payment);
            if (paid->outcome == Logout::Outcome::stopped) throw TaskCancelledError();
        }
        // Everything below is decided from what was read last, under the guard.
        if (mark) {
            if (replaced) {
                // One line says what became of the replaced session: a logout
                // that a sign-out sent is told by that sign-out's caller.
                const bool endedHere = paid && paidFamily == sessionFamily(*replaced);
                const bool toldElsewhere = paid && paid->joined && payment && payment->tellsOwnFailure;
                if (endedHere && paid->outcome == Logout::Outcome::failed && !toldElsewhere)
                    reportRemoteSignOutFailure(paid->failure,
                                               "the new sign-in replaces the signed-out session all the same");
                else if (!endedHere || !paid->ended())
                    Log::info("[auth] the new sign-in replaces the signed-out session before the auth service "
                              "has ended it");
            }
            if (!mark->identity) {
                // The mark ends whatever the item holds, so it must not
                // outlive the write: the ended item goes first, then the
                // mark, and only then is the new session written.
                if (!item.session || SessionState::isMarkedEnded(*item.session, mark)) {
                    m_state.removeItem();
                    if (!m_state.clearEndedMark(*mark)) throw AuthError::oauthFailed(signInNotSavedMessage);
                }
            }
        }
        // From here a press of Sign out ends the session being stored.
        m_state.beginStore();
        try {
            m_state.persist(session);
        } catch (...) {
            m_state.settleStore(std::nullopt);
            throw;
        }
        // Stored: whoever ends it now has its tokens.
        unkept.reset();
        const bool kept = m_state.settleStore(session);
        // The item holds the new session now. A mark that names the ended
        // session cannot touch it, even where it cannot be cleared.
        if (mark && mark->identity) m_state.clearEndedMark(*mark);
        guard.reset();
        if (kept) publish(std::nullopt);
        return session;
    } catch (const TaskCancelledError&) {
        endUnkept();
        throw AuthError::oauthCancelled();
    } catch (const AuthError& e) {
        guard.reset();
        const bool cancelled = TaskCancellation::isCancelled();
        if (e.errorKind() == AuthError::Kind::oauthCancelled) {
            if (!cancelled) publishSnapshot("Sign-in cancelled. Try again.");
            endUnkept();
            throw AuthError::oauthCancelled();
        }
        if (!cancelled) publishSnapshot(e.userMessage());
        endUnkept();
        if (cancelled) throw AuthError::oauthCancelled();
        throw;
    } catch (const std::exception& e) {
        guard.reset();
        const auto* keychain = dynamic_cast<const KeychainError*>(&e);
        const std::string description = keychain && keychain->isLocked() ? keyringLockedSignInMessage : describe(e);
        publishSnapshot(description);
        endUnkept();
        throw AuthError::oauthFailed(description);
    }
}

std::shared_ptr<AuthService::SignOut> AuthService::beginSignOut() {
    auto signOut = m_state.press();
    if (!signOut) return nullptr;
    // A renewal under way ends too; were it answered all the same, what it
    // brings is not held (the press moved the state on).
    std::lock_guard lock(m_mutex);
    if (m_inFlightRefresh) {
        m_inFlightRefresh->stop.request_stop();
        m_inFlightRefresh.reset();
    }
    return signOut;
}

void AuthService::signOut(SignOutKind kind) {
    if (const auto ending = beginSignOut()) signOut(ending, kind);
}

void AuthService::signOut(const std::shared_ptr<SignOut>& ending, SignOutKind kind) {
    const UserAction action;
    // Pressed while a sign-in stored its session: what this sign-out ends is
    // known once that write is over, which the keychain bounds.
    const std::optional<AuthSession> ended = m_state.awaitEnded(ending);
    const bool owed = kind == SignOutKind::endAtService;
    // The stored session must go too, or the next start signs back in. It
    // is marked ended before anything else happens: before anything touches
    // the item, so that neither program reads it again should the keychain
    // refuse to remove it now, and before the logout goes, so that the other
    // program stops using it before the service ends it. The mark says the
    // service is owed that logout until it has ended the session. From here
    // the sign-out holds, whatever the keychain or the service do next.
    (void)m_state.markEnded(ending, owed);
    // The service ends the held session meanwhile: the logout waits neither
    // for the keyring nor for the person's answer to its prompt, and a quit
    // during either gives it a short while to finish. Until the item is
    // settled, nothing else here sends it again.
    std::shared_ptr<Payment> payment;
    bool joined = false;
    if (ended)
        payment = claimPayment(*ended, joined, true);
    else
        Log::info("[auth] signing out of the session the keyring keeps: it is ended at the auth service once the "
                  "keyring lets it be read");
    askToUnlockKeychain();
    Logout logout = payment ? payment->finish() : Logout{};
    logout.joined = joined;
    // Nothing was held and no mark keeps the item from being read: its
    // session is ended at the service, outside the lock, before it goes.
    std::optional<AuthSession> unmarked;
    {
        const SessionState::ItemGuard guard(m_state, true);
        // Told with the generation of the session the sign-out ends.
        if (!guard.held()) reportLockUnavailable("sign_out", generationOf(ended));
        const auto mark = m_state.endedMark();
        // A sign-in meanwhile settled what the item held: nothing is left.
        // Without the lock a marked item stays as it is: the mark keeps it
        // from being read, and the next chance settles it. An unmarked one
        // goes past the holder (SessionState says why).
        if (!m_state.superseded(ending) && (guard.held() || !mark)) {
            const StoreRead item = m_state.readItem();
            if (mark) {
                std::optional<SessionState::Paid> paid;
                // The caller hears of a failure of its own logout.
                if (!owed)
                    paid = SessionState::Paid{item.session ? sessionFamily(*item.session) : std::string(), true,
                                              nullptr, false};
                else if (payment)
                    paid = paidBy(payment->family, logout, false);
                m_state.settleEndedItem(*mark, item, paid);
            } else if (!item.session || !ended || sessionFamily(*item.session) == sessionFamily(*ended)) {
                // Without a mark the item must go now, or it would be read
                // again; only a session begun after the press stays.
                if (owed && !ended && item.session)
                    unmarked = item.session;
                else
                    m_state.removeItemIfAllowed();
            }
        }
    }
    const bool superseded = m_state.superseded(ending);
    if (unmarked)
        (void)payThenSettle(*unmarked, true, true, true);
    else if (owed && !ended && !superseded)
        // The keyring kept the session when Sign out was pressed: now that
        // it may be read, the service ends it, and only then does it go.
        (void)payOwedLogout(true, true);
    m_state.finish(ending);
    // What is held now is published: nothing, or a session signed in while
    // this sign-out went on, which stays.
    publishSignedOut();
    // A logout another task sent is told by that one.
    if (logout.outcome == Logout::Outcome::failed && !logout.joined) std::rethrow_exception(logout.failure);
}

// --- access tokens ---

std::function<std::shared_ptr<void>()> AuthService::passBinder() const {
    auto account = std::make_shared<PassAccount>();
    account->service = this;
    if (const auto held = currentSession()) account->userId = held->userId;
    return [account] { return std::make_shared<BoundPass>(account); };
}

std::optional<AuthSession> AuthService::sessionForPass() const {
    auto held = currentSession();
    const PassAccount* pass = passOf(this);
    if (held && pass && pass->userId != held->userId) return std::nullopt;
    return held;
}

void AuthService::requirePassAccount(const std::optional<AuthSession>& held) const {
    PassAccount* pass = passOf(this);
    if (!pass || !held || pass->userId == held->userId) return;
    if (!pass->told.exchange(true))
        Log::info("[auth] another account is signed in since this pass began; the pass goes on without a session");
    throw AuthError::notSignedIn();
}

std::string AuthService::currentAccessToken() {
    std::string token = tokenOfHeldSession();
    // A renewal may have taken a session the other program stored: the
    // token goes out only as the pass's own account.
    requirePassAccount(currentSession());
    return token;
}

std::string AuthService::tokenOfHeldSession() {
    // Before any request: the shared state must still hold this session. A
    // sign-out in the other program shows here before its logout goes.
    const auto [held, changed, itemGone] = m_state.holdsCurrent();
    if (changed) publish(itemGone ? std::optional<std::string>(sessionExpiredMessage) : std::nullopt);
    if (!held) throw AuthError::notSignedIn();
    requirePassAccount(held);
    if (held->accessToken.empty()) {
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "current_access_token_empty",
                                             "userId=" + held->userId + " role=" + Telemetry::processRole());
        // Without the lock the item is left as it is: nothing is removed past
        // whoever holds it, and the next read under the lock decides.
        auto version = m_state.reading().version;
        HeldLock lock(m_lock.acquire());
        if (lock.held()) (void)clearIfSameGeneration(*held, "current_access_token_empty", "token", version);
        lock.release();
        throw AuthError::notSignedIn();
    }
    if (isUsable(*held)) return held->accessToken;
    return refreshSingleFlight(false);
}

std::string AuthService::invalidateAndRefresh() {
    if (!isSignedIn()) throw AuthError::notSignedIn();
    requirePassAccount(currentSession());
    std::string token = refreshSingleFlight(true);
    requirePassAccount(currentSession());
    return token;
}

std::string AuthService::refreshSingleFlight(bool force) {
    std::shared_ptr<Refresh> refresh;
    std::promise<std::string> promise;
    bool owner = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_inFlightRefresh) {
            refresh = m_inFlightRefresh;
        } else {
            refresh = std::make_shared<Refresh>();
            refresh->outcome = promise.get_future().share();
            m_inFlightRefresh = refresh;
            owner = true;
        }
    }
    if (owner) {
        // The refresh answers to sign-out, and to the program ending (which
        // stops every caller's task alike), not to the caller that happened
        // to start it: every joined caller waits for the same outcome.
        try {
            const std::stop_callback ending(TaskCancellation::current(), [refresh] { refresh->stop.request_stop(); });
            askToUnlockKeychain();
            TaskCancellation::Scope scope(refresh->stop.get_token());
            promise.set_value(refreshHoldingLock(force));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
        std::lock_guard lock(m_mutex);
        if (m_inFlightRefresh == refresh) m_inFlightRefresh.reset();
    }
    return refresh->outcome.get();
}

std::optional<AuthSession> AuthService::refreshAndStore(const std::string& refreshToken, const std::string& operation,
                                                        std::uint64_t& version) {
    return storeRotated(m_authClient->refreshSession(refreshToken), refreshToken, operation, version);
}

std::optional<AuthSession> AuthService::storeRotated(const AuthSession& fresh, const std::string& fromRefreshToken,
                                                     const std::string& operation, std::uint64_t& version) {
    // The caller holds the lock, but a sign-out writes its mark without it:
    // read the store again now that the answer is here. What the store
    // holds stays spent if the write below fails.
    std::optional<std::string> spent;
    try {
        const auto mark = m_state.endedMark();
        // A session the person ended is not renewed, whatever the store says.
        const bool ended = m_state.isEnded(fresh, mark);
        auto stored = ended ? std::nullopt : m_state.readItemOrThrow();
        if (stored && m_state.isEnded(*stored, mark)) stored.reset();
        if (!stored) {
            Log::info("[auth] signed out while the session was refreshed; the refreshed session is dropped");
            m_state.setSpentInStore(std::nullopt);
            apply(std::nullopt, version);
            return currentSession();
        }
        if (stored->refreshToken != fromRefreshToken && !m_state.isSpentInStore(stored->refreshToken)) {
            Log::info("[auth] a new session was stored while the session was refreshed; adopting it");
            m_state.setSpentInStore(std::nullopt);
            apply(*stored, version);
            return currentSession();
        }
        spent = stored->refreshToken;
        // A press since the reading keeps the renewal out of the item: the
        // sign-out ends what the item holds.
        if (m_state.reading().version != version) {
            apply(fresh, version);
            return currentSession();
        }
        m_state.persist(fresh);
        m_state.setSpentInStore(std::nullopt);
    } catch (const std::exception& e) {
        // The service has already retired the old refresh token: dropping the
        // new session would sign the user out. It lives on in memory for this
        // process, which never presents the spent one still stored; each
        // restore and refresh here tries to write it back, so the other
        // program finds it once the keychain takes writes. A store that
        // cannot be read is not written either, as it may hold a sign-out; it
        // still holds what it held when last read: the session already marked
        // spent, or else the one this refresh went on from.
        Log::warning("[auth] refreshed session could not be stored; keeping it in memory");
        captureFailure("refresh_persist_failed", operation, describe(e));
        m_state.keepSpent(spent, fromRefreshToken);
    }
    apply(fresh, version);
    return currentSession();
}

std::string AuthService::refreshHoldingLock(bool force) {
    HeldLock held(m_lock.acquire());
    if (!held.held()) {
        reportLockUnavailable("refresh");
        if (m_lock.heldByThisProgram()) throw AuthError::coordinationUnavailableHere();
        throw AuthError::coordinationUnavailable();
    }
    auto [current, version] = m_state.reading();
    const StoreRead store = m_state.reconcileStore(m_state.readStore());
    if (store.ended && (!current || m_state.isEnded(*current, store.mark))) {
        // Signed out by the person, here or in the other program: the held
        // session is not renewed, and not used any more.
        if (current) {
            Log::info("[auth] the session was ended; it is not renewed");
            apply(std::nullopt, version);
        }
        throw AuthError::notSignedIn();
    }
    const auto& stored = store.session;
    bool adoptedNewer = false;
    if (stored && (!current || stored->refreshToken != current->refreshToken) &&
        !m_state.isSpentInStore(stored->refreshToken)) {
        Log::info("[auth] reloaded a newer stored session before refreshing");
        if (!apply(*stored, version))
            current = currentSession();
        else
            current = stored;
        adoptedNewer = true;
    }
    if (!current) throw AuthError::notSignedIn();
    if (current->refreshToken.empty()) throw AuthError::notSignedIn();
    if (isUsable(*current) && (!force || adoptedNewer)) return current->accessToken;
    if (store.access == StoreAccess::locked || m_state.hasUnstoredRotation()) refuseUnstorableRefresh(store);
    std::optional<AuthSession> refreshed;
    try {
        refreshed = refreshAndStore(current->refreshToken, "refresh", version);
    } catch (const AuthError& e) {
        // The recovery reads and writes the store, so it keeps the lock.
        if (e.errorKind() == AuthError::Kind::refreshRejected)
            return recoverFromRejection(*current, e.rejection(), "refresh", version);
        captureFailure(e.code(), "refresh");
        throw;
    }
    if (!refreshed) throw AuthError::notSignedIn();
    return refreshed->accessToken;
}

void AuthService::refuseUnstorableRefresh(const StoreRead& store) {
    // The held session cannot go on without the keyring now: the views say so.
    if (store.access == StoreAccess::locked) publish(std::nullopt);
    Log::info("[auth] the session is not renewed while the keyring cannot store it: " +
              (store.access == StoreAccess::locked ? std::string("the keyring is locked")
                                                   : std::string("the last renewal is not stored yet")));
    throw KeychainError::unhandled(store.status != KeychainStatus::success ? store.status
                                                                           : KeychainStatus::internalError);
}

std::string AuthService::recoverFromRejection(const AuthSession& rejected, AuthError::RefreshRejection rejection,
                                              const std::string& operation, std::uint64_t& version) {
    const std::string raw = AuthError::rejectionCode(rejection);
    captureFailure(raw, operation);
    // Signed out while the service answered, here or in the other program:
    // nothing more is asked of the service with the ended session's tokens.
    if (m_state.reading().version != version || m_state.isEnded(rejected, m_state.endedMark())) {
        apply(std::nullopt, version);
        throw AuthError::notSignedIn();
    }
    const auto stored = m_state.loadStoredSession();
    AuthSession target = rejected;
    if (stored && stored->refreshToken != rejected.refreshToken && !m_state.isSpentInStore(stored->refreshToken)) {
        Log::info("[auth] " + raw + "; adopting the stored peer session");
        if (!apply(*stored, version)) {
            const auto now = currentSession();
            if (now && isUsable(*now)) return now->accessToken;
            throw AuthError::notSignedIn();
        }
        if (isUsable(*stored)) return stored->accessToken;
        target = *stored;
    }
    std::optional<AuthSession> held;
    try {
        held = refreshAndStore(target.refreshToken, operation, version);
    } catch (const AuthError& e) {
        if (e.errorKind() != AuthError::Kind::refreshRejected) throw;
        if (auto token = clearIfSameGeneration(target, AuthError::rejectionCode(e.rejection()), operation, version))
            return *token;
        throw AuthError::refreshFailed();
    }
    if (!held) throw AuthError::notSignedIn();
    return held->accessToken;
}

std::optional<std::string> AuthService::clearIfSameGeneration(const AuthSession& dead, const std::string& code,
                                                              const std::string& operation, std::uint64_t& version) {
    const auto stored = m_state.loadStoredSession();
    if (stored && stored->refreshToken != dead.refreshToken && !m_state.isSpentInStore(stored->refreshToken)) {
        Log::info("[auth] declined to clear; the store holds a different generation");
        if (apply(*stored, version) && isUsable(*stored)) return stored->accessToken;
        return std::nullopt;
    }
    captureFailure("session_dead", operation, code);
    m_state.removeItemIfAllowed();
    m_state.setSpentInStore(std::nullopt);
    apply(std::nullopt, version, sessionExpiredMessage);
    return std::nullopt;
}

} // namespace kestrovel

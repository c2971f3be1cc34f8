#include "auth/AuthService.h"

#include "auth/BrowserSignInFlow.h"
#include "auth/SupabaseAuthAPI.h"
#include "foundation/CrashReporting.h"
#include "foundation/KeychainStore.h"
#include "foundation/Log.h"
#include "foundation/PendingSecretRemoval.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "platform/TaskCancellation.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <future>
#include <thread>

namespace kestrovel {

namespace {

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

// The words of a failure, for telemetry and for the log.
std::pair<std::string, std::string> failureWords(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return {describe(e), logDescription(e)};
    } catch (...) {
    }
    return {"unknown failure", "unknown failure"};
}

// A logout the service refused, or that did not reach it: told in the log
// and to telemetry, as the sign-out's caller tells its own.
void reportRemoteSignOutFailure(const std::exception_ptr& failure, const std::string& consequence) {
    const auto [description, logWords] = failureWords(failure);
    Log::warning("remote sign-out failed: " + logWords + "; " + consequence);
    Telemetry::captureOperationalFailure(Telemetry::Category::auth, "remote_signout_failed", description);
}

std::int32_t keychainStatusOf(const std::exception& e) {
    const auto* keychain = dynamic_cast<const KeychainError*>(&e);
    if (keychain && keychain->errorKind() == KeychainError::Kind::unhandled) return keychain->status();
    return KeychainStatus::internalError;
}

// The service's session that a token pair belongs to: renewals keep it, a
// new sign-in starts another.
std::string sessionFamily(const AuthSession& session) {
    if (auto id = SupabaseAuthAPI::jwtStringClaim(session.accessToken, "session_id")) return "sid:" + *id;
    // Tokens that name no session: the refresh token's digest, which names
    // this generation only.
    return "rt:" + SupabaseAuthAPI::sha256Base64URL(session.refreshToken);
}

// Whether the person's action on this thread has asked to unlock already;
// null outside any action.
thread_local bool* t_unlockAsked = nullptr;

} // namespace

class AuthService::SignOut {
public:
    // The session held at the press; none when the keyring kept it, and then
    // the sign-out ends whatever the item holds.
    std::optional<AuthSession> session;
    // A sign-in stored a new session meanwhile, and settled what the item
    // held before: this sign-out has nothing left to mark, remove or end.
    // Set under both of the service's m_markMutex and m_mutex; read under
    // either.
    bool superseded = false;
    // Pressed while a sign-in was storing its session: once stored, that
    // session is the one this sign-out ends. Under m_mutex.
    bool awaitsStore = false;
};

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
    : m_authClient(std::move(authClient)), m_keychain(std::move(keychain)), m_lock(std::move(lock)),
      m_clock(clock ? std::move(clock) : SystemClock::shared()), m_unlockPrompts(unlockPrompts),
      m_sharedDefaults(std::move(sharedDefaults)) {
    m_endedPending = endedMark().has_value();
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

class AuthService::ItemGuard {
public:
    // `toWrite`: waits as long as a live holder may keep the session lock.
    ItemGuard(AuthService& service, bool toWrite)
        : m_lock(toWrite ? service.m_lock.acquireToWrite() : service.m_lock.acquire()), m_marks(service.m_markMutex) {}
    ItemGuard(const ItemGuard&) = delete;
    ItemGuard& operator=(const ItemGuard&) = delete;
    // Whether the session lock was had; the mark mutex always is.
    bool held() const { return m_lock.held(); }

private:
    HeldLock m_lock;
    std::unique_lock<std::mutex> m_marks;
};

// --- state ---

bool AuthService::isUsable(const AuthSession& session) const {
    return session.isUsable(m_clock->now());
}

bool AuthService::isSpentInStore(const std::string& refreshToken) const {
    std::lock_guard lock(m_mutex);
    return m_spentInStore && *m_spentInStore == refreshToken;
}

bool AuthService::hasUnstoredRotation() const {
    std::lock_guard lock(m_mutex);
    return m_spentInStore.has_value();
}

void AuthService::setSpentInStore(std::optional<std::string> refreshToken) {
    std::lock_guard lock(m_mutex);
    m_spentInStore = std::move(refreshToken);
}

void AuthService::setHeld(std::optional<AuthSession> session) {
    std::optional<std::string> userId;
    if (session) userId = session->userId;
    {
        std::lock_guard lock(m_mutex);
        // Without a held session nothing stored is the past of one.
        if (!session) m_spentInStore.reset();
        m_session = std::move(session);
    }
    // Only the id ever reaches the crash reporter.
    CrashReporting::setUser(userId);
}

bool AuthService::keyringKeepsSessionLocked() const {
    if (!m_keyringLocked) return false;
    return !m_session || m_session->accessToken.empty() || !isUsable(*m_session);
}

void AuthService::publish(std::optional<std::string> errorMessage) {
    AuthSnapshot snapshot;
    {
        std::lock_guard lock(m_mutex);
        snapshot.isSignedIn = m_session.has_value();
        if (m_session) snapshot.email = m_session->email;
        snapshot.keyringLocked = keyringKeepsSessionLocked();
        snapshot.restoring = m_restoring && !m_session;
    }
    snapshot.errorMessage = std::move(errorMessage);
    m_stateStream.publish(std::move(snapshot));
}

AuthService::RestoreUnderWay::RestoreUnderWay(AuthService& service) : m_service(service) {
    {
        std::lock_guard lock(service.m_mutex);
        if (service.m_session) return;
        service.m_restoring = true;
    }
    service.publish(std::nullopt);
}

AuthService::RestoreUnderWay::~RestoreUnderWay() {
    {
        std::lock_guard lock(m_service.m_mutex);
        m_service.m_restoring = false;
    }
    // Whatever the restore published last still said it was under way when
    // it held nobody: say what holds now, with the same words.
    const AuthSnapshot last = m_service.m_stateStream.latest();
    if (last.restoring) m_service.publish(last.errorMessage);
}

void AuthService::publishSignedOut() {
    publish(std::nullopt);
}

bool AuthService::isSignedIn() const {
    std::lock_guard lock(m_mutex);
    return m_session.has_value();
}

bool AuthService::hasUsableAccessToken() const {
    const auto held = currentSession();
    return held && !held->accessToken.empty() && isUsable(*held);
}

bool AuthService::awaitsKeyring() const {
    std::lock_guard lock(m_mutex);
    return keyringKeepsSessionLocked() || m_spentInStore.has_value() || m_endedPending;
}

bool AuthService::keyringKeepsSession() const {
    std::lock_guard lock(m_mutex);
    return keyringKeepsSessionLocked();
}

bool AuthService::mayAskToUnlock() const {
    if (m_unlockPrompts != UnlockPrompts::ask || hasUsableAccessToken()) return false;
    std::lock_guard lock(m_mutex);
    return !m_endedPending && (m_keyringLocked || m_session.has_value());
}

void AuthService::requireSessionForAction() {
    if (hasUsableAccessToken()) return;
    {
        std::lock_guard lock(m_mutex);
        // Nobody signed in, and not for want of the keyring: the action
        // fails as it would.
        if (m_endedPending || (!m_session && !m_keyringLocked)) return;
    }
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
    return m_keychain->backend()->watchLocking(std::move(onChange));
}

std::optional<std::string> AuthService::currentEmail() const {
    std::lock_guard lock(m_mutex);
    if (!m_session) return std::nullopt;
    return m_session->email;
}

std::optional<std::string> AuthService::currentFullName() const {
    std::lock_guard lock(m_mutex);
    if (!m_session) return std::nullopt;
    return m_session->fullName;
}

std::optional<AuthSession> AuthService::currentSession() const {
    std::lock_guard lock(m_mutex);
    return m_session;
}

std::string AuthService::generation() const {
    std::lock_guard lock(m_mutex);
    return generationOf(m_session);
}

std::string AuthService::generationOf(const std::optional<AuthSession>& session) {
    if (!session) return "none";
    return std::to_string(static_cast<long long>(session->expiresAt));
}

void AuthService::adopt(const AuthSession& session) {
    setHeld(session);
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
    try {
        auto text = m_keychain->get();
        if (!text) return std::nullopt;
        auto session = AuthSession::decode(*text);
        if (session && isEnded(*session, endedMark())) return std::nullopt;
        return session;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<PendingSecretRemoval::Entry> AuthService::endedMark() const {
    if (!m_sharedDefaults) return std::nullopt;
    try {
        return PendingSecretRemoval::find(*m_sharedDefaults, m_keychain->account());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool AuthService::isMarkedEnded(const AuthSession& session, const std::optional<PendingSecretRemoval::Entry>& mark) {
    return mark && (!mark->identity || *mark->identity == sessionFamily(session));
}

bool AuthService::isEnded(const AuthSession& session, const std::optional<PendingSecretRemoval::Entry>& mark) const {
    return isMarkedEnded(session, mark) || isMarkedEnded(session, endingMark());
}

std::optional<PendingSecretRemoval::Entry> AuthService::endingMark() const {
    std::lock_guard lock(m_mutex);
    std::optional<PendingSecretRemoval::Entry> mark;
    for (const auto& signOut : m_signOuts) {
        // A sign-in stored since ends nothing of its own.
        if (signOut->superseded) continue;
        if (!signOut->session) return PendingSecretRemoval::Entry{m_keychain->account(), std::nullopt, true};
        if (!mark) mark = PendingSecretRemoval::Entry{m_keychain->account(), sessionFamily(*signOut->session), true};
    }
    return mark;
}

bool AuthService::logoutOwed(const PendingSecretRemoval::Entry& mark) {
    // A mark that names nothing was set with nothing held, so nothing was
    // ended at the service then.
    return mark.logoutOwed || !mark.identity;
}

void AuthService::markEnded(const std::optional<AuthSession>& ended, bool logoutOwed) {
    if (!m_sharedDefaults) return;
    {
        std::lock_guard lock(m_mutex);
        m_endedPending = true;
    }
    std::optional<std::string> family;
    if (ended) family = sessionFamily(*ended);
    if (PendingSecretRemoval::add(*m_sharedDefaults, m_keychain->account(), family, logoutOwed)) return;
    // Without the mark only the removal under the lock ends the item.
    Log::warning("[auth] could not record that the signed-out session's keychain item is to be removed");
    std::lock_guard lock(m_mutex);
    m_endedPending = false;
}

void AuthService::clearEndedMark(const PendingSecretRemoval::Entry& mark) {
    {
        std::lock_guard lock(m_mutex);
        m_endedPending = false;
    }
    // A mark that stays names a session nothing holds any more: it costs
    // nothing but another look at the item.
    if (m_sharedDefaults && !PendingSecretRemoval::remove(*m_sharedDefaults, mark))
        Log::warning("[auth] could not clear the mark of the signed-out session's keychain item");
}

void AuthService::rewriteEndedMark(const PendingSecretRemoval::Entry& mark,
                                   const PendingSecretRemoval::Entry& replacement) {
    if (m_sharedDefaults && mark != replacement && !PendingSecretRemoval::replace(*m_sharedDefaults, mark, replacement))
        Log::warning("[auth] could not update the mark of the signed-out session's keychain item");
}

void AuthService::settleEndedItem(const PendingSecretRemoval::Entry& mark, const StoreRead& item,
                                  const std::optional<Paid>& paid) {
    if (item.readable() && item.session && !isMarkedEnded(*item.session, mark)) {
        // A session begun after the mark was set: it stays, and the mark is spent.
        clearEndedMark(mark);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_endedPending = true;
    }
    const bool owed = logoutOwed(mark);
    if (owed && !item.readable()) {
        // What it holds is told once it can be read. Where the mark names the
        // session just ended here, the service needs to hear no more of it.
        if (paid && paid->logout.ended() && mark.identity == paid->family) {
            rewriteEndedMark(mark, {mark.account, mark.identity, false});
            return;
        }
        // While the program ends, what stays is left to the next start without a word.
        if (!TaskCancellation::isCancelled())
            Log::info("[auth] the signed-out session's keychain item stays until the keyring lets it be read: its "
                      "session is ended at the auth service first");
        return;
    }
    std::optional<std::string> identity = mark.identity;
    if (!identity && item.session) identity = sessionFamily(*item.session);
    if (owed && item.session) {
        const bool endedHere = paid && paid->family == sessionFamily(*item.session) && paid->logout.ended();
        if (!endedHere) {
            // The item is the only copy of a session the service still holds
            // alive: it stays, and from now on the mark names it.
            if (identity) rewriteEndedMark(mark, {mark.account, identity, true});
            if (!paid || paid->logout.outcome != Logout::Outcome::failed) return;
            if (paid->report)
                reportRemoteSignOutFailure(paid->logout.failure,
                                           "the logout is still owed: the signed-out session's keychain item stays "
                                           "until the auth service has ended its session");
            else
                Log::info("[auth] the signed-out session's keychain item stays until the auth service has ended its "
                          "session");
            return;
        }
    }
    try {
        m_keychain->deleteItem();
    } catch (const std::exception& e) {
        // Only the keyring keeps the item now: the service has ended its session.
        if (identity && owed) rewriteEndedMark(mark, {mark.account, identity, false});
        if (TaskCancellation::isCancelled())
            Log::info("[auth] stopped removing the signed-out session's keychain item: the program is ending; it is "
                      "removed at the next chance");
        else
            Log::info("[auth] the signed-out session's keychain item stays until the keyring lets it go: " +
                      logDescription(e));
        return;
    }
    clearEndedMark(mark);
    Log::info("[auth] removed the keychain item of the signed-out session");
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
        if (!m_worker.joinable()) return {Logout::Outcome::stopped, nullptr};
        std::unique_lock lock(m_shared->mutex);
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

private:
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
};

std::shared_ptr<AuthService::Payment> AuthService::claimPayment(const AuthSession& session, bool& joined) {
    const std::string family = sessionFamily(session);
    const std::string key = "end:" + family;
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
    if (const auto it = m_logouts.find(key); it != m_logouts.end() && it->second->running())
        logout = it->second;
    else
        logout = startLogoutLocked(key, session,
                                   "[auth] stopped the logout at the auth service: the program is ending; it is "
                                   "sent again once the signed-out session's keychain item can be read",
                                   false, answered);
    auto payment = std::make_shared<Payment>(*this, family, std::move(logout));
    slot = payment;
    return payment;
}

AuthService::Logout AuthService::payThenSettle(const AuthSession& session, bool waitForOneUnderWay, bool report,
                                               bool removeAnyway) {
    bool joined = false;
    const auto payment = claimPayment(session, joined);
    if (joined && !waitForOneUnderWay) return {Logout::Outcome::notTried, nullptr, true};
    Logout logout = payment->logout->finish();
    logout.joined = joined;
    const Paid paid{payment->family, logout, report && !joined};
    // Read again now that the service has answered, under the guard a
    // sign-in writes under: a sign-in may have replaced the item meanwhile.
    const ItemGuard guard(*this, false);
    const auto mark = endedMark();
    if (!guard.held() && !(removeAnyway && !mark)) {
        // Nothing is written past whoever holds the lock: the item and its
        // mark stay as they are, and the next chance settles them.
        if (paid.report && logout.outcome == Logout::Outcome::failed)
            reportRemoteSignOutFailure(logout.failure, "the logout is still owed: the signed-out session's keychain "
                                                       "item stays until the auth service has ended its session");
        return logout;
    }
    const StoreRead item = readItem();
    if (mark) {
        settleEndedItem(*mark, item, paid);
    } else if (removeAnyway && item.session && sessionFamily(*item.session) == paid.family) {
        if (paid.report && logout.outcome == Logout::Outcome::failed)
            reportRemoteSignOutFailure(logout.failure, "its keychain item is removed all the same");
        try {
            m_keychain->deleteItem();
        } catch (const std::exception&) {
        }
    }
    return logout;
}

std::optional<AuthService::Logout> AuthService::payOwedLogout(bool waitForOneUnderWay, bool report) {
    // Most reads find no mark at all, and need no lock to say so.
    if (!endedMark()) return std::nullopt;
    std::optional<AuthSession> owed;
    {
        // What the logout ends is decided from one reading of the mark and
        // the item under the guard every writer honours: a sign-in landing
        // between two unguarded reads would have its own session ended.
        const ItemGuard guard(*this, false);
        if (!guard.held()) return std::nullopt;
        const auto mark = endedMark();
        if (!mark || !logoutOwed(*mark)) return std::nullopt;
        const StoreRead item = readItem();
        if (!item.readable() || !item.session || !isMarkedEnded(*item.session, mark)) return std::nullopt;
        owed = item.session;
        // From here the mark names the session whose logout is sent, so that
        // nothing it ends can be taken for another one stored later.
        if (!mark->identity) rewriteEndedMark(*mark, {mark->account, sessionFamily(*owed), true});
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

AuthService::StoreRead AuthService::readItem() {
    StoreRead read;
    std::optional<std::string> text;
    try {
        text = m_keychain->get();
    } catch (const KeychainError& e) {
        if (e.isLocked())
            read = {std::nullopt, StoreAccess::locked, "the keyring is locked", e.status()};
        else
            read = {std::nullopt, StoreAccess::unreadable, e.logDescription(), keychainStatusOf(e)};
    } catch (const std::exception& e) {
        read = {std::nullopt, StoreAccess::unreadable, logDescription(e), KeychainStatus::internalError};
    }
    if (!read.readable() || !text) return read;
    try {
        read.session = AuthSession::decode(*text);
    } catch (const std::exception&) {
    }
    return read;
}

AuthService::StoreRead AuthService::readStore() {
    StoreRead read = readItem();
    auto mark = endedMark();
    // Before its mark is written (or where none can be), a sign-out under
    // way here already ends its session; it settles the item itself.
    const bool shared = mark.has_value();
    if (!mark) mark = endingMark();
    if (mark) {
        const auto held = currentSession();
        const bool itemIsLater = read.readable() && read.session && !isMarkedEnded(*read.session, mark);
        const bool heldIsLater = held && !isMarkedEnded(*held, mark);
        // What an unreadable item holds is told once it can be read, when
        // this program holds a session begun after the mark.
        if (!itemIsLater && (read.readable() || !heldIsLater)) {
            // The person ended the session the item holds, or may hold: it is
            // never read, let alone presented, and goes as soon as the
            // service has ended it and the keyring lets it go.
            if (shared) {
                std::lock_guard marks(m_markMutex);
                settleEndedItem(*mark, read);
            }
            std::lock_guard lock(m_mutex);
            m_keyringLocked = false;
            return {std::nullopt, StoreAccess::readable, {}, {}, true, mark};
        }
        // The item holds a session begun after the mark: the mark is spent.
        if (itemIsLater && shared) clearEndedMark(*mark);
    }
    read.mark = mark;
    std::lock_guard lock(m_mutex);
    if (!mark) m_endedPending = false;
    m_keyringLocked = read.access == StoreAccess::locked;
    return read;
}

AuthService::StoreRead AuthService::reconcileStore(StoreRead store) {
    // An unreadable store still holds what it held: the mark stays.
    if (!store.readable()) return store;
    const auto held = currentSession();
    if (!held || !store.session || !isSpentInStore(store.session->refreshToken)) {
        setSpentInStore(std::nullopt);
        return store;
    }
    try {
        persist(*held);
    } catch (const std::exception& e) {
        Log::warning("[auth] session kept in memory still cannot be stored: " + logDescription(e));
        store.status = keychainStatusOf(e);
        return store;
    }
    setSpentInStore(std::nullopt);
    Log::info("[auth] stored the session kept in memory");
    return {held};
}

bool AuthService::holdsNewerThan(const StoreRead& store) const {
    std::lock_guard lock(m_mutex);
    if (!m_session || !m_spentInStore) return false;
    return store.session && store.session->refreshToken == *m_spentInStore;
}

void AuthService::persist(const AuthSession& session) {
    const std::string text = session.encode();
    if (!text::isValidUtf8(text)) throw AuthError::refreshFailed();
    m_keychain->set(text);
}

void AuthService::askToUnlockKeychainIfNeeded() {
    if (hasUsableAccessToken()) return;
    {
        std::lock_guard lock(m_mutex);
        if (m_endedPending) return;
    }
    askToUnlockKeychain();
}

void AuthService::askToUnlockKeychain() {
    if (m_unlockPrompts != UnlockPrompts::ask || !t_unlockAsked || *t_unlockAsked) return;
    *t_unlockAsked = true;
    bool wasLocked = false;
    {
        std::lock_guard lock(m_mutex);
        wasLocked = m_keyringLocked;
    }
    try {
        m_keychain->unlock(TaskCancellation::current());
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

void AuthService::migrateKeychainAccessGroup() {
    // An ended session's item is never copied anywhere.
    if (endedMark()) return;
    std::optional<std::string> current;
    try {
        current = m_keychain->get();
    } catch (const std::exception&) {
        current.reset();
    }
    if (!current) {
        KeychainStore legacy(m_keychain->service(), m_keychain->account(), std::nullopt, m_keychain->backend());
        std::optional<std::string> old;
        try {
            old = legacy.get();
        } catch (const std::exception&) {
            old.reset();
        }
        if (old) {
            try {
                m_keychain->set(*old);
                try {
                    legacy.deleteItem();
                } catch (const std::exception&) {
                }
                Log::info("[auth] migrated keychain entry to shared access group");
            } catch (const std::exception& e) {
                Telemetry::captureOperationalFailure(Telemetry::Category::auth, "keychain_migration_failed",
                                                     describe(e));
            }
        }
    }
    try {
        KeychainStore(m_keychain->service(), legacyDevTokenAccount, std::nullopt, m_keychain->backend()).deleteItem();
    } catch (const std::exception&) {
    }
}

// --- restore, sign-in, sign-out ---

void AuthService::restoreFromKeychain() {
    const UserAction action;
    if (m_unlockPrompts == UnlockPrompts::ask && t_unlockAsked && !*t_unlockAsked && !hasUsableAccessToken() &&
        !endedMark()) {
        // Look without asking first: while the prompt waits for the person,
        // the views say that the keyring is locked, never that nobody is
        // signed in, and an unlocked keyring needs no prompt at all.
        if (readItem().access == StoreAccess::locked) {
            {
                std::lock_guard lock(m_mutex);
                m_keyringLocked = true;
            }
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
    migrateKeychainAccessGroup();
    const StoreRead store = reconcileStore(readStore());
    if (store.ended && isSignedIn()) Log::info("[auth] the stored session was ended; signed out here too");
    if (!store.readable()) {
        // A locked keyring still holds the session it held: reading nothing
        // is no sign-out. What this program holds stays as it was until the
        // store can be read again; with nothing held, the views say why.
        Log::info("[auth] restore left the session as it was: " + store.failure);
        if (store.access == StoreAccess::locked && keyringKeepsSession()) publish(std::nullopt);
        return store.access;
    }
    if (holdsNewerThan(store)) {
        // The store holds only the held session's spent past: presenting
        // that token would make the service end the whole family. The held
        // session stays; the next restore or refresh tries the write again.
        Log::info("[auth] restore kept the session held in memory");
        if (const auto held = currentSession()) adopt(*held);
        return StoreAccess::readable;
    }
    const auto& stored = store.session;
    if (!stored) {
        setHeld(std::nullopt);
        publishSignedOut();
        return StoreAccess::readable;
    }
    if (stored->accessToken.empty()) {
        Telemetry::captureOperationalFailure(
            Telemetry::Category::auth, "session_restored_empty_access_token",
            "userId=" + stored->userId + " expiresAt=" + reportDate(stored->expiresAt) + " (treating as signed out)");
        try {
            m_keychain->deleteItem();
        } catch (const std::exception&) {
        }
        setHeld(std::nullopt);
        publishSignedOut();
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
                (void)recoverFromRejection(*stored, e.rejection(), "restore");
            } catch (...) {
                // The recovery left the held session as it should be.
            }
            return StoreAccess::readable;
        }
        captureFailure(e.code(), "restore");
        adopt(*stored);
        return StoreAccess::readable;
    } catch (...) {
        captureFailure("transport_failed", "restore");
        adopt(*stored);
        return StoreAccess::readable;
    }
    if (fresh->accessToken == stored->accessToken && fresh->refreshToken == stored->refreshToken) {
        if (!isSignedIn()) Log::info("[auth] restored the stored session");
        adopt(*fresh);
        return StoreAccess::readable;
    }
    Log::info("[auth] restore adopted a rotated session from setSession");
    (void)storeRotated(*fresh, stored->refreshToken, "restore");
    return StoreAccess::readable;
}

AuthSession AuthService::signInWithGoogle(const std::string& redirectTo) {
    const UserAction action;
    std::optional<ItemGuard> guard;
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
        // service: that one is ended first, while its tokens are still here,
        // and no lock is held while the service answers.
        const auto paid = payOwedLogout(true, false);
        if (paid && paid->outcome == Logout::Outcome::stopped) throw TaskCancelledError();
        // The write waits as long as whoever holds the lock may hold it (the
        // person sees "Signing in…"), and never goes past a live holder.
        guard.emplace(*this, true);
        if (!guard->held()) {
            if (TaskCancellation::isCancelled()) throw TaskCancelledError();
            Log::warning("[auth] the sign-in is not saved: the session lock stayed taken");
            throw AuthError::oauthFailed(signInNotSavedMessage);
        }
        // Everything below is decided from what is read now, under the guard.
        const auto mark = endedMark();
        if (mark) {
            const StoreRead item = readItem();
            // An item that cannot be read cannot be written either; and it
            // may hold a session still to be ended at the service.
            if (!item.readable()) throw KeychainError::unhandled(item.status);
            if (!item.session || isMarkedEnded(*item.session, mark)) {
                if (item.session && logoutOwed(*mark)) {
                    if (paid && paid->outcome == Logout::Outcome::failed && !paid->joined)
                        reportRemoteSignOutFailure(paid->failure,
                                                   "the new sign-in replaces the signed-out session all the same");
                    else
                        Log::info("[auth] the new sign-in replaces the signed-out session before the auth service "
                                  "has ended it");
                }
                if (!mark->identity) {
                    // The mark ends whatever the item holds, so it must not
                    // outlive the write: the ended item goes first, then the
                    // mark, and only then is the new session written.
                    m_keychain->deleteItem();
                    if (m_sharedDefaults && !PendingSecretRemoval::remove(*m_sharedDefaults, *mark))
                        throw AuthError::oauthFailed(signInNotSavedMessage);
                }
            }
        }
        {
            // From here a press of Sign out ends the session being stored.
            std::lock_guard lock(m_mutex);
            m_storing = true;
        }
        try {
            persist(session);
        } catch (...) {
            settleStore(std::nullopt);
            throw;
        }
        // Stored: whoever ends it now has its tokens.
        unkept.reset();
        const bool kept = settleStore(session);
        // The item holds the new session now. A mark that names the ended
        // session cannot touch it, even where it cannot be cleared.
        if (mark && mark->identity) clearEndedMark(*mark);
        guard.reset();
        if (kept) {
            CrashReporting::setUser(session.userId);
            publish(std::nullopt);
        }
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

bool AuthService::settleStore(const std::optional<AuthSession>& stored) {
    bool kept = stored.has_value();
    {
        std::lock_guard lock(m_mutex);
        m_storing = false;
        for (const auto& signOut : m_signOuts) {
            if (signOut->awaitsStore) {
                // Pressed while the session was being stored: it ends that one.
                signOut->awaitsStore = false;
                if (stored) {
                    signOut->session = stored;
                    kept = false;
                }
            } else if (stored) {
                // Pressed before: the new session replaced what it ended.
                signOut->superseded = true;
            }
        }
        if (kept) {
            m_session = stored;
            m_spentInStore.reset();
            m_endedPending = false;
            m_keyringLocked = false;
        }
    }
    m_storeSettled.notify_all();
    return kept;
}

std::shared_ptr<AuthService::SignOut> AuthService::beginSignOut() {
    auto signOut = std::make_shared<SignOut>();
    {
        std::lock_guard lock(m_mutex);
        // A second press while a sign-out runs starts nothing: the one under
        // way already ends whatever there is to end. Only a sign-in since
        // brings something new to end, from the moment it begins to store it.
        const bool storing = m_storing;
        if (std::ranges::any_of(
                m_signOuts, [storing](const auto& open) { return storing ? open->awaitsStore : !open->superseded; }))
            return nullptr;
        signOut->awaitsStore = m_storing;
        // Signed out on purpose: nothing is waiting for the keyring.
        m_keyringLocked = false;
        if (m_inFlightRefresh) {
            m_inFlightRefresh->stop.request_stop();
            m_inFlightRefresh.reset();
        }
        // Dead from here for every new use: nothing hands out its token, and
        // no restore or renewal brings it back (endingMark).
        signOut->session = std::exchange(m_session, std::nullopt);
        m_spentInStore.reset();
        m_signOuts.push_back(signOut);
    }
    CrashReporting::setUser(std::nullopt);
    return signOut;
}

void AuthService::signOut(SignOutKind kind) {
    if (const auto ending = beginSignOut()) signOut(ending, kind);
}

void AuthService::signOut(const std::shared_ptr<SignOut>& ending, SignOutKind kind) {
    const UserAction action;
    std::optional<AuthSession> ended;
    {
        // Pressed while a sign-in stored its session: what this sign-out
        // ends is known once that write is over, which the keychain bounds.
        std::unique_lock lock(m_mutex);
        m_storeSettled.wait(lock, [&] { return !ending->awaitsStore; });
        ended = ending->session;
    }
    const bool owed = kind == SignOutKind::endAtService;
    // The service ends the held session meanwhile: the logout waits neither
    // for the keyring nor for the person's answer to its prompt, and a quit
    // during either gives it a short while to finish. Until the item is
    // settled, nothing else here sends it again.
    std::shared_ptr<Payment> payment;
    bool joined = false;
    if (ended)
        payment = claimPayment(*ended, joined);
    else
        Log::info("[auth] signing out of the session the keyring keeps: it is ended at the auth service once the "
                  "keyring lets it be read");
    // The stored session must go too, or the next start signs back in. It
    // is marked ended before anything touches the item, so that neither program reads it
    // again should the keychain refuse to remove it now, and with the logout
    // the service is owed until it has ended the session. From here the
    // sign-out holds, whatever the keychain or the service do next. The mark
    // is written under the guard that a sign-in writes under, so that the two
    // never cross: a sign-in stored first supersedes this sign-out.
    if (m_sharedDefaults) {
        const ItemGuard guard(*this, true);
        if (!ending->superseded) markEnded(ended, owed);
    }
    askToUnlockKeychain();
    Logout logout = payment ? payment->logout->finish() : Logout{};
    logout.joined = joined;
    // Nothing was held and no mark keeps the item from being read: its
    // session is ended at the service, outside the lock, before it goes.
    std::optional<AuthSession> unmarked;
    {
        const ItemGuard guard(*this, true);
        // Told with the generation of the session the sign-out ends.
        if (!guard.held()) reportLockUnavailable("sign_out", generationOf(ended));
        const auto mark = endedMark();
        // A sign-in meanwhile settled what the item held: nothing is left.
        // Without the lock a marked item stays as it is: the mark keeps it
        // from being read, and the next chance settles it.
        if (!ending->superseded && (guard.held() || !mark)) {
            const StoreRead item = readItem();
            if (mark) {
                std::optional<Paid> paid;
                // The caller hears of a failure of its own logout.
                if (!owed)
                    paid = Paid{item.session ? sessionFamily(*item.session) : std::string(),
                                Logout{Logout::Outcome::ended}, false};
                else if (payment)
                    paid = Paid{payment->family, logout, false};
                settleEndedItem(*mark, item, paid);
            } else if (!item.session || !ended || sessionFamily(*item.session) == sessionFamily(*ended)) {
                // Without a mark the item must go now, or it would be read
                // again; only a session begun after the press stays.
                if (owed && !ended && item.session) {
                    unmarked = item.session;
                } else {
                    try {
                        m_keychain->deleteItem();
                    } catch (const std::exception&) {
                    }
                }
            }
        }
    }
    const bool superseded = [&] {
        std::lock_guard lock(m_mutex);
        return ending->superseded;
    }();
    if (unmarked)
        (void)payThenSettle(*unmarked, true, true, true);
    else if (owed && !ended && !superseded)
        // The keyring kept the session when Sign out was pressed: now that
        // it may be read, the service ends it, and only then does it go.
        (void)payOwedLogout(true, true);
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_signOuts, ending);
    }
    // What is held now is published: nothing, or a session signed in while
    // this sign-out went on, which stays.
    publishSignedOut();
    // A logout another task sent is told by that one.
    if (logout.outcome == Logout::Outcome::failed && !logout.joined) std::rethrow_exception(logout.failure);
}

// --- access tokens ---

std::string AuthService::currentAccessToken() {
    const auto held = currentSession();
    if (!held) throw AuthError::notSignedIn();
    if (held->accessToken.empty()) {
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "current_access_token_empty",
                                             "userId=" + held->userId + " role=" + Telemetry::processRole());
        // Without the lock the item is left as it is: nothing is removed past
        // whoever holds it, and the next read under the lock decides.
        HeldLock lock(m_lock.acquire());
        if (lock.held()) (void)clearIfSameGeneration(*held, "current_access_token_empty", "token");
        lock.release();
        throw AuthError::notSignedIn();
    }
    if (isUsable(*held)) return held->accessToken;
    return refreshSingleFlight(false);
}

std::string AuthService::invalidateAndRefresh() {
    if (!isSignedIn()) throw AuthError::notSignedIn();
    return refreshSingleFlight(true);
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

std::optional<AuthSession> AuthService::refreshAndStore(const std::string& refreshToken, const std::string& operation) {
    return storeRotated(m_authClient->refreshSession(refreshToken), refreshToken, operation);
}

std::optional<AuthSession> AuthService::storeRotated(const AuthSession& fresh, const std::string& fromRefreshToken,
                                                     const std::string& operation) {
    // The caller holds the lock, but a sign-out that gave up waiting for it
    // writes without it: read the store again now that the answer is here.
    // What the store holds stays spent if the write below fails.
    std::optional<std::string> spent;
    try {
        const auto mark = endedMark();
        // A session the person ended is not renewed, whatever the store says.
        const bool ended = isEnded(fresh, mark);
        const auto text = ended ? std::nullopt : m_keychain->get();
        auto stored = text ? AuthSession::decode(*text) : std::nullopt;
        if (stored && isEnded(*stored, mark)) stored.reset();
        if (!stored) {
            Log::info("[auth] signed out while the session was refreshed; the refreshed session is dropped");
            setHeld(std::nullopt);
            setSpentInStore(std::nullopt);
            publishSignedOut();
            return std::nullopt;
        }
        if (stored->refreshToken != fromRefreshToken && !isSpentInStore(stored->refreshToken)) {
            Log::info("[auth] a new session was stored while the session was refreshed; adopting it");
            setSpentInStore(std::nullopt);
            adopt(*stored);
            return stored;
        }
        spent = stored->refreshToken;
        persist(fresh);
        setSpentInStore(std::nullopt);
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
        std::lock_guard lock(m_mutex);
        if (spent)
            m_spentInStore = spent;
        else if (!m_spentInStore)
            m_spentInStore = fromRefreshToken;
    }
    adopt(fresh);
    return fresh;
}

std::string AuthService::refreshHoldingLock(bool force) {
    HeldLock held(m_lock.acquire());
    if (!held.held()) {
        reportLockUnavailable("refresh");
        if (m_lock.heldByThisProgram()) throw AuthError::coordinationUnavailableHere();
        throw AuthError::coordinationUnavailable();
    }
    auto current = currentSession();
    const StoreRead store = reconcileStore(readStore());
    if (store.ended && (!current || isEnded(*current, store.mark))) {
        // Signed out by the person, here or in the other program: the held
        // session is not renewed, and not used any more.
        if (current) {
            Log::info("[auth] the session was ended; it is not renewed");
            setHeld(std::nullopt);
            publishSignedOut();
        }
        throw AuthError::notSignedIn();
    }
    const auto& stored = store.session;
    bool adoptedNewer = false;
    if (stored && (!current || stored->refreshToken != current->refreshToken) &&
        !isSpentInStore(stored->refreshToken)) {
        Log::info("[auth] reloaded a newer stored session before refreshing");
        adopt(*stored);
        current = stored;
        adoptedNewer = true;
    }
    if (!current) throw AuthError::notSignedIn();
    if (current->refreshToken.empty()) throw AuthError::notSignedIn();
    if (isUsable(*current) && (!force || adoptedNewer)) return current->accessToken;
    if (store.access == StoreAccess::locked || hasUnstoredRotation()) refuseUnstorableRefresh(store);
    std::optional<AuthSession> refreshed;
    try {
        refreshed = refreshAndStore(current->refreshToken, "refresh");
    } catch (const AuthError& e) {
        // The recovery reads and writes the store, so it keeps the lock.
        if (e.errorKind() == AuthError::Kind::refreshRejected)
            return recoverFromRejection(*current, e.rejection(), "refresh");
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
                                              const std::string& operation) {
    const std::string raw = AuthError::rejectionCode(rejection);
    captureFailure(raw, operation);
    const auto stored = loadStoredSession();
    AuthSession target = rejected;
    if (stored && stored->refreshToken != rejected.refreshToken && !isSpentInStore(stored->refreshToken)) {
        Log::info("[auth] " + raw + "; adopting the stored peer session");
        adopt(*stored);
        if (isUsable(*stored)) return stored->accessToken;
        target = *stored;
    }
    std::optional<AuthSession> held;
    try {
        held = refreshAndStore(target.refreshToken, operation);
    } catch (const AuthError& e) {
        if (e.errorKind() != AuthError::Kind::refreshRejected) throw;
        if (auto token = clearIfSameGeneration(target, AuthError::rejectionCode(e.rejection()), operation))
            return *token;
        throw AuthError::refreshFailed();
    }
    if (!held) throw AuthError::notSignedIn();
    return held->accessToken;
}

std::optional<std::string> AuthService::clearIfSameGeneration(const AuthSession& dead, const std::string& code,
                                                              const std::string& operation) {
    const auto stored = loadStoredSession();
    if (stored && stored->refreshToken != dead.refreshToken && !isSpentInStore(stored->refreshToken)) {
        Log::info("[auth] declined to clear; the store holds a different generation");
        adopt(*stored);
        if (isUsable(*stored)) return stored->accessToken;
        return std::nullopt;
    }
    captureFailure("session_dead", operation, code);
    try {
        m_keychain->deleteItem();
    } catch (const std::exception&) {
    }
    setHeld(std::nullopt);
    setSpentInStore(std::nullopt);
    publishSnapshot("Session expired. Please sign in again.");
    return std::nullopt;
}

} // namespace kestrovel

#include "auth/SessionState.h"

#include "auth/AuthError.h"
#include "auth/SupabaseAuthAPI.h"
#include "foundation/CrashReporting.h"
#include "foundation/KeychainStore.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "platform/TaskCancellation.h"

#include <algorithm>

namespace kestrovel {

namespace {

std::string describe(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->description();
    return e.what();
}

std::int32_t keychainStatusOf(const std::exception& e) {
    const auto* keychain = dynamic_cast<const KeychainError*>(&e);
    if (keychain && keychain->errorKind() == KeychainError::Kind::unhandled) return keychain->status();
    return KeychainStatus::internalError;
}

} // namespace

std::string sessionFamily(const AuthSession& session) {
    if (auto id = SupabaseAuthAPI::jwtStringClaim(session.accessToken, "session_id")) return "sid:" + *id;
    // Tokens that name no session: the refresh token's digest, which names
    // this generation only.
    return "rt:" + SupabaseAuthAPI::sha256Base64URL(session.refreshToken);
}

void reportRemoteSignOutFailure(const std::exception_ptr& failure, const std::string& consequence) {
    std::string description = "unknown failure";
    std::string logWords = description;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        description = describe(e);
        logWords = logDescription(e);
    } catch (...) {
    }
    Log::warning("remote sign-out failed: " + logWords + "; " + consequence);
    Telemetry::captureOperationalFailure(Telemetry::Category::auth, "remote_signout_failed", description);
}

SessionState::ItemGuard::ItemGuard(SessionState& state, bool toWrite)
    : m_release(toWrite ? state.m_lock.acquireToWrite() : state.m_lock.acquire()), m_marks(state.m_markMutex) {}

SessionState::ItemGuard::~ItemGuard() {
    release();
}

void SessionState::ItemGuard::release() {
    if (m_marks.owns_lock()) m_marks.unlock();
    if (m_release) {
        auto release = std::move(*m_release);
        m_release.reset();
        release();
    }
}

SessionState::SessionState(std::shared_ptr<KeychainStore> keychain, const AuthSessionLock& lock,
                           std::shared_ptr<Clock> clock, std::shared_ptr<UserDefaults> sharedDefaults)
    : m_keychain(std::move(keychain)), m_lock(lock), m_clock(std::move(clock)),
      m_sharedDefaults(std::move(sharedDefaults)) {
    m_endedPending = endedMark().has_value();
}

// --- what this program holds ---

SessionState::Reading SessionState::reading() const {
    std::lock_guard lock(m_mutex);
    return {m_session, m_version};
}

std::optional<AuthSession> SessionState::held() const {
    std::lock_guard lock(m_mutex);
    return m_session;
}

void SessionState::setHeldLocked(std::optional<AuthSession> session) {
    // Without a held session nothing stored is the past of one.
    if (!session) m_spentInStore.reset();
    m_session = std::move(session);
    ++m_version;
}

bool SessionState::hold(const std::optional<AuthSession>& session, std::uint64_t& version) {
    std::optional<AuthSession> decided = session;
    // The other program's sign-out marks its session before its logout goes.
    if (decided && isEnded(*decided, endedMark())) {
        Log::info("[auth] the session was ended meanwhile; it is not held");
        decided.reset();
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_version != version) return false;
        setHeldLocked(decided);
        version = m_version;
    }
    // Only the id ever reaches the crash reporter.
    CrashReporting::setUser(decided ? std::optional(decided->userId) : std::nullopt);
    return true;
}

void SessionState::holdNow(const std::optional<AuthSession>& session) {
    {
        std::lock_guard lock(m_mutex);
        setHeldLocked(session);
    }
    CrashReporting::setUser(session ? std::optional(session->userId) : std::nullopt);
}

AuthSnapshot SessionState::snapshot() const {
    AuthSnapshot snapshot;
    std::lock_guard lock(m_mutex);
    snapshot.isSignedIn = m_session.has_value();
    if (m_session) snapshot.email = m_session->email;
    snapshot.keyringLocked = keyringKeepsSessionLocked();
    snapshot.restoring = m_restoring && !m_session;
    return snapshot;
}

bool SessionState::setRestoring(bool restoring) {
    std::lock_guard lock(m_mutex);
    if (restoring && m_session) return false;
    m_restoring = restoring;
    return true;
}

SessionState::Current SessionState::holdsCurrent() {
    Reading now = reading();
    if (!now.held) return {};
    const auto mark = endedMark();
    std::optional<AuthSession> current;
    bool itemGone = false;
    if (isEnded(*now.held, mark)) {
        // The person ended it, here or in the other program.
    } else {
        const StoreRead item = lookAtItem();
        // What an unreadable item holds is told once it can be read.
        if (!item.readable()) return {now.held};
        // Its own family (a renewal of it, or its spent past) is still it.
        if (item.session &&
            (sessionFamily(*item.session) == sessionFamily(*now.held) || isSpentInStore(item.session->refreshToken)))
            return {now.held};
        // Gone since (the other program's sign-out is over, or it found the
        // session dead), or another session stored since, which is the one
        // to go on with.
        if (item.session && !isMarkedEnded(*item.session, mark)) current = item.session;
        itemGone = !item.session && !mark;
    }
    if (current)
        Log::info("[auth] the stored session changed since this program read it; going on with the stored one");
    else
        Log::info("[auth] the session was ended; it is not used any more");
    if (hold(current, now.version)) return {current, true, itemGone};
    return {held(), true};
}

// --- the keyring as this program last saw it ---

bool SessionState::keyringKeepsSessionLocked() const {
    if (!m_keyringLocked) return false;
    return !m_session || !m_session->isUsable(m_clock->now());
}

bool SessionState::keyringKeepsSession() const {
    std::lock_guard lock(m_mutex);
    return keyringKeepsSessionLocked();
}

bool SessionState::awaitsKeyring() const {
    std::lock_guard lock(m_mutex);
    return keyringKeepsSessionLocked() || m_spentInStore.has_value() || m_endedPending;
}

bool SessionState::endedPending() const {
    std::lock_guard lock(m_mutex);
    return m_endedPending;
}

bool SessionState::keyringLocked() const {
    std::lock_guard lock(m_mutex);
    return m_keyringLocked;
}

void SessionState::setKeyringLocked(bool locked) {
    std::lock_guard lock(m_mutex);
    m_keyringLocked = locked;
}

bool SessionState::hasUnstoredRotation() const {
    std::lock_guard lock(m_mutex);
    return m_spentInStore.has_value();
}

bool SessionState::isSpentInStore(const std::string& refreshToken) const {
    std::lock_guard lock(m_mutex);
    return m_spentInStore && *m_spentInStore == refreshToken;
}

void SessionState::setSpentInStore(std::optional<std::string> refreshToken) {
    std::lock_guard lock(m_mutex);
    m_spentInStore = std::move(refreshToken);
}

void SessionState::keepSpent(const std::optional<std::string>& spent, const std::string& fromRefreshToken) {
    std::lock_guard lock(m_mutex);
    if (spent)
        m_spentInStore = spent;
    else if (!m_spentInStore)
        m_spentInStore = fromRefreshToken;
}

// --- the item ---

SessionState::StoreRead SessionState::readItem() {
    return readItemBy(false);
}

SessionState::StoreRead SessionState::lookAtItem() {
    // A keyring that stopped answering would hold every request for the
    // D-Bus time-out; what it would have said is told at the next look.
    const TaskCancellation::Deadline bound(lookLimitSeconds);
    return readItemBy(true);
}

SessionState::StoreRead SessionState::readItemBy(bool onlyLook) {
    StoreRead read;
    std::optional<std::string> text;
    try {
        text = onlyLook ? m_keychain->peek() : m_keychain->get();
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

SessionState::StoreRead SessionState::readStore() {
    StoreRead read = readItem();
    auto mark = endedMark();
    // Before its mark is written (or where none can be), a sign-out under
    // way here already ends its session; it settles the item itself.
    const bool shared = mark.has_value();
    if (!mark) mark = endingMark();
    if (mark) {
        const auto current = held();
        const bool itemIsLater = read.readable() && read.session && !isMarkedEnded(*read.session, mark);
        const bool heldIsLater = current && !isMarkedEnded(*current, mark);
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

SessionState::StoreRead SessionState::reconcileStore(StoreRead store) {
    // An unreadable store still holds what it held: the mark stays.
    if (!store.readable()) return store;
    const auto current = held();
    if (!current || !store.session || !isSpentInStore(store.session->refreshToken)) {
        setSpentInStore(std::nullopt);
        return store;
    }
    try {
        persist(*current);
    } catch (const std::exception& e) {
        Log::warning("[auth] session kept in memory still cannot be stored: " + logDescription(e));
        store.status = keychainStatusOf(e);
        return store;
    }
    setSpentInStore(std::nullopt);
    Log::info("[auth] stored the session kept in memory");
    return {current};
}

bool SessionState::holdsNewerThan(const StoreRead& store) const {
    std::lock_guard lock(m_mutex);
    if (!m_session || !m_spentInStore) return false;
    return store.session && store.session->refreshToken == *m_spentInStore;
}

std::optional<AuthSession> SessionState::loadStoredSession() {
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

void SessionState::persist(const AuthSession& session) {
    const std::string text = session.encode();
    if (!text::isValidUtf8(text)) throw AuthError::refreshFailed();
    m_keychain->set(text);
}

void SessionState::removeItem() {
    m_keychain->deleteItem();
}

void SessionState::removeItemIfAllowed() {
    try {
        m_keychain->deleteItem();
    } catch (const std::exception&) {
    }
}

std::optional<AuthSession> SessionState::readItemOrThrow() {
    const auto text = m_keychain->get();
    return text ? AuthSession::decode(*text) : std::nullopt;
}

void SessionState::unlockKeyring(std::stop_token stop) {
    m_keychain->unlock(std::move(stop));
}

std::shared_ptr<void> SessionState::watchKeyring(std::function<void()> onChange) {
    return m_keychain->backend()->watchLocking(std::move(onChange));
}

void SessionState::migrateKeychainAccessGroup() {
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
        KeychainStore(m_keychain->service(), "dev-jwt", std::nullopt, m_keychain->backend()).deleteItem();
    } catch (const std::exception&) {
    }
}

// --- the mark ---

std::optional<SessionState::Mark> SessionState::endedMark() const {
    if (!m_sharedDefaults) return std::nullopt;
    try {
        return PendingSecretRemoval::find(*m_sharedDefaults, m_keychain->account());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool SessionState::isMarkedEnded(const AuthSession& session, const std::optional<Mark>& mark) {
    return mark && (!mark->identity || *mark->identity == sessionFamily(session));
}

bool SessionState::isEnded(const AuthSession& session, const std::optional<Mark>& mark) const {
    return isMarkedEnded(session, mark) || isMarkedEnded(session, endingMark());
}

std::optional<SessionState::Mark> SessionState::endingMark() const {
    std::lock_guard lock(m_mutex);
    std::optional<Mark> mark;
    for (const auto& signOut : m_signOuts) {
        // A sign-in stored since ends nothing of its own.
        if (signOut->superseded) continue;
        if (!signOut->session) return Mark{m_keychain->account(), std::nullopt, true};
        if (!mark) mark = Mark{m_keychain->account(), sessionFamily(*signOut->session), true};
    }
    return mark;
}

bool SessionState::logoutOwed(const Mark& mark) {
    // A mark that names nothing was set with nothing held, so nothing was
    // ended at the service then.
    return mark.logoutOwed || !mark.identity;
}

bool SessionState::clearEndedMark(const Mark& mark) {
    {
        std::lock_guard lock(m_mutex);
        m_endedPending = false;
    }
    // A mark that stays names a session nothing holds any more: it costs
    // nothing but another look at the item.
    if (!m_sharedDefaults || PendingSecretRemoval::remove(*m_sharedDefaults, mark)) return true;
    Log::warning("[auth] could not clear the mark of the signed-out session's keychain item");
    return false;
}

void SessionState::rewriteEndedMark(const Mark& mark, const Mark& replacement) {
    if (m_sharedDefaults && mark != replacement && !PendingSecretRemoval::replace(*m_sharedDefaults, mark, replacement))
        Log::warning("[auth] could not update the mark of the signed-out session's keychain item");
}

void SessionState::settleEndedItem(const Mark& mark, const StoreRead& item, const std::optional<Paid>& paid) {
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
        if (paid && paid->ended && mark.identity == paid->family) {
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
        const bool endedHere = paid && paid->family == sessionFamily(*item.session) && paid->ended;
        if (!endedHere) {
            // The item is the only copy of a session the service still holds
            // alive: it stays, and from now on the mark names it.
            if (identity) rewriteEndedMark(mark, {mark.account, identity, true});
            if (!paid || !paid->failure || paid->quiet) return;
            if (paid->report)
                reportRemoteSignOutFailure(paid->failure,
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

// --- sign-out and sign-in ---

std::shared_ptr<SessionState::SignOut> SessionState::press() {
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
        // Dead from here for every new use: nothing hands out its token, and
        // no flow that read it before brings it back (the version moves on).
        signOut->session = std::exchange(m_session, std::nullopt);
        m_spentInStore.reset();
        ++m_version;
        m_signOuts.push_back(signOut);
    }
    CrashReporting::setUser(std::nullopt);
    return signOut;
}

std::optional<AuthSession> SessionState::awaitEnded(const std::shared_ptr<SignOut>& signOut) {
    std::unique_lock lock(m_mutex);
    m_storeSettled.wait(lock, [&] { return !signOut->awaitsStore; });
    return signOut->session;
}

bool SessionState::superseded(const std::shared_ptr<SignOut>& signOut) const {
    std::lock_guard lock(m_mutex);
    return signOut->superseded;
}

bool SessionState::markEnded(const std::shared_ptr<SignOut>& signOut, bool logoutOwed) {
    if (!m_sharedDefaults) return false;
    // Under the mark mutex alone: a sign-in of this program stored first
    // supersedes this sign-out, one stored afterwards settles this mark.
    const std::lock_guard marks(m_markMutex);
    std::optional<std::string> family;
    {
        std::lock_guard lock(m_mutex);
        if (signOut->superseded) return true;
        m_endedPending = true;
        if (signOut->session) family = sessionFamily(*signOut->session);
    }
    if (PendingSecretRemoval::add(*m_sharedDefaults, m_keychain->account(), family, logoutOwed)) return true;
    // Without the mark only the removal ends the item.
    Log::warning("[auth] could not record that the signed-out session's keychain item is to be removed");
    std::lock_guard lock(m_mutex);
    m_endedPending = false;
    return false;
}

void SessionState::finish(const std::shared_ptr<SignOut>& signOut) {
    std::lock_guard lock(m_mutex);
    std::erase(m_signOuts, signOut);
}

void SessionState::beginStore() {
    std::lock_guard lock(m_mutex);
    m_storing = true;
}

bool SessionState::settleStore(const std::optional<AuthSession>& stored) {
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
        if (stored) ++m_version;
        if (kept) {
            setHeldLocked(stored);
            m_endedPending = false;
            m_keyringLocked = false;
        }
    }
    m_storeSettled.notify_all();
    if (kept) CrashReporting::setUser(stored->userId);
    return kept;
}

} // namespace kestrovel

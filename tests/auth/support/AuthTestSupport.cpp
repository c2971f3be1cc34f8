/*
 * Implements the auth test doubles. FakeAuthClient counts each call and hands it to an optional
 * handler, otherwise answering with a session dated from the shared fake clock.
 * ScriptedBrowserSession runs its `onOpen` script on a thread of its own once started, and
 * `scriptedBrowser` builds a factory that makes these sessions and can log them. ServiceRig wires
 * the fake clock, a fake sleeper, an in-memory keychain backend and a lock file in a temporary
 * directory into a real AuthService. `store` and `stored` go straight to the same backend, so a
 * test can seed or inspect what the service persisted.
 */
#include "support/AuthTestSupport.h"

namespace kestrovel::test {

// A set handler wins. Otherwise sign-in shares the generation counter with refresh, so the two
// never hand out the same tokens.
AuthSession FakeAuthClient::signInWithGoogle(const std::string& redirectTo) {
    if (onSignIn) return onSignIn(redirectTo);
    return rotated();
}

// The count rises before the handler runs, so it includes calls whose handler throws. By default
// the given tokens are echoed back with an expiry 3600 seconds past the fake clock.
AuthSession FakeAuthClient::setSession(const std::string& accessToken, const std::string& refreshToken) {
    ++m_setSessions;
    if (onSetSession) return onSetSession(accessToken, refreshToken);
    return makeSession(accessToken, refreshToken, m_clock->now() + 3600);
}

// The token is recorded under the mutex before the handler runs. A throwing refresh is therefore
// still logged, and `refreshTokensSeen` returns a copy taken under the same mutex.
AuthSession FakeAuthClient::refreshSession(const std::string& refreshToken) {
    ++m_refreshes;
    {
        std::lock_guard lock(m_mutex);
        m_refreshTokens.push_back(refreshToken);
    }
    if (onRefresh) return onRefresh(refreshToken);
    return rotated();
}

void FakeAuthClient::signOut(const AuthSession& session) {
    ++m_signOuts;
    if (onSignOut) onSignOut(session);
}

// The atomic pre-increment gives the first call "access-1"/"refresh-1" and the next
// "access-2"/"refresh-2", and it keeps numbers distinct across concurrent calls.
AuthSession FakeAuthClient::rotated() {
    const int n = ++m_generation;
    return makeSession("access-" + std::to_string(n), "refresh-" + std::to_string(n), m_clock->now() + 3600);
}

std::vector<std::string> FakeAuthClient::refreshTokensSeen() const {
    std::lock_guard lock(m_mutex);
    return m_refreshTokens;
}

ScriptedBrowserSession::ScriptedBrowserSession(std::string url, BrowserSignInFlow::Completion completion, OnOpen onOpen,
                                               bool starts)
    : m_url(std::move(url)), m_completion(std::move(completion)), m_onOpen(std::move(onOpen)), m_starts(starts) {}

// Calling join on the thread that is running would throw std::system_error, so that case detaches
// instead.
ScriptedBrowserSession::~ScriptedBrowserSession() {
    if (!m_thread.joinable()) return;
    // The last owner may be the browser's own thread, finishing the flow.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

// Returns false and starts nothing when `m_starts` is false, like a browser that will not open.
// Without `onOpen` it reports success but never completes. The thread captures copies of the URL,
// completion and script rather than `this`.
bool ScriptedBrowserSession::start() {
    if (!m_starts) return false;
    if (m_onOpen)
        m_thread =
            std::thread([url = m_url, completion = m_completion, onOpen = m_onOpen] { onOpen(url, completion); });
    return true;
}

// Each call makes a new session. With a log, the session and its callback scheme are appended at
// the same index under the log's mutex, and the log's shared_ptr keeps the session alive.
BrowserSignInFlow::SessionFactory scriptedBrowser(ScriptedBrowserSession::OnOpen onOpen, bool starts,
                                                  std::shared_ptr<BrowserLog> log) {
    return [onOpen, starts, log](const std::string& url, const std::optional<std::string>& scheme,
                                 BrowserSignInFlow::Completion completion) -> std::shared_ptr<BrowserAuthSession> {
        auto session = std::make_shared<ScriptedBrowserSession>(url, std::move(completion), onOpen, starts);
        if (log) {
            std::lock_guard lock(log->mutex);
            log->sessions.push_back(session);
            log->schemes.push_back(scheme);
        }
        return session;
    };
}

AuthSession makeSession(const std::string& access, const std::string& refresh, double expiresAt,
                        const std::string& email) {
    return AuthSession{access, refresh, expiresAt, "8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10", email, std::nullopt};
}

// `dir`, `clock`, `sleeper` and `backend` are set by their member initializers before this body
// runs. The lock file therefore lives in this rig's own temporary directory. Passing nullptr
// instead of the fake sleeper makes the lock really wait between attempts.
ServiceRig::ServiceRig(double lockTimeout, bool realSleeper, AuthService::UnlockPrompts prompts,
                       std::shared_ptr<UserDefaults> sharedDefaults) {
    lockPath = dir.path() / "auth-session.lock";
    client = std::make_shared<FakeAuthClient>(clock);
    keychain = std::make_shared<KeychainStore>("app.kestrovel.mac", AuthService::keychainAccount,
                                               std::string(KeychainStore::kestrovelSharedAccessGroup), backend);
    service = std::make_shared<AuthService>(
        client, keychain, AuthSessionLock::fileLock(lockPath, lockTimeout, realSleeper ? nullptr : sleeper), clock,
        prompts, std::move(sharedDefaults));
}

// Uses the same service, account and access group as the KeychainStore built in the constructor,
// so `store` and `stored` address the item the service itself reads and writes.
KeychainBackend::Query ServiceRig::item() const {
    return {"app.kestrovel.mac", AuthService::keychainAccount, std::string(KeychainStore::kestrovelSharedAccessGroup)};
}

// Writes straight to the backend, bypassing the service and the KeychainStore.
void ServiceRig::store(const AuthSession& session) {
    backend->put(item(), session.encode(), KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
}

// Returns nullopt when no item exists; otherwise it returns whatever decoding the stored bytes
// yields.
std::optional<AuthSession> ServiceRig::stored() const {
    auto it = backend->item(item());
    if (!it) return std::nullopt;
    return AuthSession::decode(it->data);
}

} // namespace kestrovel::test

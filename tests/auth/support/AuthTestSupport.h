#pragma once

// Shared pieces of the auth tests: a scriptable hosted-auth client, sessions
// with chosen expiries, and a session service over an in-memory keychain and
// a real lock file.

#include "auth/AuthService.h"
#include "auth/BrowserSignInFlow.h"
#include "auth/SupabaseAuthClienting.h"
#include "foundation/KeychainStore.h"
#include "support/FakeKeychain.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovel::test {

// Every call runs the matching handler; without one it answers a plausible
// default. Records the refresh tokens it was given.
class FakeAuthClient final : public SupabaseAuthClienting {
public:
    explicit FakeAuthClient(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {}

    std::function<AuthSession(const std::string& redirectTo)> onSignIn;
    std::function<AuthSession(const std::string& access, const std::string& refresh)> onSetSession;
    std::function<AuthSession(const std::string& refresh)> onRefresh;
    std::function<void(const AuthSession& session)> onSignOut;

    AuthSession signInWithGoogle(const std::string& redirectTo) override;
    AuthSession setSession(const std::string& accessToken, const std::string& refreshToken) override;
    AuthSession refreshSession(const std::string& refreshToken) override;
    void signOut(const AuthSession& session) override;

    // A new generation: "access-N"/"refresh-N", valid for an hour.
    AuthSession rotated();

    std::vector<std::string> refreshTokensSeen() const;
    int refreshCount() const { return m_refreshes.load(); }
    int setSessionCount() const { return m_setSessions.load(); }
    int signOutCount() const { return m_signOuts.load(); }

private:
    std::shared_ptr<Clock> m_clock;
    std::atomic<int> m_generation{0};
    std::atomic<int> m_refreshes{0};
    std::atomic<int> m_setSessions{0};
    std::atomic<int> m_signOuts{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_refreshTokens;
};

// A browser that does what `onOpen` says on a thread of its own (completing
// with a URL or an error, or never), like a real browser coming back later.
class ScriptedBrowserSession final : public BrowserAuthSession {
public:
    using OnOpen = std::function<void(const std::string& url, const BrowserSignInFlow::Completion& completion)>;
    ScriptedBrowserSession(std::string url, BrowserSignInFlow::Completion completion, OnOpen onOpen, bool starts);
    ~ScriptedBrowserSession() override;
    void setPresentationContextProvider(std::shared_ptr<PresentationAnchor>) override {}
    bool start() override;
    void cancel() override { ++cancels; }
    std::atomic<int> cancels{0};

private:
    std::string m_url;
    BrowserSignInFlow::Completion m_completion;
    OnOpen m_onOpen;
    bool m_starts;
    std::thread m_thread;
};

struct BrowserLog {
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedBrowserSession>> sessions;
    std::vector<std::optional<std::string>> schemes;
};

BrowserSignInFlow::SessionFactory scriptedBrowser(ScriptedBrowserSession::OnOpen onOpen, bool starts = true,
                                                  std::shared_ptr<BrowserLog> log = nullptr);

AuthSession makeSession(const std::string& access, const std::string& refresh, double expiresAt,
                        const std::string& email = "ada@example.com");

// A session service as both programs build it, over test doubles.
struct ServiceRig {
    // `realSleeper`: the lock really waits between attempts. `prompts`: as the
    // tray application (ask) or the helper (never).
    // `sharedDefaults`: the settings both programs share (null: none).
    explicit ServiceRig(double lockTimeout = 10, bool realSleeper = false,
                        AuthService::UnlockPrompts prompts = AuthService::UnlockPrompts::never,
                        std::shared_ptr<UserDefaults> sharedDefaults = nullptr);

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
    std::shared_ptr<FakeKeychain> backend = std::make_shared<FakeKeychain>();
    TempDir dir;
    std::filesystem::path lockPath;
    std::shared_ptr<FakeAuthClient> client;
    std::shared_ptr<KeychainStore> keychain;
    std::shared_ptr<AuthService> service;

    KeychainBackend::Query item() const;
    void store(const AuthSession& session);
    std::optional<AuthSession> stored() const;
    double now() const { return clock->now(); }
};

} // namespace kestrovel::test

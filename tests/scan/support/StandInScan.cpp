#include "support/StandInScan.h"

#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/Clock.h"
#include "platform/SleepWakeObserver.h"
#include "run/ScanRunLock.h"
#include "server/HttpSession.h"
#include "sources/IcsEventStore.h"
#include "sources/MessagesSender.h"
#include "support/FakeUserDefaults.h"
#include "support/ScanCalendars.h"

#include <nlohmann/json.hpp>

namespace kestrovel::test {

namespace {

// Every access token in a session reply reaching the auth client becomes one
// the heartbeat stand-in takes.
class IssuedTokens final : public HttpSession {
public:
    explicit IssuedTokens(standin::HeartbeatStandIn& service) : m_service(service) {}
    HttpResponse send(const HttpRequest& request, std::stop_token stop) override {
        // The real request goes out first, and the reply is returned unchanged whatever its body
        // holds.
        HttpResponse reply = m_inner->send(request, stop);
        // Parsing with exceptions turned off gives a discarded value for a non-JSON body, so error
        // pages pass through without a token being taken.
        const auto json = nlohmann::json::parse(reply.body, nullptr, false);
        if (json.is_object() && json.contains("access_token") && json["access_token"].is_string())
            m_service.acceptToken(json["access_token"].get<std::string>());
        return reply;
    }

private:
    standin::HeartbeatStandIn& m_service;
    std::shared_ptr<HttpSession> m_inner = std::make_shared<CurlHttpSession>();
};

// The helper's client, which can also sign in through the browser, as the
// tray application's can.
class SigningInClient final : public SupabaseAuthClienting {
public:
    SigningInClient(std::shared_ptr<SupabaseAuthClienting> inner, std::function<AuthSession()> signIn)
        : m_inner(std::move(inner)), m_signIn(std::move(signIn)) {}
    // The string argument is ignored; the hook's session is returned as the outcome of the browser
    // sign-in.
    AuthSession signInWithGoogle(const std::string&) override { return m_signIn(); }
    AuthSession setSession(const std::string& accessToken, const std::string& refreshToken) override {
        return m_inner->setSession(accessToken, refreshToken);
    }
    AuthSession refreshSession(const std::string& refreshToken) override {
        return m_inner->refreshSession(refreshToken);
    }
    void signOut(const AuthSession& session) override { m_inner->signOut(session); }

private:
    std::shared_ptr<SupabaseAuthClienting> m_inner;
    std::function<AuthSession()> m_signIn;
};

// Hands out fixed tokens and never calls back, so the runner never learns of a sleep or a wake.
class NoSleepWake final : public SleepWakeObserver {
public:
    Token addWillSleepObserver(Callback) override { return 1; }
    Token addDidWakeObserver(Callback) override { return 2; }
    void removeObserver(Token) override {}
};

} // namespace

std::shared_ptr<HeartbeatEnvironment> StandInScan::environment(bool unlockPrompts) const {
    HeartbeatEnvironment::Platform p;
    p.keychainUnlockPrompts = unlockPrompts;
    p.keychain = keychain;
    p.clock = clock;
    p.workspaceNotificationCenter = sleepWake ? sleepWake : std::make_shared<NoSleepWake>();
    p.sharedDefaults = sharedDefaults;
    p.eventStore = std::make_shared<IcsEventStore>(home / "Library" / "Calendars");
    p.standardDefaults = std::make_shared<FakeUserDefaults>();
    p.environment = std::map<std::string, std::string>{};
    p.sessionLockPath = sessionLockPath();
    p.serverRetrySleeper = serverRetrySleeper;
    p.appVersion = "1.0";
    // A session of its own: its kept-alive connections close with the
    // program instead of holding the stand-in's stop up.
    p.session = std::make_shared<CurlHttpSession>();
    std::shared_ptr<SupabaseAuthClienting> client = std::make_shared<RefreshOnlySupabaseAuthClient>(
        SupabaseConfig{auth.baseURL(), standin::AuthStandIn::defaultAnonKey}, std::make_shared<IssuedTokens>(service),
        clock);
    // Wrapped only when signIn is set; otherwise the client can only set or refresh a session.
    if (signIn) client = std::make_shared<SigningInClient>(std::move(client), signIn);
    auto sender =
        std::make_shared<MessagesSender>([](const std::string&) {}, std::make_shared<FakeUserDefaults>(), 90, 20);
    const HeartbeatRuntimeConfig settings = HeartbeatRuntimeConfig::make(
        service.baseURL(), "+15555550100", UserInstructions{"alerts", std::nullopt}, testMode, true, false);
    // Each environment gets a fresh in-memory store, so programs built from one StandInScan share
    // only the keychain and the lock files, not stored state.
    return std::make_shared<HeartbeatEnvironment>(
        std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::inMemoryOpener()), std::move(client),
        [settings] { return settings; }, [] { return std::optional<std::string>("Test Mac"); }, sender, p);
}

std::unique_ptr<ScanCore> StandInScan::core(std::shared_ptr<HeartbeatEnvironment> environment) const {
    // The clock pointer is copied into the lambda, so the core reads the test's clock and does not
    // depend on the StandInScan that built it staying alive.
    auto now = clock;
    return std::make_unique<ScanCore>(
        std::move(environment), SchedulerSchedule::production, ScanRunLock::fileLock(scanLockPath()), nullptr,
        [now] { return now->now(); }, [] { return zone("Europe/Berlin"); });
}

} // namespace kestrovel::test

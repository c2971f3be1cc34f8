// Figures of the session service:
//  - ten concurrent currentAccessToken calls on an expiring session reach the
//    loopback auth stand-in with exactly one refresh request (counter
//    refresh_requests, per round);
//  - with a valid session a call takes no lock, and checks that the shared
//    state still holds the session (one read of the shared settings and one
//    of the keychain item): its cost against one bare read of the keychain
//    item (the real Secret Service under scripts/with-keyring, else the
//    in-memory fake; the label says which);
//  - what a sign-out does before its logout goes: the mark in the shared
//    settings.

#include "auth/AuthService.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/FileLogSink.h"
#include "foundation/KeychainStore.h"
#include "foundation/PendingSecretRemoval.h"
#include "platform/UserDefaults.h"

#include "AuthStandIn.h"
#include "support/FakeKeychain.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <barrier>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace kestrovel;

namespace {

bool realKeyring() {
    return std::getenv("KESTROVEL_KEYRING_AVAILABLE") != nullptr;
}

std::shared_ptr<KeychainStore> keychainItem() {
    auto backend = realKeyring() ? KeychainBackend::system() : std::make_shared<test::FakeKeychain>();
    return std::make_shared<KeychainStore>("app.kestrovel.mac.bench", "auth-session-" + std::to_string(::getpid()),
                                           std::string(KeychainStore::kestrovelSharedAccessGroup), backend);
}

AuthSession converted(const std::string& json) {
    return SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(json, 0));
}

void BM_TenConcurrentCallsOnAnExpiringSession(benchmark::State& state) {
    test::TempDir dir;
    standin::AuthStandIn server;
    server.setParentReturnsActive(false);
    server.start();
    auto keychain = std::make_shared<KeychainStore>("app.kestrovel.mac.bench", "auth-session",
                                                    std::string(KeychainStore::kestrovelSharedAccessGroup),
                                                    std::make_shared<test::FakeKeychain>());
    AuthService service(std::make_shared<RefreshOnlySupabaseAuthClient>(
                            SupabaseConfig{server.baseURL(), standin::AuthStandIn::defaultAnonKey}),
                        keychain, AuthSessionLock::fileLock(dir.path() / "auth-session.lock", 10));
    constexpr int kCallers = 10;
    std::size_t rounds = 0, refreshes = 0, distinctTokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const AuthSession due = converted(server.mintSession(30));
        keychain->set(due.encode());
        service.adopt(due);
        server.clearReceived();
        std::vector<std::string> tokens(kCallers);
        std::barrier start(kCallers + 1);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i)
            callers.emplace_back([&, i] {
                start.arrive_and_wait();
                tokens[i] = service.currentAccessToken();
            });
        state.ResumeTiming();
        start.arrive_and_wait();
        for (auto& t : callers)
            t.join();
        state.PauseTiming();
        ++rounds;
        refreshes += server.refreshRequestCount();
        std::sort(tokens.begin(), tokens.end());
        distinctTokens += static_cast<std::size_t>(std::unique(tokens.begin(), tokens.end()) - tokens.begin());
        state.ResumeTiming();
    }
    state.counters["refresh_requests"] = static_cast<double>(refreshes) / static_cast<double>(rounds);
    state.counters["distinct_tokens"] = static_cast<double>(distinctTokens) / static_cast<double>(rounds);
}
BENCHMARK(BM_TenConcurrentCallsOnAnExpiringSession)->Iterations(50)->UseRealTime();

void BM_AccessTokenWithValidSession(benchmark::State& state) {
    test::TempDir dir;
    auto keychain = keychainItem();
    AuthService service(std::make_shared<FailingSupabaseAuthClient>("bench"), keychain,
                        AuthSessionLock::fileLock(dir.path() / "auth-session.lock", 10), nullptr,
                        AuthService::UnlockPrompts::never,
                        std::make_shared<PlistFileUserDefaults>("app.kestrovel.shared", dir.path()));
    const AuthSession s{"access",        "refresh",   4102444800.0, "8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10",
                        "a@example.com", std::nullopt};
    keychain->set(s.encode());
    service.adopt(s);
    for (auto _ : state)
        benchmark::DoNotOptimize(service.currentAccessToken());
    keychain->deleteItem();
    state.SetLabel(realKeyring() ? "secret service" : "in-memory keychain");
}
BENCHMARK(BM_AccessTokenWithValidSession);

void BM_KeychainItemReadBare(benchmark::State& state) {
    auto keychain = keychainItem();
    keychain->set(AuthSession{"access", "refresh", 4102444800.0, "U", "a@example.com", std::nullopt}.encode());
    for (auto _ : state)
        benchmark::DoNotOptimize(keychain->get());
    keychain->deleteItem();
    state.SetLabel(realKeyring() ? "secret service" : "in-memory keychain");
}
BENCHMARK(BM_KeychainItemReadBare);

void BM_SignOutMarkBeforeTheLogout(benchmark::State& state) {
    test::TempDir dir;
    PlistFileUserDefaults shared("app.kestrovel.shared", dir.path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(PendingSecretRemoval::add(shared, "auth-session", "sid:bench", true));
        state.PauseTiming();
        PendingSecretRemoval::remove(shared, "auth-session");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SignOutMarkBeforeTheLogout);

} // namespace

int main(int argc, char** argv) {
    // Log lines of the runs land in a temporary HOME, never the real one.
    test::TempHome home;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FileLogSink::shared().flush();
    return 0;
}

// The other program, for the two-process tests: builds the session service
// as the helper does (refresh-only client, the shared keychain item, the
// session lock file), restores, asks for a token and prints the outcome:
//   auth_AuthPeer URL SERVICE ACCOUNT LOCK-PATH (token|force) [HOLD-DIR]
// prints "token <access token>" or "error <code>".
// With HOLD-DIR, a refresh that the service has answered is held back, as on
// a slow network: the peer creates HOLD-DIR/held, then waits for HOLD-DIR/go
// before it goes on with the answer (still holding the session lock).

#include "auth/AuthService.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/KeychainStore.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace kestrovel;
namespace fs = std::filesystem;

class HeldRefreshClient final : public SupabaseAuthClienting {
public:
    HeldRefreshClient(std::shared_ptr<SupabaseAuthClienting> inner, fs::path holdDir)
        : m_inner(std::move(inner)), m_holdDir(std::move(holdDir)) {}
    AuthSession signInWithGoogle(const std::string& redirectTo) override {
        return m_inner->signInWithGoogle(redirectTo);
    }
    AuthSession setSession(const std::string& accessToken, const std::string& refreshToken) override {
        return m_inner->setSession(accessToken, refreshToken);
    }
    AuthSession refreshSession(const std::string& refreshToken) override {
        AuthSession answer = m_inner->refreshSession(refreshToken);
        std::ofstream(m_holdDir / "held.tmp").flush();
        fs::rename(m_holdDir / "held.tmp", m_holdDir / "held");
        // Bounded, so a test that died never leaves this process behind.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(m_holdDir / "go") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return answer;
    }
    void signOut(const AuthSession& session) override { m_inner->signOut(session); }

private:
    std::shared_ptr<SupabaseAuthClienting> m_inner;
    fs::path m_holdDir;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: auth_AuthPeer URL SERVICE ACCOUNT LOCK-PATH (token|force) [HOLD-DIR]\n";
        return 2;
    }
    const std::string action = argv[5];
    std::shared_ptr<SupabaseAuthClienting> client =
        std::make_shared<RefreshOnlySupabaseAuthClient>(SupabaseConfig{argv[1], "local-demo-anon-key"});
    if (argc == 7) client = std::make_shared<HeldRefreshClient>(client, argv[6]);
    auto keychain =
        std::make_shared<KeychainStore>(argv[2], argv[3], std::string(KeychainStore::kestrovelSharedAccessGroup));
    AuthService service(client, keychain, AuthSessionLock::fileLock(argv[4], AuthSessionLock::defaultTimeoutSeconds));
    service.restoreFromKeychain();
    try {
        const std::string token = action == "force" ? service.invalidateAndRefresh() : service.currentAccessToken();
        std::cout << "token " << token << std::endl;
    } catch (const AuthError& e) {
        std::cout << "error " << e.code() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
    }
    return 0;
}

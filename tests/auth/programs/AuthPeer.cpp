// The other program, for the two-process tests: builds the session service
// as the helper does (refresh-only client, the shared keychain item, the
// session lock file), restores, asks for a token and prints the outcome:
//   auth_AuthPeer [--shared-defaults PLIST] URL SERVICE ACCOUNT LOCK-PATH
//                 (token|force|restore) [HOLD-DIR]
// prints "token <access token>" or "error <code>"; "restore" only restores
// (paying a logout the service is still owed) and prints "session <access
// token>" or "no session".
// PLIST is the domain file of the settings both programs read, where a
// signed-out session's item stays marked.
// With HOLD-DIR, a refresh or logout that the service has answered is held
// back, as on a slow network: the peer creates HOLD-DIR/held, then waits for
// HOLD-DIR/go before it goes on with the answer (holding whatever it held
// while the service answered).

#include "auth/AuthService.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/KeychainStore.h"
#include "platform/UserDefaults.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrovel;
namespace fs = std::filesystem;

class HeldAnswerClient final : public SupabaseAuthClienting {
public:
    HeldAnswerClient(std::shared_ptr<SupabaseAuthClienting> inner, fs::path holdDir)
        : m_inner(std::move(inner)), m_holdDir(std::move(holdDir)) {}
    AuthSession signInWithGoogle(const std::string& redirectTo) override {
        return m_inner->signInWithGoogle(redirectTo);
    }
    AuthSession setSession(const std::string& accessToken, const std::string& refreshToken) override {
        return m_inner->setSession(accessToken, refreshToken);
    }
    AuthSession refreshSession(const std::string& refreshToken) override {
        AuthSession answer = m_inner->refreshSession(refreshToken);
        hold();
        return answer;
    }
    void signOut(const AuthSession& session) override {
        m_inner->signOut(session);
        hold();
    }

private:
    void hold() const {
        std::ofstream(m_holdDir / "held.tmp").flush();
        fs::rename(m_holdDir / "held.tmp", m_holdDir / "held");
        // Bounded, so a test that died never leaves this process behind.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(m_holdDir / "go") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::shared_ptr<SupabaseAuthClienting> m_inner;
    fs::path m_holdDir;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::shared_ptr<UserDefaults> sharedDefaults;
    if (args.size() >= 2 && args[0] == "--shared-defaults") {
        const fs::path file = args[1];
        sharedDefaults = std::make_shared<PlistFileUserDefaults>(file.stem().string(), file.parent_path());
        args.erase(args.begin(), args.begin() + 2);
    }
    const bool knownAction = args.size() >= 5 && (args[4] == "token" || args[4] == "force" || args[4] == "restore");
    if (!knownAction || args.size() > 6) {
        std::cerr << "usage: auth_AuthPeer [--shared-defaults PLIST] URL SERVICE ACCOUNT LOCK-PATH "
                     "(token|force|restore) [HOLD-DIR]\n";
        return 2;
    }
    const std::string& action = args[4];
    std::shared_ptr<SupabaseAuthClienting> client =
        std::make_shared<RefreshOnlySupabaseAuthClient>(SupabaseConfig{args[0], "local-demo-anon-key"});
    if (args.size() == 6) client = std::make_shared<HeldAnswerClient>(client, args[5]);
    auto keychain =
        std::make_shared<KeychainStore>(args[1], args[2], std::string(KeychainStore::kestrovelSharedAccessGroup));
    AuthService service(client, keychain, AuthSessionLock::fileLock(args[3], AuthSessionLock::defaultTimeoutSeconds),
                        nullptr, AuthService::UnlockPrompts::never, sharedDefaults);
    service.restoreFromKeychain();
    if (action == "restore") {
        const auto held = service.currentSession();
        std::cout << (held ? "session " + held->accessToken : std::string("no session")) << std::endl;
        return 0;
    }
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

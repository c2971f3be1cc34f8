// The other program, for the two-process tests: builds the session service
// as the helper does (refresh-only client, the shared keychain item, the
// session lock file), restores, asks for a token and prints the outcome:
//   auth_AuthPeer URL SERVICE ACCOUNT LOCK-PATH (token|force)
// prints "token <access token>" or "error <code>".

#include "auth/AuthService.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "foundation/KeychainStore.h"

#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    using namespace kestrovel;
    if (argc != 6) {
        std::cerr << "usage: auth_AuthPeer URL SERVICE ACCOUNT LOCK-PATH (token|force)\n";
        return 2;
    }
    const std::string action = argv[5];
    auto client = std::make_shared<RefreshOnlySupabaseAuthClient>(SupabaseConfig{argv[1], "local-demo-anon-key"});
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

/*
 * Builds closures that read the settings and the access token afresh on every call. strict lets
 * token errors escape, while bestEffort drops them and sends no token.
 */
#include "auth/ServerAccessConfig.h"

#include "auth/AuthService.h"

namespace kestrovel {

ServiceConfigProvider ServerAccessConfig::strict(RuntimeConfigProvider runtimeConfig,
                                                 std::shared_ptr<AuthService> auth) {
    return [runtimeConfig = std::move(runtimeConfig), auth = std::move(auth)] {
        ServiceConfig config;
        config.serverURL = runtimeConfig().serverURL;
        config.accessToken = auth->currentAccessToken();
        return config;
    };
}

ServiceConfigProvider ServerAccessConfig::bestEffort(RuntimeConfigProvider runtimeConfig,
                                                     std::shared_ptr<AuthService> auth) {
    return [runtimeConfig = std::move(runtimeConfig), auth = std::move(auth)] {
        ServiceConfig config;
        config.serverURL = runtimeConfig().serverURL;
        try {
            // A failure of any type leaves the request with the server URL and no token.
            config.accessToken = auth->currentAccessToken();
        } catch (...) {
            config.accessToken.reset();
        }
        return config;
    };
}

ServerClient::TokenRefresher ServerAccessConfig::tokenRefresher(std::shared_ptr<AuthService> auth) {
    // Each call forces a new token from the auth service, and its errors reach the client.
    return [auth = std::move(auth)] { return auth->invalidateAndRefresh(); };
}

} // namespace kestrovel

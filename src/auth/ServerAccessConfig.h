#pragma once

// How the service clients and the run get their bearer token: the server
// URL of a fresh settings snapshot plus the session service's access token,
// asked for on every request so neither settings nor tokens go stale.

#include "foundation/HeartbeatRuntimeConfig.h"
#include "server/ServerClient.h"
#include "server/ServiceConfig.h"

#include <functional>
#include <memory>

namespace kestrovel {

class AuthService;

class ServerAccessConfig {
public:
    using RuntimeConfigProvider = std::function<HeartbeatRuntimeConfig()>;

    // For the heartbeat-service client: a token failure (not signed in, no
    // lock, refresh refused) reaches the caller, whose request then fails.
    static ServiceConfigProvider strict(RuntimeConfigProvider runtimeConfig, std::shared_ptr<AuthService> auth);
    // For the other clients: without a token they get the server URL alone.
    static ServiceConfigProvider bestEffort(RuntimeConfigProvider runtimeConfig, std::shared_ptr<AuthService> auth);
    // The heartbeat-service client's refresher after a 401: a token fresh
    // from the auth service; errors pass through.
    static ServerClient::TokenRefresher tokenRefresher(std::shared_ptr<AuthService> auth);

    ServerAccessConfig() = delete;
};

} // namespace kestrovel

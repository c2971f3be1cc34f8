#pragma once

// A local stand-in of the hosted auth service (GoTrue behind /auth/v1), for
// tests, benchmarks and trying the programs by hand. It listens on 127.0.0.1
// only and speaks the service's routes and error shapes: the PKCE authorize
// step (redirecting straight to the callback, skipping the provider), the
// pkce and refresh_token grants with refresh-token rotation and reuse
// detection that revokes the whole token family, /user and /logout. Replies
// can be scripted (status, body, delay, dropped connection) and every request
// is recorded.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::standin {

struct AuthReply {
    int status = 200;
    std::string body;
    double delaySeconds = 0;
    // Sends the headers and part of the body, then closes the connection.
    bool dropConnection = false;
    std::string contentType = "application/json";
};

struct AuthRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

class AuthStandIn {
public:
    // Routes a script can address: "authorize", "token:pkce",
    // "token:refresh_token", "user", "logout".
    enum class AuthorizeMode {
        redirectWithCode,  // 302 to redirect_to?code=<uuid>
        redirectWithError, // 302 to redirect_to?error=access_denied… (#… &sb=)
        neverRedirect,     // 200 page; the browser never comes back
        badRequest,        // 400 JSON
    };

    static constexpr const char* defaultAnonKey = "local-demo-anon-key";

    explicit AuthStandIn(std::string anonKey = defaultAnonKey, std::string jwtSecret = "stand-in-jwt-secret");
    ~AuthStandIn();
    AuthStandIn(const AuthStandIn&) = delete;
    AuthStandIn& operator=(const AuthStandIn&) = delete;

    // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own.
    void start(int port = 0);
    void stop();
    int port() const;
    // The project URL clients are configured with (no /auth/v1).
    std::string baseURL() const;

    // Lifetime of new access tokens (default 3600 s).
    void setAccessTokenLifetime(double seconds);
    // Window in which a revoked refresh token may be presented again (default 0).
    void setReuseInterval(double seconds);
    // Whether the immediate parent of the active token gets the active one
    // back (the real service does; off makes every reuse an attack).
    void setParentReturnsActive(bool on);
    void setAuthorizeMode(AuthorizeMode mode);
    // The user the authorize step signs in; with `id`, another account than
    // before (the same person signing in again keeps the id).
    void setUser(const std::string& email, const std::optional<std::string>& fullName,
                 const std::optional<std::string>& id = std::nullopt);
    // Seconds since 1970 used for expiry; the real clock by default.
    void setClock(std::function<double()> now);

    // Replies used in order for `route` before the normal behaviour.
    void script(const std::string& route, std::vector<AuthReply> replies);
    void clearScripts();

    // A new session for the current user, as the pkce grant would return it
    // (the service's JSON). For tests and the demo.
    std::string mintSession(std::optional<double> lifetimeSeconds = std::nullopt);
    // Ends every session of the current user (as a sign-out everywhere would).
    void revokeAllSessions();

    std::vector<AuthRequest> received() const;
    std::vector<AuthRequest> received(const std::string& route) const;
    // Refresh grants that reached the service (scripted or not).
    std::size_t refreshRequestCount() const;
    // How often each refresh token was presented to the refresh grant.
    std::size_t timesPresented(const std::string& refreshToken) const;
    void clearReceived();

    // Plays the browser's first hop: GETs an authorize URL of this stand-in
    // and returns where it redirects (none when it does not).
    std::optional<std::string> followAuthorize(const std::string& authorizeURL) const;

    // An HS256 JWT with the given payload, signed with the stand-in's secret.
    std::string signJWT(const std::string& payloadJSON) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kestrovel::standin

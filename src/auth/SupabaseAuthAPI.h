#pragma once

// Our client of the hosted auth service (GoTrue behind /auth/v1): the PKCE
// authorize URL, the two grants of /token, /user and /logout, over the
// shared HTTP session. It keeps its copy of the session and the code
// verifier in an in-memory storage and never refreshes or retries on its own.

#include "auth/InMemoryAuthStorage.h"
#include "foundation/JSONCoders.h"
#include "platform/Clock.h"
#include "server/HttpSession.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

// A failure of the auth client itself, as opposed to the transport
// (HttpTransportError passes through unchanged).
class SupabaseAuthAPIError : public std::runtime_error {
public:
    enum class Kind {
        api,            // the service answered with an error status
        sessionMissing, // an operation needs a session and none is held
        client,         // a reply or callback the client cannot use
    };
    SupabaseAuthAPIError(Kind kind, std::string message, int status = 0,
                         std::optional<std::string> errorCode = std::nullopt)
        : std::runtime_error(message), m_kind(kind), m_status(status), m_errorCode(std::move(errorCode)),
          m_message(std::move(message)) {}

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const std::optional<std::string>& errorCode() const { return m_errorCode; }
    const std::string& message() const { return m_message; }
    // For the log: "403 bad_jwt (token is expired)".
    std::string summary() const {
        if (m_kind != Kind::api) return m_message;
        return std::to_string(m_status) + (m_errorCode ? " " + *m_errorCode : std::string()) +
               (m_message.empty() ? std::string() : " (" + m_message + ")");
    }

private:
    Kind m_kind;
    int m_status;
    std::optional<std::string> m_errorCode;
    std::string m_message;
};

// The service's user, as far as the program reads it.
struct SupabaseUser {
    std::string id; // as the service writes it
    std::optional<std::string> email;
    Json userMetadata = Json::object();
};

struct SupabaseSession {
    std::string accessToken;
    std::string refreshToken;
    double expiresAt = 0;
    SupabaseUser user;
};

class SupabaseAuthAPI {
public:
    static constexpr const char* apiVersion = "2024-01-01";
    static constexpr double requestTimeoutSeconds = 30;

    // Opens the authorize URL and returns the callback URL the browser came back with.
    using LaunchStep = std::function<std::string(const std::string& authorizeURL)>;

    SupabaseAuthAPI(std::string projectURL, std::string anonKey, std::shared_ptr<InMemoryAuthStorage> storage,
                    std::shared_ptr<HttpSession> session = nullptr, std::shared_ptr<Clock> clock = nullptr);

    // PKCE sign-in with a provider: builds the authorize URL, runs the launch
    // step, exchanges the code of the callback for a session and keeps it.
    SupabaseSession signInWithOAuth(const std::string& provider, const std::string& redirectTo,
                                    const LaunchStep& launch);
    // Adopts a token pair: refreshes when the access token carries no future
    // expiry, else asks /user who it belongs to.
    SupabaseSession setSession(const std::string& accessToken, const std::string& refreshToken);
    SupabaseSession refreshSession(const std::string& refreshToken);
    // Forgets the held session, then ends the given one at the service. An
    // access token with less than a minute left is renewed first, and the
    // renewal is not kept: the service refuses a logout with one that ran
    // out. A session the service no longer knows counts as ended; any other
    // refusal is an error.
    void signOut(const std::string& scope, const std::string& accessToken, const std::string& refreshToken,
                 double expiresAt);
    static constexpr double signOutRenewalMarginSeconds = 60;
    SupabaseUser user(const std::string& accessToken);

    // Pieces, public for tests.
    struct PKCE {
        std::string verifier;
        std::string challenge;
    };
    static PKCE makePKCE();
    static std::string codeChallenge(std::string_view verifier);
    // base64url(SHA-256(bytes)), unpadded.
    static std::string sha256Base64URL(std::string_view bytes);
    std::string authorizeURL(const std::string& provider, const std::string& redirectTo,
                             const std::string& challenge) const;
    // The code of a callback URL; throws a client error for an error callback
    // or one without a code.
    static std::string authCode(const std::string& callbackURL);
    // Query and fragment parameters merged (query wins), empty values dropped.
    static std::vector<std::pair<std::string, std::string>> callbackParameters(const std::string& url);
    // The "exp" claim of a JWT, read without verifying it.
    static std::optional<double> jwtExpiry(std::string_view token);
    // A text claim of a JWT ("session_id"), read without verifying it.
    static std::optional<std::string> jwtStringClaim(std::string_view token, const std::string& name);
    // The error of a non-2xx reply, in any of the service's body shapes.
    static SupabaseAuthAPIError errorFromReply(const HttpResponse& reply);
    static SupabaseSession parseSession(std::string_view body, double now);
    static SupabaseUser parseUser(const Json& user);
    static std::string percentEncode(std::string_view text);
    static std::string percentDecode(std::string_view text);
    static std::string base64URL(std::string_view bytes);

    std::optional<SupabaseSession> storedSession() const;

private:
    HttpRequest request(const std::string& method, const std::string& pathAndQuery,
                        const std::optional<std::string>& bearer, std::optional<std::string> body) const;
    HttpResponse send(const HttpRequest& request) const;
    SupabaseSession tokenGrant(const std::string& grant, const Json& body);
    void keep(const SupabaseSession& session);

    std::string m_base; // project URL + "/auth/v1"
    std::string m_anonKey;
    std::shared_ptr<InMemoryAuthStorage> m_storage;
    std::shared_ptr<HttpSession> m_session;
    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrovel

#pragma once

// The sign-in error. Its words are the project's generic text; `code` is the
// snake_case form reported to telemetry and logs.

#include "foundation/Error.h"

#include <string>

namespace kestrovel {

class AuthError : public Error {
public:
    enum class Kind {
        oauthFailed,
        refreshRejected,
        transportFailed,
        invalidConfig,
        notSignedIn,
        oauthCancelled,
        oauthTimedOut,
        refreshFailed,
        coordinationUnavailable,
    };

    // What the service said when it refused a refresh.
    enum class RefreshRejection {
        refreshTokenNotFound,
        refreshTokenAlreadyUsed,
        sessionNotFound,
        sessionExpired,
        invalidCredentials,
        unauthorized,
    };

    static AuthError oauthFailed(std::string text) { return AuthError(Kind::oauthFailed, std::move(text)); }
    static AuthError refreshRejected(RefreshRejection rejection) {
        AuthError e(Kind::refreshRejected, rejectionCode(rejection));
        e.m_rejection = rejection;
        return e;
    }
    static AuthError transportFailed(std::string text) { return AuthError(Kind::transportFailed, std::move(text)); }
    static AuthError invalidConfig(std::string text) { return AuthError(Kind::invalidConfig, std::move(text)); }
    static AuthError notSignedIn() { return AuthError(Kind::notSignedIn, {}); }
    static AuthError oauthCancelled() { return AuthError(Kind::oauthCancelled, {}); }
    static AuthError oauthTimedOut() { return AuthError(Kind::oauthTimedOut, {}); }
    static AuthError refreshFailed() { return AuthError(Kind::refreshFailed, {}); }
    static AuthError coordinationUnavailable() { return AuthError(Kind::coordinationUnavailable, {}); }

    Kind errorKind() const { return m_kind; }
    RefreshRejection rejection() const { return m_rejection; }

    std::string code() const {
        switch (m_kind) {
        case Kind::oauthFailed:
            return "oauth_failed";
        case Kind::refreshRejected:
            return rejectionCode(m_rejection);
        case Kind::transportFailed:
            return "transport_failed";
        case Kind::invalidConfig:
            return "invalid_config";
        case Kind::notSignedIn:
            return "not_signed_in";
        case Kind::oauthCancelled:
            return "oauth_cancelled";
        case Kind::oauthTimedOut:
            return "oauth_timed_out";
        case Kind::refreshFailed:
            return "refresh_failed";
        case Kind::coordinationUnavailable:
            return "coordination_unavailable";
        }
        return "refresh_failed";
    }

    static std::string rejectionCode(RefreshRejection r) {
        switch (r) {
        case RefreshRejection::refreshTokenNotFound:
            return "refresh_token_not_found";
        case RefreshRejection::refreshTokenAlreadyUsed:
            return "refresh_token_already_used";
        case RefreshRejection::sessionNotFound:
            return "session_not_found";
        case RefreshRejection::sessionExpired:
            return "session_expired";
        case RefreshRejection::invalidCredentials:
            return "invalid_credentials";
        case RefreshRejection::unauthorized:
            return "unauthorized";
        }
        return "unauthorized";
    }

private:
    AuthError(Kind kind, std::string text)
        : Error("AuthError", kindName(kind), static_cast<int>(kind), std::move(text)), m_kind(kind) {}

    static std::string kindName(Kind k) {
        static const char* names[] = {"oauthFailed",   "refreshRejected", "transportFailed",
                                      "invalidConfig", "notSignedIn",     "oauthCancelled",
                                      "oauthTimedOut", "refreshFailed",   "coordinationUnavailable"};
        return names[static_cast<int>(k)];
    }

    Kind m_kind;
    RefreshRejection m_rejection = RefreshRejection::unauthorized;
};

} // namespace kestrovel

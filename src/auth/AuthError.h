#pragma once

// The sign-in error. Its description is the project's generic text; `code` is
// the snake_case form reported to telemetry and logs, `userMessage` the
// sentence the sign-in views show.

#include "foundation/Error.h"
#include "platform/TaskCancellation.h"

#include <optional>
#include <string>
#include <string_view>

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
    // The lock was held all the while by other work of this same program.
    static AuthError coordinationUnavailableHere() {
        return AuthError(Kind::coordinationUnavailable, std::string(heldHereLogDescription));
    }
    static constexpr const char* heldHereLogDescription = "other work of this program holds the session lock";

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

    // The words shown after a failed sign-in. The transport detail is never
    // shown; the texts of oauthFailed and invalidConfig are meant for the user.
    std::string userMessage() const {
        switch (m_kind) {
        case Kind::oauthFailed:
        case Kind::invalidConfig:
            return text();
        case Kind::refreshRejected:
        case Kind::refreshFailed:
            return "Session expired. Please sign in again.";
        case Kind::transportFailed:
            return "Couldn\u2019t reach the sign-in service. Check your connection and try again.";
        case Kind::notSignedIn:
            return "Not signed in.";
        case Kind::oauthCancelled:
            return "Sign-in cancelled. Try again.";
        case Kind::oauthTimedOut:
            return "We didn\u2019t hear back from your browser. Try again.";
        case Kind::coordinationUnavailable:
            return "Another Kestrovel process is refreshing your session. Try again shortly.";
        }
        return "Session expired. Please sign in again.";
    }

    // A failure of a call that was waiting when the program's stop came is
    // the stop's doing, not the service's or the other program's.
    std::string logDescription() const override {
        switch (m_kind) {
        case Kind::oauthFailed:
        case Kind::invalidConfig:
            if (!text().empty()) return text();
            break;
        case Kind::refreshRejected:
            return "the service refused to renew the session: " + code();
        case Kind::notSignedIn:
            return "not signed in";
        case Kind::oauthCancelled:
            return "sign-in cancelled";
        case Kind::transportFailed:
        case Kind::refreshFailed:
        case Kind::oauthTimedOut:
        case Kind::coordinationUnavailable:
            if (TaskCancellation::isCancelled()) return std::string(stoppedLogDescription);
            if (m_kind == Kind::coordinationUnavailable)
                return text().empty() ? "another Kestrovel process holds the session lock" : text();
            break;
        }
        return description();
    }

    bool operator==(const AuthError& o) const {
        if (m_kind != o.m_kind) return false;
        if (m_kind == Kind::refreshRejected) return m_rejection == o.m_rejection;
        return text() == o.text();
    }

    // Exact, case-sensitive match of a rejection's raw value.
    static std::optional<RefreshRejection> rejectionFromRaw(std::string_view raw) {
        for (auto r : {RefreshRejection::refreshTokenNotFound, RefreshRejection::refreshTokenAlreadyUsed,
                       RefreshRejection::sessionNotFound, RefreshRejection::sessionExpired,
                       RefreshRejection::invalidCredentials, RefreshRejection::unauthorized})
            if (rejectionCode(r) == raw) return r;
        return std::nullopt;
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

// A person's action that needs the session found the keyring keeping it:
// locked, and the unlock prompt declined (or not answerable). Nothing was
// done; the person is told that, and nothing else.
class KeyringLockedError : public Error {
public:
    static constexpr const char* message = "Your keyring is locked. Unlock it and try again.";
    KeyringLockedError() : Error("KeyringLockedError", "keyringLocked", 0) {}
    std::string description() const override { return message; }
};

} // namespace kestrovel

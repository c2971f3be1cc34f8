/*
 * Converts the REST client's sessions and failures into the program's AuthSession and AuthError,
 * and builds adopt, refresh and local sign-out on top of that client. Each method of
 * SupabaseAuthClientBase calls the shared SupabaseAuthAPI, passes a returned SupabaseSession
 * through toAuthSession, and hands any exception to rethrowMapped with the Operation it came from.
 * The Operation only changes the outcome for sign-out, which reports every failure as oauthFailed
 * with its text. For adopt and refresh, the mapping separates service rejections, a missing
 * session and transport failures.
 */
#include "auth/SupabaseAuthClienting.h"

#include "auth/AuthError.h"
#include "auth/SupabaseAuthAPI.h"
#include "foundation/Text.h"

#include <cctype>

namespace kestrovel {

namespace SupabaseAuthMapping {

namespace {
// Gives a name only when the key holds a string that is non-empty after trimming. A number or "
// " yields nullopt, so the caller can fall back to the next key.
std::optional<std::string> metadataName(const Json& metadata, const char* key) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_string()) return std::nullopt;
    std::string name = text::trimmed(it->get<std::string>());
    if (name.empty()) return std::nullopt;
    return name;
}
} // namespace

AuthSession toAuthSession(const SupabaseSession& session) {
    AuthSession s;
    s.accessToken = session.accessToken;
    s.refreshToken = session.refreshToken;
    s.expiresAt = session.expiresAt;
    s.userId = session.user.id;
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
    // For example, "ab12" becomes "AB12".
    for (char& c : s.userId)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.email = session.user.email.value_or("");
    const Json& metadata = session.user.userMetadata;
    // Only an object is searched for names; metadata of any other shape leaves fullName unset.
    if (metadata.is_object()) {
        s.fullName = metadataName(metadata, "full_name");
        // "name" is consulted only when "full_name" is absent, not a string, or blank.
        if (!s.fullName) s.fullName = metadataName(metadata, "name");
    }
    return s;
}

void rethrowMapped(std::exception_ptr failure, Operation operation) {
    try {
        // Rethrowing inside the try lets a single ladder of handlers sort the failure by type. The
        // first matching handler wins, so the specific types must stay above Error, std::exception
        // and the catch-all.
        std::rethrow_exception(failure);
    } catch (const SupabaseAuthAPIError& e) {
        // A refused logout is told as what the service said, never as a
        // generic error of ours.
        if (operation == Operation::signOut && e.kind() == SupabaseAuthAPIError::Kind::api)
            throw AuthError::oauthFailed("the auth service refused to end the session: " + e.summary());
        switch (e.kind()) {
        case SupabaseAuthAPIError::Kind::api:
            // A known error code wins over the status. For example, a 400 whose code maps to a
            // rejection reason becomes refreshRejected with that reason.
            if (e.errorCode())
                if (auto rejection = AuthError::rejectionFromRaw(*e.errorCode()))
                    throw AuthError::refreshRejected(*rejection);
            // Without a recognised code, 401 and 403 still count as a rejected refresh
            // (unauthorized). Any other status, such as 500, becomes oauthFailed with the
            // service's message.
            if (e.status() == 401 || e.status() == 403)
                throw AuthError::refreshRejected(AuthError::RefreshRejection::unauthorized);
            throw AuthError::oauthFailed(e.message());
        case SupabaseAuthAPIError::Kind::sessionMissing:
            throw AuthError::notSignedIn();
        case SupabaseAuthAPIError::Kind::client:
            throw AuthError::oauthFailed(e.message());
        }
        // Reached only when the kind holds a value outside the listed cases, because every case
        // above throws.
        throw AuthError::oauthFailed(e.message());
    } catch (const AuthError& e) {
        // Sign-out recasts even our own AuthErrors as oauthFailed and keeps their description. The
        // other operations pass them on unchanged.
        if (operation == Operation::signOut) throw AuthError::oauthFailed(e.description());
        throw;
    } catch (const HttpTransportError& e) {
        // Only sign-out keeps the transport's text; the other operations below report just the
        // type name.
        if (operation == Operation::signOut) throw AuthError::oauthFailed(e.what());
        // The domain of the failure, never its text: it may name the host.
        throw AuthError::transportFailed("HttpTransportError");
    } catch (const Error& e) {
        if (operation == Operation::signOut) throw AuthError::oauthFailed(e.description());
        throw AuthError::transportFailed(e.typeName());
    } catch (const std::exception& e) {
        if (operation == Operation::signOut) throw AuthError::oauthFailed(e.what());
        throw AuthError::transportFailed("std::exception");
    } catch (...) {
        if (operation == Operation::signOut) throw AuthError::oauthFailed("unknown failure");
        throw AuthError::transportFailed("unknown");
    }
}

} // namespace SupabaseAuthMapping

SupabaseAuthClientBase::SupabaseAuthClientBase(std::shared_ptr<SupabaseAuthAPI> client) : m_client(std::move(client)) {}

AuthSession SupabaseAuthClientBase::setSession(const std::string& accessToken, const std::string& refreshToken) {
    try {
        // On success this returns directly. The catch always ends inside rethrowMapped, which is
        // [[noreturn]], so no return is needed after it.
        return SupabaseAuthMapping::toAuthSession(m_client->setSession(accessToken, refreshToken));
    } catch (...) {
        SupabaseAuthMapping::rethrowMapped(std::current_exception(), SupabaseAuthMapping::Operation::setSession);
    }
}

AuthSession SupabaseAuthClientBase::refreshSession(const std::string& refreshToken) {
    try {
        return SupabaseAuthMapping::toAuthSession(m_client->refreshSession(refreshToken));
    } catch (...) {
        SupabaseAuthMapping::rethrowMapped(std::current_exception(), SupabaseAuthMapping::Operation::refreshSession);
    }
}

void SupabaseAuthClientBase::signOut(const AuthSession& session) {
    try {
        // The scope is always "local". expiresAt lets the REST client decide whether the access
        // token must be renewed before the logout.
        m_client->signOut("local", session.accessToken, session.refreshToken, session.expiresAt);
    } catch (...) {
        SupabaseAuthMapping::rethrowMapped(std::current_exception(), SupabaseAuthMapping::Operation::signOut);
    }
}

} // namespace kestrovel

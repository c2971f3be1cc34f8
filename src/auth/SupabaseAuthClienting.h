#pragma once

// The narrow interface through which the session service talks to the hosted
// auth service. Every call blocks its worker and throws; the implementations
// keep sessions in memory only and never refresh on their own.

#include "auth/AuthSession.h"

#include <exception>
#include <memory>
#include <string>

namespace kestrovel {

struct SupabaseSession;

class SupabaseAuthClienting {
public:
    virtual ~SupabaseAuthClienting() = default;
    virtual AuthSession signInWithGoogle(const std::string& redirectTo) = 0;
    // May return a rotated pair when the service refreshed on the way.
    virtual AuthSession setSession(const std::string& accessToken, const std::string& refreshToken) = 0;
    virtual AuthSession refreshSession(const std::string& refreshToken) = 0;
    // Ends `session` at the service. An access token that has run out is
    // renewed first (the renewal is not kept), as the logout needs a usable one.
    virtual void signOut(const AuthSession& session) = 0;
};

// Shared by the live and the refresh-only client.
namespace SupabaseAuthMapping {

// The service's session as the program's record: the user id upper-cased,
// an absent e-mail empty, the name from "full_name" or else "name".
AuthSession toAuthSession(const SupabaseSession& session);

enum class Operation { setSession, refreshSession, signOut };
// Rethrows the current failure of `operation` as the AuthError it maps to.
[[noreturn]] void rethrowMapped(std::exception_ptr failure, Operation operation);

} // namespace SupabaseAuthMapping

class SupabaseAuthAPI;

// Adopt, refresh and sign out (local scope) through our REST client, with the
// shared conversion and error mapping.
class SupabaseAuthClientBase : public SupabaseAuthClienting {
public:
    AuthSession setSession(const std::string& accessToken, const std::string& refreshToken) override;
    AuthSession refreshSession(const std::string& refreshToken) override;
    void signOut(const AuthSession& session) override;

protected:
    explicit SupabaseAuthClientBase(std::shared_ptr<SupabaseAuthAPI> client);
    std::shared_ptr<SupabaseAuthAPI> m_client;
};

} // namespace kestrovel

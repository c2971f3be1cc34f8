#pragma once

// The helper program's hosted-auth client: it adopts, refreshes and signs out
// like the application's, but never starts a browser sign-in.

#include "auth/AuthError.h"
#include "auth/SupabaseAuthAPI.h"
#include "auth/SupabaseAuthClienting.h"
#include "auth/SupabaseConfig.h"

#include <memory>

namespace kestrovel {

class RefreshOnlySupabaseAuthClient final : public SupabaseAuthClientBase {
public:
    explicit RefreshOnlySupabaseAuthClient(const SupabaseConfig& config, std::shared_ptr<HttpSession> session = nullptr,
                                           std::shared_ptr<Clock> clock = nullptr);

    AuthSession signInWithGoogle(const std::string& redirectTo) override;
};

// Stands in when the hosted-auth configuration did not load: every call
// fails with the configuration problem, touching nothing.
class FailingSupabaseAuthClient final : public SupabaseAuthClienting {
public:
    explicit FailingSupabaseAuthClient(std::string reason) : m_reason(std::move(reason)) {}

    AuthSession signInWithGoogle(const std::string&) override { throw AuthError::invalidConfig(m_reason); }
    AuthSession setSession(const std::string&, const std::string&) override {
        throw AuthError::invalidConfig(m_reason);
    }
    AuthSession refreshSession(const std::string&) override { throw AuthError::invalidConfig(m_reason); }
    void signOut(const AuthSession&) override { throw AuthError::invalidConfig(m_reason); }

    const std::string& reason() const { return m_reason; }

private:
    const std::string m_reason;
};

} // namespace kestrovel

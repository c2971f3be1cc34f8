/*
 * Declares the error type and the interface of the kill-switch client. KillSwitchClientError holds
 * a Kind plus, for some kinds, a status or an access state, and is built only through its static
 * factories. The private constructor hands the kind to Error together with its name and numeric
 * code.
 */
#pragma once

// Whether heartbeat runs may run: one GET of /config.

#include "foundation/Error.h"
#include "server/KillSwitchState.h"
#include "server/ServiceClientBase.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrovel {

class KillSwitchClientError : public Error {
public:
    enum class Kind { notConfigured, invalidURL, serverError, decoding, transport, accessDenied, unauthorized };

    static KillSwitchClientError notConfigured(std::string t) { return {Kind::notConfigured, std::move(t)}; }
    static KillSwitchClientError invalidURL(std::string t) { return {Kind::invalidURL, std::move(t)}; }
    // The status stays 0 for every kind except serverError.
    static KillSwitchClientError serverError(int status) {
        KillSwitchClientError e(Kind::serverError, {});
        e.m_status = status;
        return e;
    }
    static KillSwitchClientError decoding(std::string t) { return {Kind::decoding, std::move(t)}; }
    static KillSwitchClientError transport(std::string t) { return {Kind::transport, std::move(t)}; }
    // The access state is set only for accessDenied and stays empty for the other kinds.
    static KillSwitchClientError accessDenied(ServerAccessState state) {
        KillSwitchClientError e(Kind::accessDenied, {});
        e.m_access = std::move(state);
        return e;
    }
    static KillSwitchClientError unauthorized() { return {Kind::unauthorized, {}}; }

    Kind errorKind() const { return m_kind; }
    int status() const { return m_status; }
    const std::optional<ServerAccessState>& accessState() const { return m_access; }

    // Compares kind, text, status and access state, so two serverError values with different
    // statuses are unequal.
    bool operator==(const KillSwitchClientError& o) const {
        return m_kind == o.m_kind && text() == o.text() && m_status == o.m_status && m_access == o.m_access;
    }

private:
    KillSwitchClientError(Kind kind, std::string text);
    Kind m_kind;
    int m_status = 0;
    std::optional<ServerAccessState> m_access;
};

// KillSwitchClient implements this with a network fetch; fetchConfig reports its failures as
// KillSwitchClientError.
class KillSwitchClienting {
public:
    virtual ~KillSwitchClienting() = default;
    virtual KillSwitchState fetchConfig() = 0; // throws KillSwitchClientError
};

class KillSwitchClient final : public ServiceClientBase, public KillSwitchClienting {
public:
    using ServiceClientBase::ServiceClientBase;
    KillSwitchState fetchConfig() override;
};

} // namespace kestrovel

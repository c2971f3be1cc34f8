/*
 * An AccountDeletionError carries one of four kinds, a detail text and, for server errors, the
 * HTTP status. Its constructor is private, so only the static factories build one.
 * AccountDeletionClient reuses ServiceClientBase's constructors and adds deleteAccount, which
 * reports every failure as one of these errors.
 */
#pragma once

// Deletes the signed-in user's account on the service: one DELETE of /account.

#include "foundation/Error.h"
#include "server/ServiceClientBase.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrovel {

class AccountDeletionError : public Error {
public:
    // kindName indexes its name table by this value, so the order matters. The value is also
    // passed to Error as the code.
    enum class Kind { notConfigured, serverError, transport, unauthorized };

    // serverError and unauthorized carry no text; serverError sets the status instead.
    static AccountDeletionError notConfigured(std::string t) { return {Kind::notConfigured, std::move(t)}; }
    static AccountDeletionError serverError(int status) {
        AccountDeletionError e(Kind::serverError, {});
        e.m_status = status;
        return e;
    }
    static AccountDeletionError transport(std::string t) { return {Kind::transport, std::move(t)}; }
    static AccountDeletionError unauthorized() { return {Kind::unauthorized, {}}; }

    Kind errorKind() const { return m_kind; }
    int status() const { return m_status; }
    std::string userFacingMessage() const;

    // The status is compared too, so serverError(404) differs from serverError(500).
    bool operator==(const AccountDeletionError& o) const {
        return m_kind == o.m_kind && text() == o.text() && m_status == o.m_status;
    }

private:
    AccountDeletionError(Kind kind, std::string text);
    Kind m_kind;
    // Set only by serverError; it stays 0 for the other kinds.
    int m_status = 0;
};

class AccountDeletionClient final : public ServiceClientBase {
public:
    using ServiceClientBase::ServiceClientBase;
    void deleteAccount(); // throws AccountDeletionError
};

} // namespace kestrovel

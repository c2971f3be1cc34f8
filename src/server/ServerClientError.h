/*
 * Defines the single error type of the heartbeat API calls: a Kind plus the fields that only some
 * kinds use (a status, an item limit and count, an optional pause message). Because the
 * constructor is private, an error can only be built through the static factories. The constructor
 * hands Error the case name, the kind's integer value and the text, and description() renders each
 * kind's own fields.
 */
#pragma once

// The error of every heartbeat API call. It has no user-facing words: callers
// map the case to their own reason codes. description() is the debug form used
// in log lines, e.g. serverError(503) or transport("timed out").

#include "foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class ServerClientError : public Error {
public:
    // Values are cast to integers both to index the case-name table and as Error's code, so this
    // list and that table must change together and in the same order.
    enum class Kind {
        notConfigured,
        authRequired,
        invalidURL,
        serverError,
        decoding,
        transport,
        tooManyItems,
        accountPaused,
        unauthorized,
        rateLimited,
        sortUpstreamTimeout,
        sortMalformedResponse,
        sortDeepUpstreamTimeout,
        sortDeepMalformedResponse,
        rankUpstreamTimeout,
        rankMalformedResponse,
        notAllowlisted,
    };

    static ServerClientError notConfigured(std::string text) { return {Kind::notConfigured, std::move(text)}; }
    static ServerClientError authRequired(std::string text) { return {Kind::authRequired, std::move(text)}; }
    static ServerClientError invalidURL(std::string text) { return {Kind::invalidURL, std::move(text)}; }
    static ServerClientError serverError(int status) {
        // Carries no text; the status shows only through status() and description().
        ServerClientError e(Kind::serverError, {});
        e.m_status = status;
        return e;
    }
    static ServerClientError decoding(std::string text) { return {Kind::decoding, std::move(text)}; }
    static ServerClientError transport(std::string text) { return {Kind::transport, std::move(text)}; }
    static ServerClientError tooManyItems(std::int64_t max, std::int64_t received) {
        ServerClientError e(Kind::tooManyItems, {});
        e.m_max = max;
        e.m_received = received;
        return e;
    }
    static ServerClientError accountPaused(std::optional<std::string> message) {
        // The text falls back to "" for a missing message, while m_message keeps the difference,
        // so accountPaused(std::nullopt) and accountPaused("") compare unequal.
        ServerClientError e(Kind::accountPaused, message.value_or(""));
        e.m_message = std::move(message);
        return e;
    }
    static ServerClientError of(Kind kind) { return {kind, {}}; }

    Kind errorKind() const { return m_kind; }
    int status() const { return m_status; }
    std::int64_t max() const { return m_max; }
    std::int64_t received() const { return m_received; }
    const std::optional<std::string>& message() const { return m_message; }

    // Both the paused account and the allowlist refusal count as denied access; every other kind,
    // unauthorized included, does not.
    bool isAccessDenied() const { return m_kind == Kind::accountPaused || m_kind == Kind::notAllowlisted; }

    bool operator==(const ServerClientError& o) const {
        // Compares every field, so two errors of one kind differ when any value they carry
        // differs.
        return m_kind == o.m_kind && text() == o.text() && m_status == o.m_status && m_max == o.m_max &&
               m_received == o.m_received && m_message == o.m_message;
    }

    std::string description() const override;

    static std::string_view caseName(Kind kind);
    // A text as a quoted, escaped literal: "a \"b\"".
    static std::string debugQuoted(std::string_view text);

private:
    ServerClientError(Kind kind, std::string text)
        : Error("ServerClientError", std::string(caseName(kind)), static_cast<int>(kind), std::move(text)),
          m_kind(kind) {}

    Kind m_kind;
    int m_status = 0;
    std::int64_t m_max = 0;
    std::int64_t m_received = 0;
    std::optional<std::string> m_message;
};

} // namespace kestrovel

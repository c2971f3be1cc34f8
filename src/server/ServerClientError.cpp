/*
 * Turns a ServerClientError into its debug text. Each kind's case name comes from a table indexed
 * by the enum's value. description() then appends the fields that kind carries, quoting any text
 * with debugQuoted so that quotes, backslashes and control characters stay readable on one log
 * line.
 */
#include "server/ServerClientError.h"

#include <array>
#include <cstdio>

namespace kestrovel {

namespace {
// Indexed by the Kind's integer value, so the entries must follow the enum's order one for one,
// all 17 of them; a kind added to one list and not the other gets the wrong case name.
constexpr std::array<std::string_view, 17> kCaseNames = {
    "notConfigured",
    "authRequired",
    "invalidURL",
    "serverError",
    "decoding",
    "transport",
    "tooManyItems",
    "accountPaused",
    "unauthorized",
    "rateLimited",
    "sortUpstreamTimeout",
    "sortMalformedResponse",
    "sortDeepUpstreamTimeout",
    "sortDeepMalformedResponse",
    "rankUpstreamTimeout",
    "rankMalformedResponse",
    "notAllowlisted",
};
} // namespace

std::string_view ServerClientError::caseName(Kind kind) {
    return kCaseNames[static_cast<std::size_t>(kind)];
}

std::string ServerClientError::debugQuoted(std::string_view text) {
    std::string out = "\"";
    // Bytes are read as unsigned, so bytes from 0x80 up fail the control test below and pass
    // through unchanged, which keeps UTF-8 text intact.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string ServerClientError::description() const {
    std::string name(caseName(m_kind));
    switch (m_kind) {
    case Kind::notConfigured:
    case Kind::authRequired:
    case Kind::invalidURL:
    case Kind::decoding:
    case Kind::transport:
        return name + "(" + debugQuoted(text()) + ")";
    case Kind::serverError:
        return name + "(" + std::to_string(m_status) + ")";
    case Kind::tooManyItems:
        return name + "(max: " + std::to_string(m_max) + ", received: " + std::to_string(m_received) + ")";
    case Kind::accountPaused:
        return name + "(" + (m_message ? "Optional(" + debugQuoted(*m_message) + ")" : std::string("nil")) + ")";
    default:
        return name;
    }
}

} // namespace kestrovel

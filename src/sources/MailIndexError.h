#pragma once

// Failures of the Mail and Messages readers. No words of its own: the view
// that shows the channel state supplies them.

#include "foundation/Error.h"

#include <string>

namespace kestrovel {

class MailIndexError : public Error {
public:
    enum class Kind { schemaMismatch, notFound, locked, permissionDenied };

    static MailIndexError schemaMismatch(std::string what) {
        return MailIndexError(Kind::schemaMismatch, std::move(what));
    }
    static MailIndexError notFound() { return MailIndexError(Kind::notFound); }
    static MailIndexError locked() { return MailIndexError(Kind::locked); }
    static MailIndexError permissionDenied() { return MailIndexError(Kind::permissionDenied); }

    Kind errorKind() const noexcept { return m_kind; }

    // Same case, and for schemaMismatch the same text.
    bool operator==(const MailIndexError& other) const {
        return m_kind == other.m_kind && (m_kind != Kind::schemaMismatch || text() == other.text());
    }

private:
    explicit MailIndexError(Kind kind, std::string text = {})
        : Error("MailIndexError", kindName(kind), static_cast<int>(kind), std::move(text)), m_kind(kind) {}

    static const char* kindName(Kind k) {
        switch (k) {
        case Kind::schemaMismatch:
            return "schemaMismatch";
        case Kind::notFound:
            return "notFound";
        case Kind::locked:
            return "locked";
        case Kind::permissionDenied:
            return "permissionDenied";
        }
        return "notFound";
    }

    Kind m_kind;
};

} // namespace kestrovel

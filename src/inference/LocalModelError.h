/*
 * Carries the local model client's failures as one Error subtype whose kind picks both a fixed
 * machine name and the words users see. Each case is built through its own static factory, since
 * the constructor is private. A factory fills in the text or status code its case needs and leaves
 * the other empty or 0. The base Error receives the class name, kindName(kind) and the enum's
 * integer value as its code.
 */
#pragma once

#include "foundation/Error.h"

#include <string>

namespace kestrovel {

// The error of the local model client. Every case has its own words, so the
// text that reaches logs and journal records is always description().
class LocalModelError : public Error {
public:
    // The order of the enumerators matters beyond this file: each value's integer becomes the base
    // Error's code. Reordering or inserting a case changes the codes of every case after it.
    enum class Kind {
        promptsUnavailable,
        transport,
        httpStatus,
        malformedResponse,
        invalidVerdicts,
        translationFailed,
        invalidEndpoint,
    };

    static LocalModelError promptsUnavailable(std::string fileName) {
        return LocalModelError(Kind::promptsUnavailable, std::move(fileName), 0);
    }
    static LocalModelError transport(std::string text) { return LocalModelError(Kind::transport, std::move(text), 0); }
    // Carries no text; only the code reaches the description, e.g. 500 gives "Local model returned
    // HTTP 500".
    static LocalModelError httpStatus(int code) { return LocalModelError(Kind::httpStatus, {}, code); }
    static LocalModelError malformedResponse(std::string text) {
        return LocalModelError(Kind::malformedResponse, std::move(text), 0);
    }
    static LocalModelError invalidVerdicts(std::string text) {
        return LocalModelError(Kind::invalidVerdicts, std::move(text), 0);
    }
    static LocalModelError translationFailed(std::string text) {
        return LocalModelError(Kind::translationFailed, std::move(text), 0);
    }
    static LocalModelError invalidEndpoint() { return LocalModelError(Kind::invalidEndpoint, {}, 0); }

    Kind errorKind() const noexcept { return m_errorKind; }
    // The status code of httpStatus; 0 for every other case.
    int statusCode() const noexcept { return m_statusCode; }

    // A value built by a factory always has one of the listed kinds, so the switch covers it. The
    // trailing base description is reached only by a kind outside the enum.
    std::string description() const override {
        switch (m_errorKind) {
        case Kind::promptsUnavailable:
            return "Local model prompt unavailable: " + text();
        case Kind::transport:
            return "Local model transport failed: " + text();
        case Kind::httpStatus:
            return "Local model returned HTTP " + std::to_string(m_statusCode);
        case Kind::malformedResponse:
            return "Local model response was malformed: " + text();
        case Kind::invalidVerdicts:
            return "Local model verdicts were invalid: " + text();
        case Kind::translationFailed:
            return "Local Hebrew translation failed: " + text();
        case Kind::invalidEndpoint:
            return "Local model endpoint is invalid";
        }
        return Error::description();
    }

    // Two errors match only when kind, text and status code all agree, so two transport errors
    // with different texts differ.
    bool operator==(const LocalModelError& other) const {
        return m_errorKind == other.m_errorKind && text() == other.text() && m_statusCode == other.m_statusCode;
    }

private:
    LocalModelError(Kind kind, std::string text, int statusCode)
        : Error("LocalModelError", kindName(kind), static_cast<int>(kind), std::move(text)), m_errorKind(kind),
          m_statusCode(statusCode) {}

    // Gives the stable name passed to the base Error. It must stay in step with Kind, and
    // "unknown" covers a value outside the enum.
    static const char* kindName(Kind kind) {
        switch (kind) {
        case Kind::promptsUnavailable:
            return "promptsUnavailable";
        case Kind::transport:
            return "transport";
        case Kind::httpStatus:
            return "httpStatus";
        case Kind::malformedResponse:
            return "malformedResponse";
        case Kind::invalidVerdicts:
            return "invalidVerdicts";
        case Kind::translationFailed:
            return "translationFailed";
        case Kind::invalidEndpoint:
            return "invalidEndpoint";
        }
        return "unknown";
    }

    Kind m_errorKind;
    int m_statusCode;
};

} // namespace kestrovel

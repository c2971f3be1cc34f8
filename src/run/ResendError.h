#pragma once

// Why a resend of a stored brief did not deliver. The caller words each case.

#include "foundation/Error.h"

#include <functional>

namespace kestrovel {

class ResendError : public Error {
public:
    enum class Kind {
        busy,        // a run or resend is in progress here, or the scan lock is held
        unavailable, // paused, not found or not eligible, signed out, heartbeats off
        allowance,   // a manual check's brief with no manual check left today
        delivery     // the attempt did not end in a confirmed send
    };

    static ResendError busy() { return ResendError(Kind::busy); }
    static ResendError unavailable() { return ResendError(Kind::unavailable); }
    static ResendError allowance() { return ResendError(Kind::allowance); }
    static ResendError delivery() { return ResendError(Kind::delivery); }

    Kind errorKind() const noexcept { return m_errorKind; }
    bool operator==(const ResendError& other) const { return m_errorKind == other.m_errorKind; }

private:
    explicit ResendError(Kind kind);

    Kind m_errorKind;
};

} // namespace kestrovel

template <> struct std::hash<kestrovel::ResendError> {
    std::size_t operator()(const kestrovel::ResendError& e) const noexcept {
        return std::hash<int>()(static_cast<int>(e.errorKind()));
    }
};

#pragma once

#include "foundation/Error.h"

#include <string>

namespace kestrovel {

// The store's error: which kind of work failed, with the underlying error's
// own words. It has no user-facing words of its own (the generic text).
class HeartbeatStateStoreError : public Error {
public:
    enum class Kind { openFailed, write, read };

    HeartbeatStateStoreError(Kind kind, std::string text)
        : Error("HeartbeatStateStoreError", kindName(kind), static_cast<int>(kind), std::move(text)),
          m_kindValue(kind) {}

    static HeartbeatStateStoreError openFailed(std::string text) { return {Kind::openFailed, std::move(text)}; }
    static HeartbeatStateStoreError write(std::string text) { return {Kind::write, std::move(text)}; }
    static HeartbeatStateStoreError read(std::string text) { return {Kind::read, std::move(text)}; }

    Kind kindValue() const noexcept { return m_kindValue; }

    friend bool operator==(const HeartbeatStateStoreError& a, const HeartbeatStateStoreError& b) {
        return a.m_kindValue == b.m_kindValue && a.text() == b.text();
    }

private:
    static const char* kindName(Kind k) {
        switch (k) {
        case Kind::openFailed:
            return "openFailed";
        case Kind::write:
            return "write";
        case Kind::read:
            return "read";
        }
        return "read";
    }

    Kind m_kindValue;
};

} // namespace kestrovel

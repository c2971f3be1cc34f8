#pragma once

// The signed-in session both programs share, and its stored form: the JSON
// text of the keychain item "auth-session".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

struct AuthSession {
    std::string accessToken;
    // Rotated by the service on every refresh, so it names one generation.
    std::string refreshToken;
    double expiresAt = 0; // seconds since 1970
    std::string userId;
    std::string email;
    std::optional<std::string> fullName;

    bool operator==(const AuthSession&) const = default;

    // The stored form; the "fullName" key is left out without a name.
    // Throws JSONEncodingError for a non-finite expiry.
    std::string encode() const;
    // Nothing for text that is not a session: damaged JSON, a missing or
    // mistyped required key, or a date the ISO 8601 reader refuses.
    static std::optional<AuthSession> decode(std::string_view text);

    // Whether the access token may be used as it is: strictly more than 60 s left.
    bool isUsable(double now) const { return !accessToken.empty() && expiresAt > now + expiryMarginSeconds; }
    static constexpr double expiryMarginSeconds = 60;
};

struct AuthSessionHash {
    std::size_t operator()(const AuthSession& s) const noexcept;
};

} // namespace kestrovel

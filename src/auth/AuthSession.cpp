/*
 * Converts a session to and from its stored JSON text, and hashes it field by field. encode writes
 * every field and leaves "fullName" out when there is no name. decode accepts only an object
 * holding the four required strings and an "expiresAt" key, and turns any thrown error into
 * nothing. The hash folds in every field that == compares, so equal sessions hash alike.
 */
#include "auth/AuthSession.h"

#include "foundation/JSONCoders.h"

#include <functional>

namespace kestrovel {

std::string AuthSession::encode() const {
    Json j = Json::object();
    j["accessToken"] = accessToken;
    j["refreshToken"] = refreshToken;
    j["expiresAt"] = JSONCoders::encodeDate(expiresAt);
    j["userId"] = userId;
    j["email"] = email;
    if (fullName) j["fullName"] = *fullName;
    return JSONCoders::encode(j);
}

std::optional<AuthSession> AuthSession::decode(std::string_view text) {
    try {
        const Json j = JSONCoders::decode(text);
        if (!j.is_object()) return std::nullopt;
        auto requiredString = [&j](const char* key) -> std::optional<std::string> {
            auto it = j.find(key);
            if (it == j.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto access = requiredString("accessToken");
        auto refresh = requiredString("refreshToken");
        auto user = requiredString("userId");
        auto email = requiredString("email");
        auto expires = j.find("expiresAt");
        // "expiresAt" only has to be present here: a value decodeDate refuses throws, and the
        // catch below turns that into nothing.
        if (!access || !refresh || !user || !email || expires == j.end()) return std::nullopt;
        AuthSession s;
        s.accessToken = std::move(*access);
        s.refreshToken = std::move(*refresh);
        s.expiresAt = JSONCoders::decodeDate(*expires);
        s.userId = std::move(*user);
        s.email = std::move(*email);
        // A null "fullName" decodes as no name, the same as a missing key; any other non-string
        // value rejects the whole text.
        if (auto name = j.find("fullName"); name != j.end() && !name->is_null()) {
            if (!name->is_string()) return std::nullopt;
            s.fullName = name->get<std::string>();
        }
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::size_t AuthSessionHash::operator()(const AuthSession& s) const noexcept {
    std::size_t h = 0;
    // Each value is folded in together with shifts of the running hash, so the order of the fields
    // changes the result.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(s.accessToken));
    mix(std::hash<std::string>{}(s.refreshToken));
    mix(std::hash<double>{}(s.expiresAt));
    mix(std::hash<std::string>{}(s.userId));
    mix(std::hash<std::string>{}(s.email));
    // Mixing in whether a name is present keeps a missing name and an empty one from hashing
    // alike.
    mix(std::hash<bool>{}(s.fullName.has_value()));
    if (s.fullName) mix(std::hash<std::string>{}(*s.fullName));
    return h;
}

} // namespace kestrovel

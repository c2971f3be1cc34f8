#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrovel {

// Where a service client sends and as whom; asked afresh for every request.
struct ServiceConfig {
    std::string serverURL;
    std::optional<std::string> accessToken;
};

// ServerClient's provider may throw (AccessTokenUnavailable when no token can
// be had); the providers of the other clients must not.
using ServiceConfigProvider = std::function<ServiceConfig()>;

// No access token can be had for a request; `code` says why in the session
// layer's own words (for example "not_signed_in"), for the caller's logs.
class AccessTokenUnavailable : public std::runtime_error {
public:
    explicit AccessTokenUnavailable(const std::string& code) : std::runtime_error(code) {}
    std::string code() const { return what(); }
};

// Device-signature headers for one request, or none when the device has no
// registered key. Never fails.
class DeviceSigning {
public:
    virtual ~DeviceSigning() = default;
    virtual std::map<std::string, std::string> headers(const std::string& method, const std::string& path,
                                                       std::optional<std::string_view> body) = 0;
};

} // namespace kestrovel

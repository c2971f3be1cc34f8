#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

// Where a service client sends and as whom; asked afresh for every request.
struct ServiceConfig {
    std::string serverURL;
    std::optional<std::string> accessToken;
};

// ServerClient's provider may throw (an AuthError when no token can be had);
// the providers of the other clients must not.
using ServiceConfigProvider = std::function<ServiceConfig()>;

// Device-signature headers for one request, or none when the device has no
// registered key. Never fails.
class DeviceSigning {
public:
    virtual ~DeviceSigning() = default;
    virtual std::map<std::string, std::string> headers(const std::string& method, const std::string& path,
                                                       std::optional<std::string_view> body) = 0;
};

} // namespace kestrovel

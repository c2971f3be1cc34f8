#pragma once

// The construction shared by the small service clients: each sends one
// request per call, never retries and keeps nothing between calls.

#include "server/HttpSession.h"
#include "server/ServiceConfig.h"

#include <memory>
#include <optional>
#include <string>

namespace kestrovel {

// The fields every small client holds.
class ServiceClientBase {
public:
    ServiceClientBase(ServiceConfigProvider configProvider, std::shared_ptr<HttpSession> session, double timeoutSeconds,
                      std::shared_ptr<DeviceSigning> deviceSigner)
        : m_configProvider(std::move(configProvider)), m_session(std::move(session)), m_timeoutSeconds(timeoutSeconds),
          m_deviceSigner(std::move(deviceSigner)) {}
    virtual ~ServiceClientBase() = default;

protected:
    ServiceConfig config() const;
    void sign(HttpRequest& request, const std::string& method, const std::string& path,
              std::optional<std::string_view> body) const;
    // A bodiless request to `url` (whose path is `path`) with the client's
    // time-out, bearer token and device signature.
    HttpRequest authorizedRequest(const std::string& method, const std::string& url, const std::string& path,
                                  const std::string& accessToken) const;

    ServiceConfigProvider m_configProvider;
    std::shared_ptr<HttpSession> m_session;
    double m_timeoutSeconds;
    std::shared_ptr<DeviceSigning> m_deviceSigner;
};

} // namespace kestrovel

/*
 * Gives the small clients their per-request configuration, optional device signing and a
 * bearer-authorized bodiless request that uses the stored time-out.
 */
#include "server/ServiceClientBase.h"

namespace kestrovel {

ServiceConfig ServiceClientBase::config() const {
    // These providers are not meant to fail; one that does counts as having
    // nothing to offer.
    try {
        // A missing provider, or one that throws, yields an empty ServiceConfig, and callers such
        // as StatusReporter::report treat its empty serverURL as nothing to send.
        return m_configProvider ? m_configProvider() : ServiceConfig{};
    } catch (...) {
        return ServiceConfig{};
    }
}

void ServiceClientBase::sign(HttpRequest& request, const std::string& method, const std::string& path,
                             std::optional<std::string_view> body) const {
    // Without a signer, requests simply go out unsigned instead of failing.
    if (!m_deviceSigner) return;
    for (const auto& [name, value] : m_deviceSigner->headers(method, path, body))
        request.setHeader(name, value);
}

HttpRequest ServiceClientBase::authorizedRequest(const std::string& method, const std::string& url,
                                                 const std::string& path, const std::string& accessToken) const {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeoutSeconds = m_timeoutSeconds;
    request.setHeader("Accept", "application/json");
    request.setHeader("Authorization", "Bearer " + accessToken);
    sign(request, method, path, std::nullopt);
    return request;
}

} // namespace kestrovel

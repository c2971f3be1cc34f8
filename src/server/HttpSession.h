#pragma once

// The one HTTP transport of the service clients. Only http and https are
// spoken, plain http only to loopback hosts; redirects are never followed,
// TLS is always verified, loopback never goes through a proxy, header values
// with CR, LF or NUL are refused and reply bodies are read up to a cap.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kestrovel {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    double timeoutSeconds = 60;

    // Sets a header, replacing one of the same name (names compare without case).
    void setHeader(const std::string& name, const std::string& value);
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    // False when the peer answered with something other than HTTP.
    bool isHttp = true;
    // The final reply's header fields in the order received, names as sent;
    // kept up to a cap, beyond which later fields are not recorded.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that name (names compare without case).
    std::optional<std::string> header(const std::string& name) const;
};

// The request never produced an HTTP reply: refused, unreachable, timed out,
// cancelled, or the reply was larger than the cap. `what()` is the description.
class HttpTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Throws HttpTransportError. A stop request aborts the transfer at once.
    virtual HttpResponse send(const HttpRequest& request, std::stop_token stop = {}) = 0;

    // The process's shared session (libcurl).
    static std::shared_ptr<HttpSession> shared();

    // Why this URL may not be used, or nothing when it may: http/https only,
    // a host is required, plain http only to loopback.
    static std::optional<std::string> refusalFor(const std::string& url);
    // Whether the text parses as an absolute URL at all.
    static bool parsesAsURL(const std::string& url);
    static bool isLoopbackHost(const std::string& host);
};

class CurlHttpSession final : public HttpSession {
public:
    static constexpr std::size_t defaultMaxResponseBytes = 16u * 1024u * 1024u;
    static constexpr std::size_t maxHeaderBytes = 64u * 1024u;

    explicit CurlHttpSession(std::size_t maxResponseBytes = defaultMaxResponseBytes);
    ~CurlHttpSession() override;
    CurlHttpSession(const CurlHttpSession&) = delete;
    CurlHttpSession& operator=(const CurlHttpSession&) = delete;

    HttpResponse send(const HttpRequest& request, std::stop_token stop = {}) override;

private:
    struct Pool;
    std::size_t m_maxResponseBytes;
    std::unique_ptr<Pool> m_pool;
};

} // namespace kestrovel

#pragma once

// A crash-reporting collector on loopback that records every envelope it
// accepts (gzip bodies decoded), for tests and for trying the application's
// reporting by hand. It can be switched to answer 429, 500 or 503, to hang
// before answering or to cut the reply off, and to send rate-limit headers
// with its replies.

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::standin {

class CrashCollectorStandIn {
public:
    struct Item {
        std::string type;
        nlohmann::json payload; // null when the payload is not JSON
    };
    struct Envelope {
        nlohmann::json header;
        std::vector<Item> items;
        std::string raw;
    };
    // `reset` breaks the connection off in the middle of its reply.
    enum class Mode { accept, rateLimited, serverError, unavailable, hang, reset };

    static constexpr const char* defaultKey = "0123456789abcdef0123456789abcdef";
    static constexpr const char* defaultProject = "42";

    explicit CrashCollectorStandIn(int port = 0);
    ~CrashCollectorStandIn();
    CrashCollectorStandIn(const CrashCollectorStandIn&) = delete;
    CrashCollectorStandIn& operator=(const CrashCollectorStandIn&) = delete;

    int port() const;
    // http://<key>@127.0.0.1:<port>/<project>
    std::string dsn() const;

    void setMode(Mode mode, double hangSeconds = 0);
    // "X-Sentry-Rate-Limits" on every reply (the 200s too) when set, and
    // "Retry-After" on 429s when set ("60" until changed).
    void setLimitHeaders(std::optional<std::string> rateLimits, std::optional<std::string> retryAfter);
    std::vector<Envelope> envelopes() const;
    // Requests answered in any way, including refused ones.
    int requestCount() const;
    // Every request body as received (after decoding), also the refused ones.
    std::vector<std::string> rawBodies() const;
    // The Content-Encoding of every request, "" when it had none.
    std::vector<std::string> contentEncodings() const;

    // Reads one envelope; nothing when it is malformed.
    static std::optional<Envelope> parse(const std::string& body);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kestrovel::standin

/*
 * Runs a loopback collector that takes POSTs to /api/<project>/envelope, checks key and project,
 * and answers according to a mode that tests can switch while it runs. The constructor registers
 * the one route and starts serving at once. The handler runs on the server thread and shares the
 * Impl fields with the test thread under one mutex, taking a snapshot of mode and headers before
 * answering. Every request is recorded raw first, so refused ones show in rawBodies and
 * requestCount, while only envelopes that pass every check and parse are kept for envelopes(). The
 * destructor wakes any hanging request before stopping the server and joining its thread.
 */
#include "CrashCollectorStandIn.h"

#include "../support/LoopbackServer.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace kestrovel::standin {

struct CrashCollectorStandIn::Impl {
    httplib::Server server;
    std::thread thread;
    // Set from serveOnLoopback's result; a value <= 0 means the bind failed, which main checks
    // through port().
    int port = -1;
    mutable std::mutex mutex;
    std::condition_variable released;
    // Set only by the destructor; it is the predicate that releases requests waiting in hang mode.
    bool stopping = false;
    Mode mode = Mode::accept;
    double hangSeconds = 0;
    std::vector<Envelope> envelopes;
    std::vector<std::string> raw;
    // Parallel to raw: entry i is the Content-Encoding of request i, empty when the header was
    // absent.
    std::vector<std::string> encodings;
    std::optional<std::string> rateLimits;
    // Sent on 429s until setLimitHeaders changes it; nullopt leaves the header out.
    std::optional<std::string> retryAfter = "60";
    int requests = 0;
};

namespace {

// The key may come in the auth header, the query string or the envelope's
// own "dsn" header; whichever are given must all name ours.
bool authorised(const httplib::Request& request, const nlohmann::json* envelopeHeader) {
    const std::string key = CrashCollectorStandIn::defaultKey;
    // Each of the three sources is optional, but any that is present must name the default key. A
    // request with none of them is refused by the final given > 0.
    int given = 0;
    if (request.has_header("X-Sentry-Auth")) {
        const std::string auth = request.get_header_value("X-Sentry-Auth");
        // Plain substring checks: the header must contain both "sentry_key=<key>" and
        // "sentry_version=7" somewhere, in any order.
        if (auth.find("sentry_key=" + key) == std::string::npos || auth.find("sentry_version=7") == std::string::npos)
            return false;
        ++given;
    }
    if (request.has_param("sentry_key")) {
        if (request.get_param_value("sentry_key") != key) return false;
        ++given;
    }
    if (envelopeHeader && envelopeHeader->contains("dsn")) {
        const auto& dsn = (*envelopeHeader)["dsn"];
        // The dsn must carry the key as the user part of a URL, that is contain "://<key>@", the
        // form dsn() builds.
        if (!dsn.is_string() || dsn.get<std::string>().find("://" + key + "@") == std::string::npos) return false;
        ++given;
    }
    return given > 0;
}

// Writes an error reply in the {"detail": text} shape with the given status.
void detail(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(nlohmann::json{{"detail", text}}.dump(), "application/json");
}

} // namespace

// Splits the envelope format: one JSON header line, then items made of an item-header line and a
// payload. Any malformed part makes the result empty rather than a partial envelope.
std::optional<CrashCollectorStandIn::Envelope> CrashCollectorStandIn::parse(const std::string& body) {
    Envelope envelope;
    envelope.raw = body;
    std::size_t pos = body.find('\n');
    // A body with no newline is a header only: pos becomes size, then size + 1 below, and the item
    // loop never runs.
    if (pos == std::string::npos) pos = body.size();
    envelope.header = nlohmann::json::parse(body.substr(0, pos), nullptr, false);
    if (!envelope.header.is_object()) return std::nullopt;
    // Steps past the newline that ended the header line.
    ++pos;
    while (pos < body.size()) {
        const std::size_t end = body.find('\n', pos);
        // Each item header must end with a newline, so a trailing item header with nothing after
        // it fails the whole parse.
        if (end == std::string::npos) return std::nullopt;
        auto header = nlohmann::json::parse(body.substr(pos, end - pos), nullptr, false);
        if (!header.is_object() || !header.contains("type") || !header["type"].is_string()) return std::nullopt;
        pos = end + 1;
        std::string payload;
        if (header.contains("length")) {
            // length must be a non-negative integer no larger than the bytes left. After
            // `{"type":"event","length":2}\n` with "{}" remaining, length 2 takes exactly those
            // two bytes and pos reaches the end.
            if (!header["length"].is_number_unsigned()) return std::nullopt;
            const auto length = header["length"].get<std::size_t>();
            if (length > body.size() - pos) return std::nullopt;
            payload = body.substr(pos, length);
            pos += length;
            if (pos < body.size()) {
                // After a length-delimited payload, only a newline or the end of the body may
                // follow.
                if (body[pos] != '\n') return std::nullopt;
                ++pos;
            }
        } else {
            // Without length, the payload runs to the next newline or to the end of the body.
            const std::size_t stop = body.find('\n', pos);
            payload = body.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
            pos = stop == std::string::npos ? body.size() : stop + 1;
        }
        envelope.items.push_back({header["type"].get<std::string>(), nlohmann::json::parse(payload, nullptr, false)});
        // A payload that is not JSON becomes null instead of failing the parse, so such items are
        // still listed with their type.
        if (envelope.items.back().payload.is_discarded()) envelope.items.back().payload = nullptr;
    }
    return envelope;
}

// The handler captures impl by reference; the destructor joins the server thread before Impl goes
// away.
CrashCollectorStandIn::CrashCollectorStandIn(int port) : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.server.Post(
        R"(/api/([^/]+)/envelope/?)", [&impl](const httplib::Request& request, httplib::Response& response) {
            Mode mode;
            double hang;
            std::optional<std::string> rateLimits, retryAfter;
            {
                std::lock_guard lock(impl.mutex);
                // Counted and recorded before any check, so refused, hung and reset requests all
                // appear in requestCount and rawBodies.
                ++impl.requests;
                impl.raw.push_back(request.body);
                impl.encodings.push_back(request.get_header_value("Content-Encoding"));
                mode = impl.mode;
                hang = impl.hangSeconds;
                rateLimits = impl.rateLimits;
                retryAfter = impl.retryAfter;
            }
            // Set before any branch, so the rate-limit header also goes out with 403s, error
            // statuses, resets and 200s.
            if (rateLimits) response.set_header("X-Sentry-Rate-Limits", *rateLimits);
            // Holds the request up to hangSeconds. The predicate lets the destructor release it
            // early, and the mutex is only held while waiting, not during the snapshot above.
            if (mode == Mode::hang) {
                std::unique_lock lock(impl.mutex);
                impl.released.wait_for(lock, std::chrono::duration<double>(hang), [&impl] { return impl.stopping; });
            }
            // Parsed before authorisation so the envelope's dsn field can count as a key source. A
            // malformed body offers no header and is judged on the other two sources.
            auto envelope = parse(request.body);
            if (!authorised(request, envelope ? &envelope->header : nullptr))
                return detail(response, 403, "missing authorization information");
            // Group 1 of the route is the project in the path; any other project is refused, even
            // with the right key.
            if (request.matches[1] != defaultProject) return detail(response, 403, "event submission rejected");
            // Order of checks: authorisation and project refusals come before the mode, and the
            // mode before envelope validity. So in an error mode even a malformed envelope gets
            // the mode's status.
            if (mode == Mode::rateLimited) {
                if (retryAfter) response.set_header("Retry-After", *retryAfter);
                return detail(response, 429, "rate limited");
            }
            if (mode == Mode::serverError) return detail(response, 500, "internal error");
            if (mode == Mode::unavailable) return detail(response, 503, "ingestion overloaded");
            // The provider fails on its first call, so the headers are sent with no body.
            if (mode == Mode::reset) {
                // The status line goes out, then the connection closes mid-body.
                response.set_chunked_content_provider("application/json",
                                                      [](std::size_t, httplib::DataSink&) { return false; });
                return;
            }
            // Reached in accept mode, and in hang mode once the wait ends, which then answers like
            // accept.
            if (!envelope) return detail(response, 400, "invalid event envelope");
            const std::string id = envelope->header.value("event_id", "");
            {
                std::lock_guard lock(impl.mutex);
                impl.envelopes.push_back(std::move(*envelope));
            }
            response.status = 200;
            // Echoes the header's event_id as {"id": ...}, or {} when the header had none or it
            // was empty.
            response.set_content(id.empty() ? "{}" : nlohmann::json{{"id", id}}.dump(), "application/json");
        });
    // Serving starts here, in the constructor, with no separate start call.
    impl.port = tools::serveOnLoopback(impl.server, impl.thread, port);
}

// stopping is set and waiters notified first; otherwise server.stop and join could wait out a
// request's full hangSeconds.
CrashCollectorStandIn::~CrashCollectorStandIn() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->released.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int CrashCollectorStandIn::port() const {
    return m_impl->port;
}

std::string CrashCollectorStandIn::dsn() const {
    return std::string("http://") + defaultKey + "@127.0.0.1:" + std::to_string(port()) + "/" + defaultProject;
}

// Read per request in the snapshot, so a change affects requests arriving afterwards, not one
// already waiting. hangSeconds matters only in hang mode.
void CrashCollectorStandIn::setMode(Mode mode, double hangSeconds) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->mode = mode;
    m_impl->hangSeconds = hangSeconds;
}

// Either header can be turned off with nullopt; both take effect from the next request.
void CrashCollectorStandIn::setLimitHeaders(std::optional<std::string> rateLimits,
                                            std::optional<std::string> retryAfter) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->rateLimits = std::move(rateLimits);
    m_impl->retryAfter = std::move(retryAfter);
}

// Each getter returns a copy taken under the lock, so callers get a consistent snapshot while the
// server thread keeps appending.
std::vector<std::string> CrashCollectorStandIn::contentEncodings() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->encodings;
}

std::vector<CrashCollectorStandIn::Envelope> CrashCollectorStandIn::envelopes() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->envelopes;
}

int CrashCollectorStandIn::requestCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::vector<std::string> CrashCollectorStandIn::rawBodies() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->raw;
}

} // namespace kestrovel::standin

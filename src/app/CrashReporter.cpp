#include "app/CrashReporter.h"

#include "app/SentryRedactor.h"
#include "foundation/DateKit.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Log.h"
#include "server/HttpSession.h"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kestrovel {

namespace {

// 32 lower-case hexadecimal digits, the form the collector prefers.
std::string newEventId() {
    std::string id;
    for (char c : DeviceIdentity::newUUID()) {
        if (c == '-') continue;
        id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return id;
}

std::string levelName(Telemetry::Level level) {
    switch (level) {
    case Telemetry::Level::debug:
        return "debug";
    case Telemetry::Level::info:
        return "info";
    case Telemetry::Level::warning:
        return "warning";
    case Telemetry::Level::error:
        return "error";
    case Telemetry::Level::fatal:
        return "fatal";
    }
    return "info";
}

// The capturing thread's return addresses, oldest frame first; the server
// symbolicates them against the release's debug files.
Json currentStack() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    Json list = Json::array();
    for (int i = count - 1; i >= 0; --i) {
        char address[32];
        std::snprintf(address, sizeof address, "0x%zx", reinterpret_cast<std::size_t>(frames[i]));
        list.push_back(Json{{"instruction_addr", address}});
    }
    return Json{
        {"values", Json::array({Json{
                       {"id", 0}, {"current", true}, {"crashed", false}, {"stacktrace", Json{{"frames", list}}}}})}};
}

} // namespace

CrashReporter::CrashReporter(Options options, std::shared_ptr<HttpSession> session, std::function<double()> now)
    : m_options(std::move(options)), m_session(std::move(session)), m_now(std::move(now)) {
    if (!m_now) m_now = &date::systemNow;
    m_worker = std::jthread([this](std::stop_token stop) { run(stop); });
    if (m_options.autoSessionTracking) {
        m_sessionId = newEventId();
        m_sessionStarted = m_now();
        enqueueSession("ok", true);
    }
}

CrashReporter::~CrashReporter() {
    if (m_options.autoSessionTracking) enqueueSession("exited", false);
    flush(2.0);
    m_worker.request_stop();
    m_wake.notify_all();
}

std::string CrashReporter::envelope(const Json& header, const std::string& itemType, const Json& payload) {
    const std::string body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json itemHeader = Json::object();
    itemHeader["type"] = itemType;
    itemHeader["length"] = body.size();
    return header.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n" + itemHeader.dump() + "\n" + body + "\n";
}

Json CrashReporter::baseEvent(const std::string& level, const std::string& message) {
    Json event = Json::object();
    event["event_id"] = newEventId();
    event["timestamp"] = date::iso8601(m_now());
    event["platform"] = "native";
    event["level"] = level;
    event["release"] = m_options.release;
    event["environment"] = m_options.environment;
    event["logentry"] = Json{{"formatted", message}};
    event["contexts"] =
        Json{{"os", Json{{"name", "Linux"}}},
             {"app", Json{{"app_version", m_options.appVersion}, {"app_build", m_options.buildNumber}}}};
    if (m_options.attachStacktrace) event["threads"] = currentStack();
    event["sdk"] = Json{{"name", sdkName}, {"version", sdkVersion}};
    return event;
}

void CrashReporter::captureMessage(const std::string& message) {
    enqueueEvent(baseEvent("error", message));
}

void CrashReporter::setUser(const std::optional<std::string>& userId) {
    std::lock_guard lock(m_mutex);
    m_userId = userId;
}

void CrashReporter::captureMessage(const Telemetry::Event& telemetry) {
    Json event = baseEvent(levelName(telemetry.level), telemetry.message);
    Json tags = Json::object();
    for (const auto& [key, value] : telemetry.tags)
        tags[key] = value;
    event["tags"] = tags;
    if (!telemetry.extras.empty()) {
        Json extra = Json::object();
        for (const auto& [key, value] : telemetry.extras)
            extra[key] = value;
        event["extra"] = extra;
    }
    enqueueEvent(std::move(event));
}

void CrashReporter::addBreadcrumb(const Telemetry::Breadcrumb& breadcrumb) {
    Json crumb = Json::object();
    crumb["timestamp"] = m_now();
    crumb["category"] = breadcrumb.category;
    crumb["level"] = levelName(breadcrumb.level);
    crumb["message"] = breadcrumb.message;
    SentryRedactor::scrubBreadcrumb(crumb);
    std::lock_guard lock(m_mutex);
    m_breadcrumbs.push_back(std::move(crumb));
    while (m_breadcrumbs.size() > m_options.maxBreadcrumbs)
        m_breadcrumbs.pop_front();
}

void CrashReporter::enqueueEvent(Json event) {
    {
        std::lock_guard lock(m_mutex);
        Json values = Json::array();
        for (const auto& crumb : m_breadcrumbs)
            values.push_back(crumb);
        event["breadcrumbs"] = Json{{"values", values}};
        if (m_userId) event["user"] = Json{{"id", *m_userId}};
    }
    SentryRedactor::scrubEvent(event);
    Json header = Json::object();
    header["event_id"] = event["event_id"];
    header["sent_at"] = date::iso8601(m_now());
    header["sdk"] = event["sdk"];
    enqueue({"default", envelope(header, "event", event)});
}

void CrashReporter::enqueueSession(const std::string& status, bool init) {
    Json session = Json::object();
    session["sid"] = m_sessionId;
    session["init"] = init;
    session["started"] = date::iso8601(m_sessionStarted);
    session["timestamp"] = date::iso8601(m_now());
    session["seq"] = m_sessionSequence++;
    session["status"] = status;
    session["errors"] = 0; // message events never count as session errors
    session["attrs"] = Json{{"release", m_options.release}, {"environment", m_options.environment}};
    Json header = Json::object();
    header["sent_at"] = date::iso8601(m_now());
    header["sdk"] = Json{{"name", sdkName}, {"version", sdkVersion}};
    enqueue({"session", envelope(header, "session", session)});
}

void CrashReporter::enqueue(Outgoing outgoing) {
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= m_options.maxQueued) return;
        m_queue.push_back(std::move(outgoing));
    }
    m_wake.notify_all();
}

bool CrashReporter::flush(double timeoutSeconds) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [this] { return m_queue.empty() && !m_busy; });
}

bool CrashReporter::limited(const std::string& category, double now) const {
    for (const auto& [limitCategory, until] : m_limits)
        if ((limitCategory.empty() || limitCategory == category) && now < until) return true;
    return false;
}

void CrashReporter::run(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        if (m_queue.empty()) {
            m_idle.notify_all();
            m_wake.wait(lock, stop, [this] { return !m_queue.empty(); });
            continue;
        }
        Outgoing next = std::move(m_queue.front());
        m_queue.pop_front();
        if (limited(next.category, m_now())) continue; // dropped, not kept for later
        m_busy = true;
        lock.unlock();
        send(next, stop);
        lock.lock();
        m_busy = false;
    }
    m_queue.clear();
    m_idle.notify_all();
}

void CrashReporter::send(const Outgoing& outgoing, std::stop_token stop) {
    HttpRequest request;
    request.method = "POST";
    request.url = m_options.dsn.envelopeURL();
    request.timeoutSeconds = m_options.requestTimeoutSeconds;
    request.body = outgoing.body;
    const std::string client = std::string(sdkName) + "/" + sdkVersion;
    request.setHeader("Content-Type", "application/x-sentry-envelope");
    request.setHeader("User-Agent", client);
    request.setHeader("X-Sentry-Auth",
                      "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + m_options.dsn.publicKey);
    HttpResponse response;
    try {
        response = m_session->send(request, stop);
    } catch (const std::exception&) {
        // An unreachable collector loses this report; nothing is retried.
        return;
    }
    if (response.status == 429) {
        // The transport does not hand back the rate-limit headers, so the
        // documented fallback applies: every category waits 60 seconds.
        std::lock_guard lock(m_mutex);
        m_limits.emplace_back("", m_now() + 60);
    }
}

std::shared_ptr<CrashReporter> CrashReporter::start(StartInputs in) {
    if (in.isTestHost) return nullptr;
    if (!in.dsn) {
        Log::warning("[sentry] DSN not configured — error reporting disabled");
        return nullptr;
    }
    auto dsn = SentryDsn::parse(*in.dsn);
    if (!dsn) {
        Log::warning("[sentry] DSN not usable — error reporting disabled");
        return nullptr;
    }
    in.options.dsn = *dsn;
    auto reporter =
        std::make_shared<CrashReporter>(std::move(in.options), in.session ? in.session : HttpSession::shared(), in.now);
    CrashReporting::start(reporter);
    Telemetry::setClient(reporter);
    Log::info("[sentry] initialized in environment=" + reporter->m_options.environment);
    return reporter;
}

} // namespace kestrovel

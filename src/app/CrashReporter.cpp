/*
 * Turns captured messages, breadcrumbs and session changes into envelopes, queues them, and posts
 * each from a worker thread to the DSN's envelope endpoint, gzip-compressed when possible.
 * Construction loads module descriptions, starts the worker, reports the previous launch's crash
 * record or unclosed session file from the state folder, then opens a new session whose file stays
 * until it ends cleanly. One mutex guards the queue, breadcrumbs, user and rate limits shared by
 * capturing threads and the worker, which takes envelopes in order, drops rate-limited items and
 * sends without the lock. Destruction ends the session and waits up to two seconds for the queue
 * to drain.
 */
#include "app/CrashReporter.h"

#include "app/CrashReporterDebugImages.h"
#include "app/CrashReporterSignalHandler.h"
#include "app/SentryRedactor.h"
#include "foundation/DateKit.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Log.h"
#include "platform/Paths.h"
#include "server/HttpSession.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kestrovel {

namespace {

// 32 lower-case hexadecimal digits, the form the collector prefers.
std::string newEventId() {
    // Hyphens are dropped and upper-case hex letters lowered, e.g. a UUID beginning 0A1B2C3D-4E5F
    // becomes 0a1b2c3d4e5f; every other character is kept as it is.
    std::string id;
    for (char c : DeviceIdentity::newUUID()) {
        if (c == '-') continue;
        id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return id;
}

// Maps the telemetry level to the collector's level word; a value outside the enumeration falls
// through to info.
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
    // At most 64 frames: backtrace keeps the innermost ones, so a deeper stack loses its oldest
    // frames, and the reporter's own frames (this function, baseEvent) are included.
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    Json list = Json::array();
    // Walking from count - 1 down reverses backtrace's innermost-first order.
    for (int i = count - 1; i >= 0; --i) {
        char address[32];
        std::snprintf(address, sizeof address, "0x%zx", reinterpret_cast<std::size_t>(frames[i]));
        list.push_back(Json{{"instruction_addr", address}});
    }
    return Json{
        {"values", Json::array({Json{
                       {"id", 0}, {"current", true}, {"crashed", false}, {"stacktrace", Json{{"frames", list}}}}})}};
}

// An indent of -1 keeps each payload on a single line, which the newline-framed envelope relies
// on; invalid UTF-8 is replaced instead of throwing.
std::string compact(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The system as the collector groups reports by; never the machine's name.
Json osContext() {
    // Computed once on first use; if uname fails the kernel version is simply left out.
    static const Json context = [] {
        Json os = Json{{"name", "Linux"}};
        utsname system{};
        if (::uname(&system) == 0) os["kernel_version"] = std::string(system.release);
        return os;
    }();
    return context;
}

// Sessions older than this can no longer be updated by the collector.
constexpr double kSessionUpdateWindowSeconds = 5 * 24 * 3600;
// Largest session or crash record file accepted, 262144 bytes; anything longer is treated as
// unreadable.
constexpr std::size_t kMaxStateFileBytes = 256 * 1024;

std::optional<std::string> gzip(const std::string& data) {
    // Keeps the input and deflateBound's result within the 32-bit uInt counts zlib takes; a larger
    // body is sent uncompressed.
    if (data.size() > UINT_MAX / 2) return std::nullopt;
    z_stream stream{};
    // 16 added to the window bits asks for the gzip wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // The buffer is sized to deflateBound, so one deflate call with Z_FINISH can emit the whole
    // stream; anything short of Z_STREAM_END is a failure and the caller falls back to the raw
    // body.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    // The stream is released before the result is checked, so neither outcome leaves zlib state
    // allocated.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link in place of the file and O_CLOEXEC keeps the descriptor
    // out of child processes; a missing file gives nullopt.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reading stops once the text has passed the limit, so an oversized file is never read in
    // full; a 300 KiB file stops just past 256 KiB and is rejected below.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxStateFileBytes)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // A read error and an oversized file both count as unreadable.
    if (n < 0 || text.size() > kMaxStateFileBytes) return std::nullopt;
    return text;
}

void removeFile(const std::filesystem::path& path) {
    std::error_code ignored;
    // The error-code overload never throws, so a missing or unremovable file is silently skipped.
    std::filesystem::remove(path, ignored);
}

std::string hexAddress(std::uint64_t address) {
    char text[24];
    // Formats a 64-bit frame address as lower-case hex, e.g. 4096 becomes 0x1000.
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

// The session the last launch left open, as its file recorded it.
struct StaleSession {
    // Fields mirror the session file written by beginSession; started is in seconds as m_now
    // returns them.
    std::string sid;
    double started = 0;
    std::string release;
    std::string environment;
    int errors = 0;
};

// The file counts only with a non-empty string sid and a numeric started; parse runs without
// exceptions, so malformed text yields a non-object and nullopt.
std::optional<StaleSession> readStaleSession(const std::filesystem::path& path) {
    auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    const Json json = Json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto sid = json.find("sid");
    const auto started = json.find("started");
    if (sid == json.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) return std::nullopt;
    if (started == json.end() || !started->is_number()) return std::nullopt;
    StaleSession out;
    out.sid = sid->get<std::string>();
    out.started = started->get<double>();
    // A damaged file gives defaults, never an exception.
    auto field = [&json](const char* key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.release = field("release");
    out.environment = field("environment");
    const auto errors = json.find("errors");
    if (errors != json.end() && errors->is_number_integer())
        out.errors = static_cast<int>(std::clamp<long long>(errors->get<long long>(), 0, 1'000'000));
    return out;
}

} // namespace

std::filesystem::path CrashReporter::defaultStateFolder() {
    // Kept under the platform's application support directory.
    return platform::applicationSupportDirectory() / "app.kestrovel.mac" / "crash-reporting";
}

CrashReporter::CrashReporter(Options options, std::shared_ptr<HttpSession> session, std::function<double()> now)
    : m_options(std::move(options)), m_session(std::move(session)), m_now(std::move(now)) {
    // Without an injected clock the system time is used.
    if (!m_now) m_now = &date::systemNow;
    m_home = platform::homeDirectory();
    // Listing the modules reads every one's headers: too slow to repeat for
    // each event on the caller's thread, so it is done once, here.
    if (m_options.attachStacktrace || m_options.captureFatalSignals)
        m_debugImages = CrashReporterDebugImages::loaded(m_home);
    // The debug_meta JSON is likewise built once and attached to every event while stack traces
    // are on.
    if (m_options.attachStacktrace) m_debugMeta = CrashReporterDebugImages::toJson(m_debugImages);
    // The worker starts before the previous launch is reported, so those envelopes can go out as
    // soon as they are queued.
    m_worker = std::jthread([this](std::stop_token stop) { run(stop); });
    if (!m_options.stateFolder.empty() && !platform::createPrivateDirectories(m_options.stateFolder)) {
        Log::warning("[sentry] no folder for crash records; an unclean end will go unreported");
        // Clearing the folder also disables the session file, the previous-launch report and the
        // signal handler below.
        m_options.stateFolder.clear();
    }
    // Must precede beginSession: it reads and then deletes the old session file at the path
    // beginSession rewrites.
    reportPreviousLaunch();
    if (m_options.autoSessionTracking) beginSession();
    // Installed after beginSession so the handler's context carries the new session's id and start
    // time for a crash record.
    if (m_options.captureFatalSignals && !m_options.stateFolder.empty()) {
        CrashReporterSignalHandler::Context context{m_options.release, m_options.environment, m_sessionId,
                                                    m_sessionStarted, m_debugImages};
        m_signalHandlerInstalled = CrashReporterSignalHandler::install(m_options.stateFolder, context);
    }
}

CrashReporter::~CrashReporter() {
    if (m_signalHandlerInstalled) CrashReporterSignalHandler::uninstall();
    // The exited update is queued before the flush, so it is among what the two-second wait tries
    // to send.
    if (m_options.autoSessionTracking) endSession();
    flush(2.0);
    // Stopping only after the flush lets the worker send what it can within the grace; the stop
    // wakes the worker's stop-aware wait and reaches a send in progress through its token, and
    // m_worker, declared last, is joined before the members it uses are destroyed.
    m_worker.request_stop();
    m_wake.notify_all();
}

// Layout: the header line, then for each item a header line with its type and payload byte length
// followed by the payload on its own line; e.g. a 10-byte event payload adds
// {"length":10,"type":"event"} and then the payload.
std::string CrashReporter::envelope(const Json& header, const std::vector<Item>& items) {
    std::string out = compact(header) + "\n";
    for (const auto& item : items) {
        Json itemHeader = Json::object();
        itemHeader["type"] = item.type;
        itemHeader["length"] = item.payload.size();
        out += itemHeader.dump() + "\n" + item.payload + "\n";
    }
    return out;
}

std::string CrashReporter::envelope(const Json& header, const std::string& itemType, const Json& payload) {
    // Single-item form with an empty category.
    return envelope(header, {{itemType, "", compact(payload)}});
}

// Fields shared by message events; stack and debug images only when attachStacktrace is set,
// breadcrumbs and user added later in enqueueEvent.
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
        Json{{"os", osContext()},
             {"app", Json{{"app_version", m_options.appVersion}, {"app_build", m_options.buildNumber}}}};
    if (m_options.attachStacktrace) {
        event["threads"] = currentStack();
        event["debug_meta"] = m_debugMeta;
    }
    event["sdk"] = Json{{"name", sdkName}, {"version", sdkVersion}};
    return event;
}

void CrashReporter::captureMessage(const std::string& message) {
    // Log.error lines become error-level events with no tags.
    enqueueEvent(baseEvent("error", message));
}

void CrashReporter::setUser(const std::optional<std::string>& userId) {
    // Locked because enqueueEvent reads the user from other threads.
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
    // Breadcrumb time is the raw clock value in seconds, unlike the event's ISO 8601 timestamp.
    crumb["timestamp"] = m_now();
    crumb["category"] = breadcrumb.category;
    crumb["level"] = levelName(breadcrumb.level);
    crumb["message"] = breadcrumb.message;
    // Scrubbed before the lock is taken, so redaction work does not hold up other threads.
    SentryRedactor::scrubBreadcrumb(crumb);
    std::lock_guard lock(m_mutex);
    m_breadcrumbs.push_back(std::move(crumb));
    // Keeps the newest maxBreadcrumbs, e.g. with 50 the 51st push drops the oldest; a limit of
    // zero keeps none.
    while (m_breadcrumbs.size() > m_options.maxBreadcrumbs)
        m_breadcrumbs.pop_front();
}

void CrashReporter::enqueueEvent(Json event) {
    {
        std::lock_guard lock(m_mutex);
        // Each event takes a copy of the breadcrumbs at capture time; they are not cleared, so
        // later events carry them again.
        Json values = Json::array();
        for (const auto& crumb : m_breadcrumbs)
            values.push_back(crumb);
        event["breadcrumbs"] = Json{{"values", values}};
        if (m_userId) event["user"] = Json{{"id", *m_userId}};
    }
    // Scrubbing runs outside the lock and after breadcrumbs and user were added, so it covers them
    // too.
    SentryRedactor::scrubEvent(event);
    Json header = Json::object();
    // The header repeats the event id and SDK; send keeps event_id only for envelopes that carry
    // an event.
    header["event_id"] = event["event_id"];
    header["sdk"] = event["sdk"];
    // Message events are the collector's "default" category, never "error".
    enqueue({header, {{"event", "default", compact(event)}}});
}

Json CrashReporter::sessionUpdate(const std::string& sid, double started, const std::string& status, bool init,
                                  int errors, const std::string& release, const std::string& environment,
                                  std::optional<double> ended) {
    Json session = Json::object();
    session["sid"] = sid;
    session["init"] = init;
    session["started"] = date::iso8601(started);
    // timestamp is when the update is made, not when the session ended.
    const double now = m_now();
    session["timestamp"] = date::iso8601(now);
    // Duration only with a known end and never negative: started 100, ended 160 gives 60 seconds,
    // an end before the start gives 0.
    if (ended) session["duration"] = std::max(0.0, *ended - started);
    session["status"] = status;
    session["errors"] = errors;
    session["attrs"] = Json{{"release", release}, {"environment", environment}};
    return session;
}

void CrashReporter::enqueueSession(const std::string& status, bool init) {
    // Message events never count as session errors, so a running session has none.
    Json session =
        sessionUpdate(m_sessionId, m_sessionStarted, status, init, 0, m_options.release, m_options.environment,
                      status == "exited" ? std::optional<double>(m_now()) : std::nullopt);
    // Counts this reporter's updates in order: 0 for the opening ok update, 1 for the exited one.
    session["seq"] = m_sessionSequence++;
    Json header = Json::object();
    header["sdk"] = Json{{"name", sdkName}, {"version", sdkVersion}};
    enqueue({header, {{"session", "session", compact(session)}}});
}

void CrashReporter::beginSession() {
    // The session id uses the same 32-digit form as event ids.
    m_sessionId = newEventId();
    m_sessionStarted = m_now();
    enqueueSession("ok", true);
    // Without a state folder the session is still reported, but no file survives to reveal an
    // unclean end.
    if (m_options.stateFolder.empty()) return;
    Json file = Json::object();
    file["sid"] = m_sessionId;
    file["started"] = m_sessionStarted;
    file["release"] = m_options.release;
    file["environment"] = m_options.environment;
    file["errors"] = 0;
    // The file marks a session in progress: endSession deletes it, so finding it at the next
    // launch means the process never reached endSession.
    if (!platform::writePrivateFileAtomically(m_options.stateFolder / sessionFileName, compact(file)))
        Log::warning("[sentry] could not keep the session file; an unclean end will go unreported");
}

void CrashReporter::endSession() {
    enqueueSession("exited", false);
    if (!m_options.stateFolder.empty()) removeFile(m_options.stateFolder / sessionFileName);
}

void CrashReporter::reportPreviousLaunch() {
    if (m_options.stateFolder.empty()) return;
    const auto recordPath = m_options.stateFolder / CrashReporterSignalHandler::recordFileName;
    const auto sessionPath = m_options.stateFolder / sessionFileName;
    std::optional<CrashReporterSignalHandler::Record> crash;
    // A missing, oversized or unparsable record counts as no crash.
    if (auto text = readSmallFile(recordPath)) crash = CrashReporterSignalHandler::parse(*text);
    const auto stale = readStaleSession(sessionPath);
    const double now = m_now();
    const Json sdk = Json{{"name", sdkName}, {"version", sdkVersion}};

    if (crash) {
        // The crashed launch's values win; empty ones fall back to this launch's release and
        // environment.
        const std::string release = crash->release.empty() ? m_options.release : crash->release;
        const std::string environment = crash->environment.empty() ? m_options.environment : crash->environment;
        Json frames = Json::array();
        // Captured innermost first; the collector wants the oldest frame first.
        for (auto it = crash->frames.rbegin(); it != crash->frames.rend(); ++it)
            frames.push_back(Json{{"instruction_addr", hexAddress(*it)}});
        Json signal = Json{{"number", crash->signal},
                           {"code", crash->code},
                           {"name", CrashReporterSignalHandler::signalName(crash->signal)}};
        Json exception = Json::object();
        exception["type"] = CrashReporterSignalHandler::signalName(crash->signal);
        exception["value"] = CrashReporterSignalHandler::signalDescription(crash->signal);
        exception["mechanism"] = Json{{"type", "signalhandler"}, {"handled", false}, {"meta", {{"signal", signal}}}};
        if (!frames.empty()) exception["stacktrace"] = Json{{"frames", frames}};
        Json event = Json::object();
        event["event_id"] = newEventId();
        // The crash time from the record when set, otherwise the time of reporting.
        event["timestamp"] = date::iso8601(crash->time > 0 ? crash->time : now);
        event["platform"] = "native";
        event["level"] = "fatal";
        event["release"] = release;
        event["environment"] = environment;
        event["exception"] = Json{{"values", Json::array({exception})}};
        event["contexts"] = Json{{"os", osContext()}};
        // The images recorded at crash time describe the crashed process's addresses, not this
        // launch's modules.
        if (!crash->images.empty()) event["debug_meta"] = CrashReporterDebugImages::toJson(crash->images);
        event["sdk"] = sdk;
        SentryRedactor::scrubEvent(event);
        Json header = Json::object();
        header["event_id"] = event["event_id"];
        header["sdk"] = sdk;
        // The crashed session update, added below when the record names a session started less
        // than five days ago, travels in the same envelope as its event.
        Outgoing outgoing{header, {{"event", "error", compact(event)}}};
        // The crashed session goes with its crash; the crash is its one error.
        if (!crash->sessionId.empty() && crash->sessionStarted > 0 &&
            now - crash->sessionStarted < kSessionUpdateWindowSeconds) {
            // Example: a session file with the same sid recorded 2 errors, so the crashed update
            // reports 3; without a matching file it reports 1.
            const int errors = (stale && stale->sid == crash->sessionId ? stale->errors : 0) + 1;
            outgoing.items.push_back(
                {"session", "session",
                 compact(sessionUpdate(crash->sessionId, crash->sessionStarted, "crashed", false, errors, release,
                                       environment, crash->time > 0 ? crash->time : now))});
        }
        enqueue(std::move(outgoing));
    }
    // A session file the crash already covered is not reported again; otherwise, within the
    // window, it is closed as abnormal with its recorded error count and no duration.
    if (stale && (!crash || crash->sessionId != stale->sid) && now - stale->started < kSessionUpdateWindowSeconds) {
        // Its end was never seen: a power loss, a kill, a crash we could not record.
        Json header = Json::object();
        header["sdk"] = sdk;
        const std::string release = stale->release.empty() ? m_options.release : stale->release;
        const std::string environment = stale->environment.empty() ? m_options.environment : stale->environment;
        enqueue({header,
                 {{"session", "session",
                   compact(sessionUpdate(stale->sid, stale->started, "abnormal", false, stale->errors, release,
                                         environment, std::nullopt))}}});
    }
    // Queued (or unreadable): either way they are not reported twice.
    removeFile(recordPath);
    // A record the handler left half-written is discarded too.
    removeFile(m_options.stateFolder / (std::string(CrashReporterSignalHandler::recordFileName) + ".partial"));
    // Deleted before beginSession writes this launch's file at the same path.
    removeFile(sessionPath);
}

void CrashReporter::enqueue(Outgoing outgoing) {
    {
        std::lock_guard lock(m_mutex);
        // When full the newest report is dropped silently, so capturing never blocks on a slow
        // worker.
        if (m_queue.size() >= m_options.maxQueued) return;
        m_queue.push_back(std::move(outgoing));
    }
    // Notified after the lock is released, so the woken worker does not immediately block on it.
    m_wake.notify_all();
}

bool CrashReporter::flush(double timeoutSeconds) {
    // Returns true at once when nothing is queued and no send is in progress; the worker signals
    // m_idle whenever it finds the queue empty.
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [this] { return m_queue.empty() && !m_busy; });
}

void CrashReporter::run(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    // The mutex is held except around send, so producers wait only while an envelope is taken or
    // checked.
    while (!stop.stop_requested()) {
        if (m_queue.empty()) {
            m_idle.notify_all();
            // The stop-aware wait returns on a stop request as well as on new work.
            m_wake.wait(lock, stop, [this] { return !m_queue.empty(); });
            continue;
        }
        Outgoing next = std::move(m_queue.front());
        m_queue.pop_front();
        // Items of a limited category are dropped, not kept for later.
        const double now = m_now();
        // Limits are checked when an envelope is taken, not when it was queued, so limits learned
        // from earlier replies apply to everything still waiting.
        std::erase_if(next.items, [this, now](const Item& item) { return m_limits.isLimited(item.category, now); });
        // An envelope emptied by limits never reaches the network and leaves m_busy false.
        if (next.items.empty()) continue;
        // m_busy lets flush tell an empty queue from one whose last envelope is still being sent.
        m_busy = true;
        lock.unlock();
        send(std::move(next), stop);
        lock.lock();
        m_busy = false;
    }
    // Whatever remains at stop is discarded, and flush waiters are released.
    m_queue.clear();
    m_idle.notify_all();
}

void CrashReporter::send(Outgoing outgoing, std::stop_token stop) {
    const bool carriesEvent = std::any_of(outgoing.items.begin(), outgoing.items.end(),
                                          [](const Item& item) { return item.type == "event"; });
    // Envelopes holding only session items go without event_id in their header.
    if (!carriesEvent) outgoing.header.erase("event_id");
    // sent_at is the time of this attempt, not of capture.
    outgoing.header["sent_at"] = date::iso8601(m_now());
    const std::string body = envelope(outgoing.header, outgoing.items);

    HttpRequest request;
    request.method = "POST";
    request.url = m_options.dsn.envelopeURL();
    request.timeoutSeconds = m_options.requestTimeoutSeconds;
    const std::string client = std::string(sdkName) + "/" + sdkVersion;
    request.setHeader("Content-Type", "application/x-sentry-envelope");
    // When gzip fails the raw body is sent without a Content-Encoding header.
    if (auto compressed = gzip(body)) {
        request.body = std::move(*compressed);
        request.setHeader("Content-Encoding", "gzip");
    } else {
        request.body = body;
    }
    request.setHeader("User-Agent", client);
    // Authentication is the DSN's public key together with the client name and protocol version 7.
    request.setHeader("X-Sentry-Auth",
                      "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + m_options.dsn.publicKey);
    HttpResponse response;
    try {
        response = m_session->send(request, stop);
    } catch (const std::exception&) {
        // An unreachable collector loses this report; nothing is retried.
        return;
    }
    std::lock_guard lock(m_mutex);
    // Every reply, an error status included, updates the limits from its headers; the lock is
    // needed because run reads them.
    m_limits.update(response.status, response.header("X-Sentry-Rate-Limits"), response.header("Retry-After"), m_now());
}

std::shared_ptr<CrashReporter> CrashReporter::start(StartInputs in) {
    // Under a test host nothing is installed and callers get null, silently.
    if (in.isTestHost) return nullptr;
    if (!in.dsn) {
        Log::warning("[sentry] DSN not configured — error reporting disabled");
        return nullptr;
    }
    // A DSN that does not parse disables reporting the same way a missing one does.
    auto dsn = SentryDsn::parse(*in.dsn);
    if (!dsn) {
        Log::warning("[sentry] DSN not usable — error reporting disabled");
        return nullptr;
    }
    in.options.dsn = *dsn;
    auto reporter =
        std::make_shared<CrashReporter>(std::move(in.options), in.session ? in.session : HttpSession::shared(), in.now);
    // From here on Log.error lines and Telemetry calls reach this reporter.
    CrashReporting::start(reporter);
    Telemetry::setClient(reporter);
    Log::info("[sentry] initialized in environment=" + reporter->m_options.environment);
    return reporter;
}

} // namespace kestrovel

#pragma once

// The application's crash-reporting client: builds envelopes (message events
// with breadcrumbs and the calling thread's stack, session updates, and the
// crash a fatal signal left behind last time), scrubs every event and
// breadcrumb, and posts them gzip-compressed to the DSN's envelope endpoint on
// a worker of its own. Capturing never waits for the network: a slow or
// failing collector costs dropped reports, never a stalled caller.

#include "app/CrashReporterDebugImages.h"
#include "app/SentryDsn.h"
#include "app/SentryRateLimits.h"
#include "foundation/CrashReporting.h"
#include "foundation/JSONCoders.h"
#include "foundation/Telemetry.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrovel {

class HttpSession;

class CrashReporter final : public CrashReportingClient, public Telemetry::Client {
public:
    struct Options {
        SentryDsn dsn;
        std::string release;
        std::string environment = "production";
        std::string appVersion = "0";
        std::string buildNumber = "0";
        bool attachStacktrace = true;
        bool autoSessionTracking = true;
        std::size_t maxBreadcrumbs = 50;
        // Reports waiting for the worker beyond this are dropped.
        std::size_t maxQueued = 64;
        double requestTimeoutSeconds = 10;
        // Where the session in progress and a crash record are kept between
        // launches; empty keeps nothing, so an unclean end goes unreported.
        std::filesystem::path stateFolder;
        // Records fatal signals into `stateFolder` (one reporter per process).
        bool captureFatalSignals = false;
    };

    static constexpr const char* sdkName = "kestrovel.cpp";
    static constexpr const char* sdkVersion = "1.0.0";

    CrashReporter(Options options, std::shared_ptr<HttpSession> session, std::function<double()> now);
    // Ends the session ("exited") and gives the worker a short grace to send
    // it; a collector that hangs is cut off.
    ~CrashReporter() override;
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // CrashReportingClient (Log.error lines): error-level message events.
    void captureMessage(const std::string& message) override;
    void setUser(const std::optional<std::string>& userId) override;
    // Telemetry::Client.
    bool isRunning() const override { return true; }
    void captureMessage(const Telemetry::Event& event) override;
    void addBreadcrumb(const Telemetry::Breadcrumb& breadcrumb) override;

    // Waits until everything queued so far was sent or dropped; false on timeout.
    bool flush(double timeoutSeconds);

    // The start-up of the application's reporting: nothing under a test host;
    // without a usable DSN one warning line; otherwise a running reporter,
    // installed for Log.error and Telemetry, and one info line.
    struct StartInputs {
        bool isTestHost = false;
        std::optional<std::string> dsn;
        Options options; // every field but the DSN
        std::shared_ptr<HttpSession> session;
        std::function<double()> now;
    };
    static std::shared_ptr<CrashReporter> start(StartInputs inputs);

    // Where the session file and the crash record live: a folder of the
    // application's own data folder.
    static std::filesystem::path defaultStateFolder();
    static constexpr const char* sessionFileName = "session.json";

    // Envelope writing, exposed for the stand-in collector's tests.
    struct Item {
        std::string type;
        std::string category; // the collector's data category, for rate limits
        std::string payload;
    };
    static std::string envelope(const Json& header, const std::vector<Item>& items);
    static std::string envelope(const Json& header, const std::string& itemType, const Json& payload);

private:
    struct Outgoing {
        Json header; // "sent_at" is added when it goes out
        std::vector<Item> items;
    };

    Json baseEvent(const std::string& level, const std::string& message);
    // `ended`: when the session ended, for its duration; unknown for an abnormal end.
    Json sessionUpdate(const std::string& sid, double started, const std::string& status, bool init, int errors,
                       const std::string& release, const std::string& environment, std::optional<double> ended);
    void enqueueEvent(Json event);
    void enqueueSession(const std::string& status, bool init);
    void enqueue(Outgoing outgoing);
    // Reports what the last launch could not: its crash, or its unclean end.
    void reportPreviousLaunch();
    void beginSession();
    void endSession();
    void run(std::stop_token stop);
    void send(Outgoing outgoing, std::stop_token stop);

    Options m_options;
    std::shared_ptr<HttpSession> m_session;
    std::function<double()> m_now;
    // Module paths inside it are sent relative to it.
    std::filesystem::path m_home;
    // The modules loaded when reporting started; events and the fatal-signal
    // handler describe stacks against these.
    std::vector<CrashReporterDebugImages::Image> m_debugImages;
    Json m_debugMeta;

    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable m_idle;
    std::deque<Outgoing> m_queue;
    bool m_busy = false;
    std::deque<Json> m_breadcrumbs;
    std::optional<std::string> m_userId;
    std::string m_sessionId;
    double m_sessionStarted = 0;
    int m_sessionSequence = 0;
    SentryRateLimits m_limits;
    bool m_signalHandlerInstalled = false;
    std::jthread m_worker;
};

} // namespace kestrovel

#pragma once

// The application's crash-reporting client: builds envelopes (message events
// with breadcrumbs and the calling thread's stack, and session updates),
// scrubs every event and breadcrumb, and posts them to the DSN's envelope
// endpoint on a worker of its own. Capturing never waits for the network: a
// slow or failing collector costs dropped reports, never a stalled caller.

#include "app/SentryDsn.h"
#include "foundation/CrashReporting.h"
#include "foundation/JSONCoders.h"
#include "foundation/Telemetry.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

    // Envelope writing, exposed for the stand-in collector's tests.
    static std::string envelope(const Json& header, const std::string& itemType, const Json& payload);

private:
    struct Outgoing {
        std::string category; // rate-limit category: "default" or "session"
        std::string body;
    };

    Json baseEvent(const std::string& level, const std::string& message);
    void enqueueEvent(Json event);
    void enqueueSession(const std::string& status, bool init);
    void enqueue(Outgoing outgoing);
    void run(std::stop_token stop);
    void send(const Outgoing& outgoing, std::stop_token stop);
    bool limited(const std::string& category, double now) const;

    Options m_options;
    std::shared_ptr<HttpSession> m_session;
    std::function<double()> m_now;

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
    // Rate limits by category ("" for all), as the time they end.
    std::vector<std::pair<std::string, double>> m_limits;
    std::jthread m_worker;
};

} // namespace kestrovel

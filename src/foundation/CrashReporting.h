#pragma once

// The crash-reporting client as Log sees it: disabled until the application
// shell starts a client, and never started in the helper or under tests.

#include <memory>
#include <optional>
#include <string>

namespace kestrovel {

class CrashReportingClient {
public:
    virtual ~CrashReportingClient() = default;
    // Sends one message event; the event id is of no use to callers.
    virtual void captureMessage(const std::string& message) = 0;
    // The user events are attributed to: only an id, or nobody.
    virtual void setUser(const std::optional<std::string>& userId) { (void)userId; }
};

class CrashReporting {
public:
    // Whether a client runs in this process.
    static bool isEnabled();
    // Hands `message` to the running client; does nothing while disabled.
    static void captureMessage(const std::string& message);
    // Sets or clears the running client's user; does nothing while disabled.
    static void setUser(const std::optional<std::string>& userId);

    // The application shell starts the client once it has a DSN; `nullptr`
    // (or stop) leaves reporting disabled.
    static void start(std::shared_ptr<CrashReportingClient> client);
    static void stop();

    CrashReporting() = delete;
};

} // namespace kestrovel

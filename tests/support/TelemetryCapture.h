#pragma once

// Telemetry seen by tests: a client that records every event, and a scope
// that installs it with a fixed environment.

#include "foundation/Telemetry.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovel::test {

class RecordingTelemetryClient final : public Telemetry::Client {
public:
    bool running = true;
    bool isRunning() const override { return running; }
    void captureMessage(const Telemetry::Event& event) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    void addBreadcrumb(const Telemetry::Breadcrumb& crumb) override {
        std::lock_guard lock(m_mutex);
        m_breadcrumbs.push_back(crumb);
    }
    std::vector<Telemetry::Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Telemetry::Breadcrumb> breadcrumbs() const {
        std::lock_guard lock(m_mutex);
        return m_breadcrumbs;
    }
    // The messages of the recorded events ("auth: device_key_unreadable").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(e.message);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Telemetry::Event> m_events;
    std::vector<Telemetry::Breadcrumb> m_breadcrumbs;
};

// Installs a recording client with a fixed environment for its lifetime.
class TelemetryCapture {
public:
    TelemetryCapture() : client(std::make_shared<RecordingTelemetryClient>()) {
        Telemetry::resetForTesting();
        Telemetry::setEnvironment({[] { return false; },
                                   [](const std::string& key) -> std::optional<std::string> {
                                       if (key == "CFBundleShortVersionString") return "1.2.3";
                                       return std::nullopt;
                                   },
                                   [] { return std::string("TEST-UUID"); }});
        Telemetry::setClient(client);
    }
    ~TelemetryCapture() { Telemetry::resetForTesting(); }
    std::shared_ptr<RecordingTelemetryClient> client;
};

} // namespace kestrovel::test

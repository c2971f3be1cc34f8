#pragma once

// The application's start-up, in its fixed order: crash reporting, the
// update controller, log housekeeping, the service container, and the
// container's start. Under a test host only the container is created.

#include <functional>
#include <map>
#include <string>

namespace kestrovel {

class KestrovelStartUp {
public:
    // True when the environment names a test host (the variable is present,
    // whatever its value). Evaluated afresh by every step.
    static bool isRunningTests(const std::map<std::string, std::string>& environment);
    static bool isRunningTests();
    static std::map<std::string, std::string> processEnvironment();

    struct Steps {
        std::function<bool()> isRunningTests;
        std::function<void()> startCrashReporting;
        std::function<void()> startUpdater;
        std::function<void()> cleanupOldLogFiles;
        std::function<void()> rotateLogFileIfNeeded;
        std::function<void()> createServices;
        // Starts the container without waiting for it.
        std::function<void()> startServices;
    };
    // Runs the steps in order; the first two decide about the test host
    // themselves (they are handed the same check).
    static void run(const Steps& steps);

    KestrovelStartUp() = delete;
};

} // namespace kestrovel

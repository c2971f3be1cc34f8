/*
 * Decides from the process environment whether a test host is present, then runs the start-up
 * steps in a fixed order, skipping log housekeeping and the container's start under a test host.
 * The environment is copied into a map, so the same check can also be run against a map built by
 * hand.
 */
#include "app/KestrovelStartUp.h"

#include <unistd.h>

namespace kestrovel {

namespace {
constexpr const char* testHostVariable = "XCTestConfigurationFilePath";
}

bool KestrovelStartUp::isRunningTests(const std::map<std::string, std::string>& environment) {
    // CTest marks its programs the same way.
    return environment.contains(testHostVariable) || environment.contains("KESTROVEL_TEST");
}

bool KestrovelStartUp::isRunningTests() {
    return isRunningTests(processEnvironment());
}

std::map<std::string, std::string> KestrovelStartUp::processEnvironment() {
    std::map<std::string, std::string> out;
    // Stops at the null entry that ends environ. An entry without '=' maps to an empty value, and
    // emplace keeps the first of two entries with the same name.
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            out.emplace(entry, "");
        else
            out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

void KestrovelStartUp::run(const Steps& s) {
    // A missing check counts as no test host. The lambda asks again before each guarded step
    // instead of keeping the first answer, and steps left empty are skipped.
    auto testHost = [&s] { return s.isRunningTests ? s.isRunningTests() : false; };
    if (s.startCrashReporting) s.startCrashReporting();
    if (s.startUpdater) s.startUpdater();
    if (!testHost()) {
        if (s.cleanupOldLogFiles) s.cleanupOldLogFiles();
        if (s.rotateLogFileIfNeeded) s.rotateLogFileIfNeeded();
    }
    if (s.createServices) s.createServices();
    if (!testHost() && s.startServices) s.startServices();
}

} // namespace kestrovel

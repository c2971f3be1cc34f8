#pragma once

// Runs a program (the helper, for the application's self-test) and returns
// how it ended with a short, redacted text of its output that is safe to log.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

struct HelperProcessResult {
    enum class TerminationReason { exit, uncaughtSignal };

    // The exit code, or the number of the signal that ended the process.
    int32_t status = 0;
    TerminationReason reason = TerminationReason::exit;
    // "stdout: <out>\nstderr: <err>", redacted, at most 4096 bytes of UTF-8.
    std::string output;

    bool operator==(const HelperProcessResult&) const = default;
};

class HelperProcessRunner {
public:
    static constexpr std::size_t perStreamCaptureLimit = 2040;
    static constexpr std::size_t outputLimit = 4096;
    // The wait has a bound so a stuck child cannot hang its caller: the
    // child is then sent SIGTERM, SIGKILL after the grace period, and the
    // result names the signal that ended it.
    static constexpr double defaultTimeLimitSeconds = 900;
    static constexpr double defaultTerminateGraceSeconds = 5;

    explicit HelperProcessRunner(double timeLimitSeconds = defaultTimeLimitSeconds,
                                 double terminateGraceSeconds = defaultTerminateGraceSeconds)
        : m_timeLimit(timeLimitSeconds), m_terminateGrace(terminateGraceSeconds) {}

    // Blocks until the program has ended and both streams are drained; run
    // it off the UI thread. A stop request ends a running program the way the
    // bound does. Throws platform::ProcessLaunchError when the program cannot
    // be started; a started program always gives a result.
    HelperProcessResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            std::stop_token stop = {}) const;

    // URLs become "[URL omitted]"; the values of access_token, refresh_token,
    // code and token parameters (any letter case) become "[omitted]".
    static std::string redact(std::string_view text);

private:
    double m_timeLimit;
    double m_terminateGrace;
};

} // namespace kestrovel

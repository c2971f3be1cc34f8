#pragma once

// Runs a helper program with an argument vector (never through a shell),
// drains its output while it runs, and stops it after a time-out.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovel::platform {

// The program could not be started (missing, not executable, or an argument
// that cannot be passed intact).
class ProcessLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProcessResult {
    // Exit status when the program exited; nothing when a signal ended it.
    std::optional<int> exitStatus;
    // The signal that ended it (SIGKILL after a time-out); nothing after an exit.
    std::optional<int> terminationSignal;
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;
};

struct ProcessOptions {
    double timeoutSeconds = 10;
    // Written to the program's standard input, which is then closed; without
    // it standard input is /dev/null.
    std::optional<std::string> standardInput;
    // Output beyond this is read and discarded, so a chatty program can
    // neither block on a full pipe nor exhaust memory.
    std::size_t outputLimit = 4 * 1024 * 1024;
};

class ProcessRunner {
public:
    // Blocks until the program exits or the time-out passes; a program still
    // running then is killed (it is never signalled once reaped). Throws
    // ProcessLaunchError when it cannot start.
    static ProcessResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                             const ProcessOptions& options = {});
};

// The AppleScript runner. The composition root sets it from the settings;
// until then KESTROVEL_OSASCRIPT (an absolute path) or /usr/bin/osascript.
std::filesystem::path osascriptPath();
void setOsascriptPath(std::filesystem::path path);

} // namespace kestrovel::platform

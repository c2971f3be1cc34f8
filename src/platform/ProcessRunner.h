#pragma once

// Runs a helper program with an argument vector (never through a shell) in a
// process group of its own, drains its output while it runs, and stops it
// after a time-out.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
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
    // The signal that ended it, when one did.
    std::optional<int> terminatingSignal;
    // The time-out passed (or `expire` was requested) while the program was
    // still running, so it was stopped. A program that had already ended by
    // then is not timed out.
    bool timedOut = false;
    // A stop request ended the wait (before the start, nothing was started).
    bool stopped = false;
    // The program was started: false when a stop or an expiry came first.
    bool started = false;
    std::string standardOutput;
    std::string standardError;
};

struct ProcessOptions {
    // Infinity: no time limit, only a stop request ends the wait.
    double timeoutSeconds = 10;
    // Written to the program's standard input, which is then closed; without
    // it standard input is /dev/null.
    std::optional<std::string> standardInput;
    // Output beyond this is read and discarded, so a chatty program can
    // neither block on a full pipe nor exhaust memory.
    std::size_t outputLimit = 4 * 1024 * 1024;
    // Zero: a program still running at the time-out or stop request is killed
    // at once. Otherwise it is asked to end (SIGTERM) and killed only this
    // many seconds later; its pipes are drained meanwhile.
    double terminateGraceSeconds = 0;
    // Ends the wait like the time-out does, but the result says `stopped`.
    std::stop_token stop;
    // A stop of the calling task (TaskCancellation::current()) ends the wait
    // as `stop` does, so a program that is ending leaves no child behind and
    // starts none. Off only for work that must be let finish once it has been
    // handed over (a brief given to Messages); `stop` still applies then.
    bool stopsWithCallingTask = true;
    // Ends the wait as if the time-out passed at that moment, whatever the
    // other settings say; requested before the start, nothing is started and
    // the result says `timedOut`.
    std::stop_token expire;
};

class ProcessRunner {
public:
    // Blocks until the program exits or the time-out passes; a program still
    // running then is stopped (it is never signalled once reaped). Output the
    // program leaves to descendants that outlive it is not waited for. Throws
    // ProcessLaunchError when it cannot start.
    static ProcessResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                             const ProcessOptions& options = {});
};

// The AppleScript runner. The composition root sets it from the settings;
// until then KESTROVEL_OSASCRIPT (an absolute path) or /usr/bin/osascript.
std::filesystem::path osascriptPath();
void setOsascriptPath(std::filesystem::path path);

} // namespace kestrovel::platform

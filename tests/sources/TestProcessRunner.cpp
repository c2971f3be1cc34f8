/*
 * Tests ProcessRunner::run, which starts a program from a path and argument vector, can feed it
 * standard input, keeps capped standard output and error, and reports exit status with timedOut
 * and stopped flags. A run can end by the program's exit, its time-out, the options' stop or
 * expire tokens, or the calling task's stop through TaskCancellation::Scope when
 * stopsWithCallingTask allows it. MessagesOsascript records each run's arguments, input and pid,
 * so tests can check what the child saw and that it is gone. osascriptPath is read from the
 * KESTROVEL_OSASCRIPT environment variable.
 */
#include "platform/ProcessRunner.h"

#include "platform/TaskCancellation.h"
#include "support/ChildProcess.h"
#include "support/MessagesOsascript.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

using namespace kestrovel;
using namespace kestrovel::platform;
using namespace kestrovel::test;

namespace {

// Signal 0 only probes. A zombie still answers it, so ESRCH here means the child was also reaped.
bool processGone(int pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Bounded: until the stand-in has started `count` runs.
bool waitForRuns(const MessagesOsascript& osascript, std::size_t count) {
    // Polls every 10 ms for at most 60 seconds. On false the caller requests no stop, and the
    // run's own limits end it instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (osascript.pids().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

TEST(ProcessRunner, PassesArgumentsExactlyWithoutAShell) {
    MessagesOsascript osascript;
    osascript.reply("out");
    osascript.standardError("err");
    osascript.exitStatus(3);
    // Shell syntax, control characters and a trailing empty argument must reach the program
    // exactly as given, the empty one included.
    const std::vector<std::string> args = {"-e", "a \"quoted\" $(touch /tmp/x); `id` | rm -rf ~ \\ \n\x1e\x1f", ""};
    const auto result = ProcessRunner::run(MessagesOsascript::path(), args);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.standardOutput, "out");
    EXPECT_EQ(result.standardError, "err");
    const auto runs = osascript.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].arguments, args);
}

TEST(ProcessRunner, FeedsStandardInput) {
    MessagesOsascript osascript;
    ProcessOptions options;
    options.standardInput = std::string(300000, 's'); // larger than a pipe buffer
    const auto result = ProcessRunner::run(MessagesOsascript::path(), {}, options);
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(osascript.runs().size(), 1u);
    // The whole 300000-byte input must arrive intact.
    EXPECT_EQ(osascript.runs()[0].standardInput, *options.standardInput);
}

TEST(ProcessRunner, DrainsBothPipesWhileWaitingAndCapsWhatItKeeps) {
    ProcessOptions options;
    // The cap applies to each stream separately.
    options.outputLimit = 1000;
    // Two megabytes on each pipe would block a program whose reader waits for its exit.
    const auto result = ProcessRunner::run(
        "/bin/sh", {"-c", "head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 7"}, options);
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_FALSE(result.timedOut);
    // Each stream keeps exactly the limit, though two million bytes were written to it.
    EXPECT_EQ(result.standardOutput.size(), 1000u);
    EXPECT_EQ(result.standardError.size(), 1000u);
}

TEST(ProcessRunner, AHangingProgramIsKilledAtTheTimeOut) {
    // The program never answers, so only the time-out can end it.
    MessagesOsascript osascript;
    osascript.sleepSeconds(600);
    ProcessOptions options;
    // With a 600-second sleep in the program, only this 0.3-second limit can end the run.
    options.timeoutSeconds = 0.3;
    const auto start = std::chrono::steady_clock::now();
    const auto result = ProcessRunner::run(MessagesOsascript::path(), {"-e", "x"}, options);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(result.timedOut);
    // A timed-out run reports no exit status.
    EXPECT_FALSE(result.exitStatus);
    EXPECT_LT(elapsed, 60.0);
    // A program that closes its output but keeps running is stopped too.
    const auto quiet = ProcessRunner::run("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 600"}, options);
    EXPECT_TRUE(quiet.timedOut);
}

TEST(ProcessRunner, RefusesWhatCannotStartIntact) {
    MessagesOsascript osascript;
    EXPECT_THROW(ProcessRunner::run("/nonexistent/osascript", {"-e", "x"}), ProcessLaunchError);
    // An argument with an embedded zero byte cannot be passed intact, so the launch is refused.
    EXPECT_THROW(ProcessRunner::run(MessagesOsascript::path(), {"-e", std::string("a\0b", 3)}), ProcessLaunchError);
    // Neither refused launch reached the program.
    EXPECT_TRUE(osascript.runs().empty()) << "nothing ran";
}

TEST(ProcessRunner, OsascriptPathIsASetting) {
    ::setenv("KESTROVEL_OSASCRIPT", "/opt/stand-in/osascript", 1);
    EXPECT_EQ(osascriptPath(), "/opt/stand-in/osascript");
    ::setenv("KESTROVEL_OSASCRIPT", "relative/osascript", 1);
    // A relative override is ignored in favour of the default.
    EXPECT_EQ(osascriptPath(), "/usr/bin/osascript") << "only absolute paths";
    ::unsetenv("KESTROVEL_OSASCRIPT");
    EXPECT_EQ(osascriptPath(), "/usr/bin/osascript");
}

TEST(ProcessRunner, EndsWithTheProgramNotWithDescendantsHoldingItsPipes) {
    // The descendant outlives every limit here, so a run that waited for its
    // pipes would time out.
    ProcessOptions options;
    options.timeoutSeconds = 120;
    // The background sleep inherits the pipes and its pid is echoed. The run must return on the
    // shell's exit status 4 while the sleep still holds the pipes open.
    const auto result = ProcessRunner::run("/bin/sh", {"-c", "sleep 600 & echo $!; exit 4"}, options);
    const int descendant = std::atoi(result.standardOutput.c_str());
    // Kills the leftover descendant so it does not outlive the test.
    if (descendant > 0) ::kill(descendant, SIGKILL);
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_FALSE(result.timedOut);
    EXPECT_GT(descendant, 0) << result.standardOutput;
}

// A signal to our process group (Ctrl-C at a terminal) must reach our
// program alone; it decides whether the program it started may finish.
TEST(ProcessRunner, TheProgramLeadsAProcessGroupOfItsOwn) {
    // Field 5 of /proc/self/stat is the process group of cut, the shell's child, so a group equal
    // to the shell's pid shows the shell leads its own group.
    const auto result = ProcessRunner::run("/bin/sh", {"-c", "echo $$; cut -d' ' -f5 /proc/self/stat"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    std::istringstream lines(result.standardOutput);
    pid_t shell = 0;
    pid_t group = 0;
    lines >> shell >> group;
    EXPECT_GT(shell, 0) << result.standardOutput;
    EXPECT_EQ(group, shell) << result.standardOutput;
    // Nor does the child share the test's own process group.
    EXPECT_NE(group, ::getpgrp());
}

TEST(ProcessRunner, StopRequestsAndTheTerminateGrace) {
    ProcessOptions options;
    // An infinite time-out leaves the stop as the only way to end the run.
    options.timeoutSeconds = std::numeric_limits<double>::infinity();
    std::stop_source stop;
    options.stop = stop.get_token();
    // Stops the run once the shell has set its trap.
    TempDir dir;
    const auto ready = dir.path() / "ready";
    // Requests the stop once the ready file exists, or after 60 seconds at most.
    std::jthread stopper([&stop, ready] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    // Asked to end, it reports on the way out and exits on its own.
    options.terminateGraceSeconds = 30;
    // $0 is the ready path, created only after the trap is set. On TERM the shell kills its sleep,
    // writes bye and exits 3, so the result is stopped yet keeps exit status 3 and the output.
    const auto result = ProcessRunner::run(
        "/bin/sh", {"-c", "trap 'kill $!; echo bye >&2; exit 3' TERM; sleep 600 & : > \"$0\"; wait", ready.string()},
        options);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardError, "bye\n");

    // Already stopped: nothing starts.
    const auto none = ProcessRunner::run("/bin/sh", {"-c", "exit 0"}, options);
    EXPECT_TRUE(none.stopped);
    EXPECT_FALSE(none.exitStatus);
}

// A program that is ending (its task stopped) leaves no child waiting, and
// starts none.
TEST(ProcessRunner, TheCallingTasksStopEndsItsChildAndStartsNoMore) {
    MessagesOsascript osascript;
    osascript.sleepSeconds(600);
    std::stop_source task;
    // Makes this token the calling task's cancellation for runs made while the scope lives.
    const TaskCancellation::Scope scope(task.get_token());
    std::jthread stopper([&] {
        // Stops the task only after the program's first run has started.
        if (waitForRuns(osascript, 1)) task.request_stop();
    });
    ProcessOptions options;
    // Only the stop can end the run within this.
    options.timeoutSeconds = 30;
    const auto result = ProcessRunner::run(MessagesOsascript::path(), {"-e", "x"}, options);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timedOut);
    ASSERT_EQ(osascript.pids().size(), 1u);
    // The stopped child was killed and reaped.
    EXPECT_TRUE(processGone(osascript.pids()[0]));

    // The task's token stays stopped, so this run starts nothing.
    const auto later = ProcessRunner::run(MessagesOsascript::path(), {"-e", "x"}, options);
    EXPECT_TRUE(later.stopped);
    EXPECT_EQ(osascript.pids().size(), 1u) << "nothing starts after the stop";
}

// Work that must finish once handed over (a brief given to Messages) is not
// ended by the task's stop; only an expired wait ends it, as a time-out.
TEST(ProcessRunner, AChildLetFinishOutlivesTheTasksStopUntilItsWaitExpires) {
    std::stop_source task;
    const TaskCancellation::Scope scope(task.get_token());
    ProcessOptions options;
    options.timeoutSeconds = 120;
    // The task's stop is ignored for these runs; expire still applies.
    options.stopsWithCallingTask = false;
    {
        SCOPED_TRACE("the stop comes while it runs");
        TempDir dir;
        const auto started = dir.path() / "started";
        const auto release = dir.path() / "release";
        // Stops the task while the shell is waiting, then writes the release file so the shell can
        // finish with exit status 5.
        std::jthread stopper([&] {
            waitForFile(started, 60);
            task.request_stop();
            writeFile(release, "");
        });
        const auto result = ProcessRunner::run("/bin/sh",
                                               {"-c", ": > \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; done; exit 5",
                                                started.string(), release.string()},
                                               options);
        EXPECT_FALSE(result.stopped);
        EXPECT_EQ(result.exitStatus, 5);
    }
    ASSERT_TRUE(task.stop_requested());
    // A run may even start after the task's stop.
    EXPECT_EQ(ProcessRunner::run("/bin/sh", {"-c", "exit 6"}, options).exitStatus, 6) << "started after the stop";

    MessagesOsascript osascript;
    osascript.sleepSeconds(600);
    std::stop_source expire;
    options.expire = expire.get_token();
    {
        SCOPED_TRACE("its wait expires while it runs");
        std::jthread expirer([&] {
            // Expires the wait once the program has started.
            if (waitForRuns(osascript, 1)) expire.request_stop();
        });
        const auto result = ProcessRunner::run(MessagesOsascript::path(), {"-e", "x"}, options);
        // An expired wait is reported as a time-out, not a stop, and the child is killed and
        // reaped.
        EXPECT_TRUE(result.timedOut);
        EXPECT_FALSE(result.stopped);
        EXPECT_FALSE(result.exitStatus);
        ASSERT_EQ(osascript.pids().size(), 1u);
        EXPECT_TRUE(processGone(osascript.pids()[0]));
    }
    // An expire token already stopped makes the run report a time-out without starting the
    // program.
    const auto expired = ProcessRunner::run(MessagesOsascript::path(), {"-e", "x"}, options);
    EXPECT_TRUE(expired.timedOut);
    EXPECT_EQ(osascript.pids().size(), 1u) << "an expired wait starts nothing";
}

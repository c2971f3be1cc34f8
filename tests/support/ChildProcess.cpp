/*
 * Starts a real second process with posix_spawn and lets a test wait for it or signal it. Both
 * constructors build a null-terminated environment, or pass this process's own, and hand off to
 * spawn. spawn builds the argument vector with the program path first and sets up the file
 * redirections and the process group. waitFor polls waitpid without blocking, and a successful
 * reap sets m_reaped. After that, the destructor and kill leave the pid alone.
 */
#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

// The process's own environment, passed unchanged by the constructor that takes none.
extern char** environ;

namespace kestrovel::test {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& standardOutput) {
    spawn(program, arguments, standardOutput, environ, std::nullopt, false);
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& standardOutput, const std::vector<std::string>& environment,
                           const std::optional<std::filesystem::path>& standardInput, bool ownProcessGroup) {
    // envp points into these copies, so they must outlive the posix_spawn call, which they do
    // because spawn runs within this scope; the trailing nullptr ends the list.
    std::vector<std::string> storage(environment);
    std::vector<char*> envp;
    for (auto& e : storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    spawn(program, arguments, standardOutput, envp.data(), standardInput, ownProcessGroup);
}

void ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& standardOutput, char* const* environment,
                         const std::optional<std::filesystem::path>& standardInput, bool ownProcessGroup) {
    // The program path goes in as argv[0]; the copies keep every argv pointer valid until
    // posix_spawn returns.
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without a file, the child inherits this process's standard input.
    if (standardInput) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, standardInput->c_str(), O_RDONLY, 0);
    // Earlier contents of the output file are truncated away; 0600 applies only when the file is
    // created here.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Children's complaints would only clutter the test log.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownProcessGroup) {
        // Group 0 makes the child's own pid its group id; the setting only takes effect with
        // POSIX_SPAWN_SETPGROUP set.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    // posix_spawn returns an error number instead of setting errno, and the attribute and action
    // objects are destroyed before the throw.
    const int err = ::posix_spawn(&m_pid, program.c_str(), &actions, &attr, argv.data(), environment);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + program.string());
}

ChildProcess::~ChildProcess() {
    // The pid > 0 check keeps kill(-1, ...) from signalling every process the caller may signal
    // when no child was started.
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // Reaping after SIGKILL leaves no zombie behind.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::optional<int> ChildProcess::waitFor(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, so the loop polls every 5 ms instead of
        // blocking.
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            return status;
        }
        // The deadline is checked after the poll, so waitFor(0) still reports a child that has
        // already ended.
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::kill(int signal) {
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (!m_reaped) ::kill(m_pid, signal);
}

bool waitForFile(const std::filesystem::path& path, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kestrovel::test

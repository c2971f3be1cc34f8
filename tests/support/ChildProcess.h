#pragma once

// A real second process for cross-process tests: started with an argument
// vector (and this process's environment, or the one given), standard output
// to a file (standard error discarded), standard input from this process or
// a file, waited for with a bound, killed by the destructor if still running.
// It may lead a process group of its own, as a shell starts a job.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovel::test {

class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& standardOutput = "/dev/null");
    // `environment`: "NAME=value" entries, the whole environment of the child.
    // `standardInput`: a file the child reads as its standard input.
    // `ownProcessGroup`: the child leads a new process group (its pgid is its pid).
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& standardOutput, const std::vector<std::string>& environment,
                 const std::optional<std::filesystem::path>& standardInput = std::nullopt,
                 bool ownProcessGroup = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The wait status once the child ended within `seconds`, else nothing.
    std::optional<int> waitFor(double seconds);
    void kill(int signal);

private:
    void spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& standardOutput, char* const* environment,
               const std::optional<std::filesystem::path>& standardInput, bool ownProcessGroup);

    pid_t m_pid = -1;
    bool m_reaped = false;
};

// A program of tests/<area>/programs; inline so the test's own build
// settings name the folder.
inline std::filesystem::path testProgram(const std::string& name) {
#ifdef KESTROVEL_TEST_PROGRAM_DIR
    return std::filesystem::path(KESTROVEL_TEST_PROGRAM_DIR) / name;
#else
    return name;
#endif
}

// Waits (bounded) until `path` exists; false on time-out.
bool waitForFile(const std::filesystem::path& path, double seconds = 20);

} // namespace kestrovel::test

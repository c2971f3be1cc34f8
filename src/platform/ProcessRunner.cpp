#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kestrovel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Writes without letting a closed pipe raise SIGPIPE in this process.
ssize_t writeNoSignal(int fd, const char* data, std::size_t size) {
    sigset_t pipeSet;
    sigset_t oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
        errno = EPIPE;
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return n;
}

std::mutex g_osascriptMutex;
std::optional<std::filesystem::path> g_osascriptPath;

} // namespace

ProcessResult ProcessRunner::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
    // An argument with a NUL would reach the program cut short, and so mean
    // something other than what the caller built.
    for (const auto& a : arguments) {
        if (a.find('\0') != std::string::npos) throw ProcessLaunchError("argument contains a NUL character");
    }
    if (executable.native().find('\0') != std::string::npos) throw ProcessLaunchError("path contains a NUL character");

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {outPipe, errPipe, inPipe}) {
            for (int i = 0; i < 2; ++i) {
                if (p[i] >= 0) ::close(p[i]);
                p[i] = -1;
            }
        }
    };
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
        (options.standardInput && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
        const int e = errno;
        closeAll();
        throw ProcessLaunchError(std::string("pipe: ") + std::strerror(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.standardInput) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    // The child starts with default signal handling and an empty mask, so a
    // caller's blocked or ignored signals do not leak into it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argvStorage;
    argvStorage.reserve(arguments.size() + 1);
    argvStorage.push_back(executable.string());
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copies of the child's ends must go, or the reads below never see EOF.
    for (int* fd : {&outPipe[1], &errPipe[1], &inPipe[0]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (spawnError != 0) {
        closeAll();
        throw ProcessLaunchError(std::strerror(spawnError));
    }

    ProcessResult result;
    const auto deadline = SteadyClock::now() +
                          std::chrono::duration_cast<SteadyClock::duration>(
                              std::chrono::duration<double>(options.timeoutSeconds > 0 ? options.timeoutSeconds : 0));
    std::size_t written = 0;
    const std::string input = options.standardInput.value_or(std::string());
    if (inPipe[1] >= 0) {
        ::fcntl(inPipe[1], F_SETFL, ::fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
        if (input.empty()) {
            ::close(inPipe[1]);
            inPipe[1] = -1;
        }
    }

    auto remainingMs = [&]() -> int {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
    };

    char buffer[16384];
    bool timedOut = false;
    while (outPipe[0] >= 0 || errPipe[0] >= 0 || inPipe[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outPipe[0] >= 0) {
            outIdx = n;
            fds[n++] = {outPipe[0], POLLIN, 0};
        }
        if (errPipe[0] >= 0) {
            errIdx = n;
            fds[n++] = {errPipe[0], POLLIN, 0};
        }
        if (inPipe[1] >= 0) {
            inIdx = n;
            fds[n++] = {inPipe[1], POLLOUT, 0};
        }
        const int wait = remainingMs();
        if (wait == 0 && SteadyClock::now() >= deadline) {
            timedOut = true;
            break;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int* fd, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(*fd, buffer, sizeof buffer);
            if (got > 0) {
                const std::size_t room = options.outputLimit > sink.size() ? options.outputLimit - sink.size() : 0;
                sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(*fd);
                *fd = -1;
            }
        };
        drain(outIdx, &outPipe[0], result.standardOutput);
        drain(errIdx, &errPipe[0], result.standardError);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = writeNoSignal(inPipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
                ::close(inPipe[1]);
                inPipe[1] = -1;
            }
        }
    }
    closeAll();

    // Reap within the time left; the child is still ours until waitpid
    // returns it, so the kill below cannot reach a recycled pid.
    int status = 0;
    bool reaped = false;
    while (!timedOut) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR) {
            reaped = true; // nothing left to reap
            status = -1;
            break;
        }
        if (SteadyClock::now() >= deadline) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!reaped) {
        ::kill(pid, SIGKILL);
        status = -1;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    result.timedOut = timedOut;
    if (status != -1 && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) result.terminationSignal = WTERMSIG(status);
    return result;
}

std::filesystem::path osascriptPath() {
    std::lock_guard lock(g_osascriptMutex);
    if (g_osascriptPath) return *g_osascriptPath;
    if (const char* env = std::getenv("KESTROVEL_OSASCRIPT"); env && env[0] == '/') return env;
    return "/usr/bin/osascript";
}

void setOsascriptPath(std::filesystem::path path) {
    std::lock_guard lock(g_osascriptMutex);
    g_osascriptPath = std::move(path);
}

} // namespace kestrovel::platform

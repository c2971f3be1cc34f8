#include "platform/ProcessRunner.h"

#include "platform/TaskCancellation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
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

SteadyClock::time_point deadlineAfter(SteadyClock::time_point from, double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return from;
    // Anything beyond a year is as good as no limit, and stays clear of overflow.
    if (seconds > 365.0 * 86400) return SteadyClock::time_point::max();
    return from + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); // always close-on-exec
#else
    (void)pid;
    return -1;
#endif
}

std::mutex g_osascriptMutex;
std::optional<std::filesystem::path> g_osascriptPath;

} // namespace

ProcessResult ProcessRunner::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
    // Bound to this thread, so it is read before any wait begins.
    const std::stop_token taskStop = options.stopsWithCallingTask ? TaskCancellation::current() : std::stop_token();
    const auto stopRequested = [&] { return options.stop.stop_requested() || taskStop.stop_requested(); };
    if (stopRequested()) {
        ProcessResult stopped;
        stopped.stopped = true;
        return stopped;
    }
    if (options.expire.stop_requested()) {
        ProcessResult expired;
        expired.timedOut = true;
        return expired;
    }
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
    // A process group of its own: a Ctrl-C at a terminal or a signal to our
    // group reaches this program alone, which decides whether the child's
    // work (a brief already handed to Messages) may finish.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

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
    result.started = true;
    const auto started = SteadyClock::now();
    const auto deadline = deadlineAfter(started, options.timeoutSeconds);
    std::size_t written = 0;
    const std::string input = options.standardInput.value_or(std::string());
    if (inPipe[1] >= 0) {
        ::fcntl(inPipe[1], F_SETFL, ::fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
        if (input.empty()) {
            ::close(inPipe[1]);
            inPipe[1] = -1;
        }
    }

    // The child's exit and a stop request both wake the poll below, so the
    // wait costs nothing beyond the program's own run time.
    const int pidFd = openPidFd(pid);
    int stopFd = -1;
    using StopCallback = std::stop_callback<std::function<void()>>;
    std::optional<StopCallback> onStop;
    std::optional<StopCallback> onTaskStop;
    std::optional<StopCallback> onExpire;
    if (options.stop.stop_possible() || taskStop.stop_possible() || options.expire.stop_possible()) {
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd >= 0) {
            const std::function<void()> wake = [stopFd] {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(stopFd, &one, sizeof one);
            };
            if (options.stop.stop_possible()) onStop.emplace(options.stop, wake);
            if (taskStop.stop_possible()) onTaskStop.emplace(taskStop, wake);
            if (options.expire.stop_possible()) onExpire.emplace(options.expire, wake);
        }
    }

    int status = 0;
    bool reaped = false;
    auto tryReap = [&] {
        if (reaped) return;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
        } else if (r < 0) {
            reaped = true; // nothing left to reap
            status = -1;
        }
    };
    // Only a child not yet reaped is signalled: until waitpid returns it, its
    // pid cannot belong to anyone else.
    auto killAndReap = [&] {
        if (reaped) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
        reaped = true;
    };

    char buffer[16384];
    // Reads once; closes the descriptor at the end of the stream or on an
    // error. Returns false when nothing was there to read.
    auto drain = [&](int* fd, std::string& sink) {
        const ssize_t got = ::read(*fd, buffer, sizeof buffer);
        if (got > 0) {
            const std::size_t room = options.outputLimit > sink.size() ? options.outputLimit - sink.size() : 0;
            sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return errno == EINTR;
        ::close(*fd);
        *fd = -1;
        return false;
    };
    // What a pipe holds is bounded; a descendant still writing into it is not
    // waited for.
    auto drainAvailable = [&](int* fd, std::string& sink) {
        if (*fd < 0) return;
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
        for (int reads = 0; reads < 256 && *fd >= 0 && drain(fd, sink); ++reads) {
        }
    };

    SteadyClock::time_point killAt = SteadyClock::time_point::max();
    bool signalled = false;
    for (;;) {
        tryReap();
        if (reaped) {
            // Everything the program wrote is in the pipes by now; take what
            // is there and do not wait for descendants that hold them open.
            drainAvailable(&outPipe[0], result.standardOutput);
            drainAvailable(&errPipe[0], result.standardError);
            break;
        }
        const auto now = SteadyClock::now();
        if (!signalled) {
            const bool stopNow = stopRequested();
            if (stopNow || now >= deadline || options.expire.stop_requested()) {
                (stopNow ? result.stopped : result.timedOut) = true;
                signalled = true;
                if (options.terminateGraceSeconds > 0) {
                    ::kill(pid, SIGTERM);
                    killAt = deadlineAfter(now, options.terminateGraceSeconds);
                } else {
                    killAndReap();
                    continue;
                }
            }
        } else if (now >= killAt) {
            killAndReap();
            continue;
        }

        pollfd fds[5];
        nfds_t n = 0;
        auto add = [&](int fd, short events) {
            if (fd < 0) return -1;
            fds[n] = {fd, events, 0};
            return static_cast<int>(n++);
        };
        const int outIdx = add(outPipe[0], POLLIN);
        const int errIdx = add(errPipe[0], POLLIN);
        const int inIdx = add(inPipe[1], POLLOUT);
        add(pidFd, POLLIN);
        add(signalled ? -1 : stopFd, POLLIN);
        const auto next = signalled ? killAt : deadline;
        long long waitMs = next == SteadyClock::time_point::max()
                               ? 1000
                               : std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        // Without a pid descriptor the exit is only seen by asking.
        if (pidFd < 0) waitMs = std::min<long long>(waitMs, outIdx < 0 && errIdx < 0 ? 1 : 20);
        waitMs = std::clamp<long long>(waitMs, 0, 1000);
        const int ready = ::poll(fds, n, static_cast<int>(waitMs));
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(&outPipe[0], result.standardOutput);
        if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(&errPipe[0], result.standardError);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = writeNoSignal(inPipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
                ::close(inPipe[1]);
                inPipe[1] = -1;
            }
        }
    }
    onStop.reset();
    onTaskStop.reset();
    onExpire.reset();
    if (stopFd >= 0) ::close(stopFd);
    if (pidFd >= 0) ::close(pidFd);
    closeAll();

    if (status != -1 && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) result.terminatingSignal = WTERMSIG(status);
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

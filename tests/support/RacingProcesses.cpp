/*
 * Forks children that each block reading a pipe until the parent writes a start message and closes
 * its end, so their bodies begin at nearly the same moment. m_children and m_gates are parallel:
 * index i is child i, and -1 marks a slot whose pipe or child is gone or was never made. start
 * releases every gate, then polls waitpid until each child exits or a deadline passes, killing and
 * reaping the rest. The destructor closes gates and kills children that start did not already
 * finish.
 */
#include "support/RacingProcesses.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrovel::test {

namespace {

// Loops over partial writes and retries on EINTR; false on an error or a write of zero bytes.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the parent writes, until it closes its end.
std::string readToEnd(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file, which comes only once every write end of the pipe is closed; that
        // is the child's release signal.
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

RacingProcesses::RacingProcesses(int count, const std::function<void(int)>& prepare,
                                 const std::function<int(int, const std::string&)>& body) {
    for (int i = 0; i < count; ++i) {
        int gate[2];
        // Both vectors still get an entry, so indices keep matching child numbers; start reports
        // -1 for this slot.
        if (::pipe(gate) != 0) {
            m_children.push_back(-1);
            m_gates.push_back(-1);
            continue;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            // A child inherits the write ends of earlier siblings' pipes; kept open here, they
            // would stop those siblings from ever seeing end of file when the parent closes its
            // ends. Its own write end is closed for the same reason.
            for (const int earlier : m_gates)
                if (earlier >= 0) ::close(earlier);
            if (prepare) prepare(i);
            // Blocks until release; the child then leaves with _exit, so the parent's exit
            // handlers and static destructors do not run in it.
            const std::string message = readToEnd(gate[0]);
            ::_exit(body(i, message));
        }
        ::close(gate[0]);
        // The parent keeps only the write end, closing the read end it does not use.
        m_children.push_back(pid);
        m_gates.push_back(gate[1]);
    }
}

std::vector<int> RacingProcesses::start(const std::string& message, double timeoutSeconds) {
    // Closing each gate after its message releases that child; each closed gate becomes -1 so the
    // destructor does not close it again.
    for (int& gate : m_gates) {
        if (gate < 0) continue;
        (void)writeAll(gate, message);
        ::close(gate);
        gate = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::vector<int> codes(m_children.size(), -1);
    std::size_t pending = 0;
    for (const pid_t pid : m_children)
        if (pid > 0) ++pending;
    while (pending > 0) {
        for (std::size_t i = 0; i < m_children.size(); ++i) {
            if (m_children[i] <= 0) continue;
            int status = 0;
            // WNOHANG returns 0 while the child runs; any other result, including an error, counts
            // it as finished.
            const pid_t done = ::waitpid(m_children[i], &status, WNOHANG);
            if (done == 0) continue;
            // Only a normal exit yields a code; a child ended by a signal keeps -1.
            if (done == m_children[i] && WIFEXITED(status)) codes[i] = WEXITSTATUS(status);
            m_children[i] = -1;
            --pending;
        }
        if (pending == 0) break;
        // Past the deadline every child still running is killed and reaped, so no zombie is left
        // and the destructor skips it.
        if (std::chrono::steady_clock::now() >= deadline) {
            for (pid_t& pid : m_children) {
                if (pid <= 0) continue;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
            }
            break;
        }
        // Only paces the polling; the outcome never depends on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return codes;
}

// Closing a gate releases a child that was never started, and any child still listed is then
// killed and reaped.
RacingProcesses::~RacingProcesses() {
    for (const int gate : m_gates)
        if (gate >= 0) ::close(gate);
    for (const pid_t pid : m_children) {
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// body is captured by reference, which holds because start returns only after the child exited or
// was killed; the result is the exit code or -1.
int runInChild(const std::function<int()>& body, double timeoutSeconds) {
    RacingProcesses one(1, nullptr, [&](int, const std::string&) { return body(); });
    return one.start({}, timeoutSeconds).front();
}

} // namespace kestrovel::test

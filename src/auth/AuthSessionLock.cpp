#include "auth/AuthSessionLock.h"

#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "platform/Paths.h"
#include "platform/TaskCancellation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

// The lock files this program holds now: flock cannot tell a holder in this
// process from one in another.
std::mutex g_heldMutex;
std::set<fs::path> g_held;

bool heldHere(const fs::path& path) {
    std::lock_guard lock(g_heldMutex);
    return g_held.contains(path);
}

} // namespace

AuthSessionLock::AuthSessionLock(double timeoutSeconds, double pollIntervalSeconds, TryAcquire tryAcquire,
                                 std::shared_ptr<Sleeper> sleeper)
    : m_timeout(timeoutSeconds), m_pollInterval(pollIntervalSeconds), m_tryAcquire(std::move(tryAcquire)),
      m_sleeper(sleeper ? std::move(sleeper) : SystemSleeper::shared()) {}

std::optional<AuthSessionLock::Release> AuthSessionLock::acquire(std::stop_token stop) const {
    return acquire(m_timeout, std::move(stop));
}

std::optional<AuthSessionLock::Release> AuthSessionLock::acquireToWrite() const {
    return acquire(std::max(m_timeout, holderBoundSeconds), TaskCancellation::current());
}

std::optional<AuthSessionLock::Release> AuthSessionLock::acquire(double timeoutSeconds, std::stop_token stop) const {
    if (auto release = m_tryAcquire()) return release;
    // The waited time is the sum of the intervals, so the number of attempts
    // is fixed whatever the clock does.
    double waited = 0;
    while (waited < timeoutSeconds) {
        if (!m_sleeper->sleep(m_pollInterval, stop)) return std::nullopt;
        waited += m_pollInterval;
        if (auto release = m_tryAcquire()) return release;
    }
    return std::nullopt;
}

std::optional<AuthSessionLock::Release> AuthSessionLock::acquire() const {
    return acquire(TaskCancellation::current());
}

fs::path AuthSessionLock::defaultPath() {
    const fs::path folder = platform::applicationSupportDirectory() / "app.kestrovel.mac";
    if (platform::createPrivateDirectories(folder)) return folder / "auth-session.lock";
    // Never the shared temporary folder: another user could hold the lock there.
    const fs::path fallback = platform::runtimeDirectory() / "app.kestrovel.mac";
    platform::createPrivateDirectories(fallback);
    return fallback / "auth-session.lock";
}

AuthSessionLock AuthSessionLock::fileLock(const fs::path& path, double timeoutSeconds,
                                          std::shared_ptr<Sleeper> sleeper) {
    AuthSessionLock lock(
        timeoutSeconds, defaultPollIntervalSeconds, [path] { return tryLockFile(path); }, std::move(sleeper));
    lock.m_heldHere = [path] { return heldHere(path); };
    return lock;
}

std::optional<AuthSessionLock::Release> AuthSessionLock::tryLockFile(const fs::path& path) {
    // Close-on-exec: a child started while we hold the lock must not keep it alive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        Log::warning("[auth] session lock open failed path=" + path.string() + " errno=" + std::to_string(err));
        Telemetry::captureOperationalFailure(Telemetry::Category::auth, "session_lock_open_failed",
                                             "errno=" + std::to_string(err));
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    {
        std::lock_guard lock(g_heldMutex);
        g_held.insert(path);
    }
    // A copy called twice must not close a descriptor that was reused meanwhile.
    auto released = std::make_shared<std::atomic<bool>>(false);
    return Release([fd, released, path] {
        if (released->exchange(true)) return;
        {
            std::lock_guard lock(g_heldMutex);
            g_held.erase(path);
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
    });
}

AuthSessionLock AuthSessionLock::uncontended() {
    return AuthSessionLock(defaultTimeoutSeconds, defaultPollIntervalSeconds,
                           [] { return std::optional<Release>(Release([] {})); });
}

} // namespace kestrovel

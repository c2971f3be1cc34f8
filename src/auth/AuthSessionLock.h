#pragma once

// The cross-process lock around every read-modify-write of the stored
// session: an exclusive flock on "auth-session.lock", tried without blocking
// and retried on a timer. It knows no owner and is not re-entrant: a second
// attempt in the same process waits like one from the other program.

#include "platform/Clock.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace kestrovel {

class AuthSessionLock {
public:
    // Gives the lock up; the holder calls it exactly once.
    using Release = std::function<void()>;
    using TryAcquire = std::function<std::optional<Release>()>;

    static constexpr double defaultTimeoutSeconds = 10;
    static constexpr double defaultPollIntervalSeconds = 0.025;
    // The longest a holder keeps the lock by its own bounds: a restore or a
    // renewal holds it across two requests to the auth service (30 s each)
    // and a few keychain calls (each bounded by D-Bus's 25 s wait for a
    // reply). A writer of the session item waits that long before it gives
    // up, so that it never writes past a live holder.
    static constexpr double holderBoundSeconds = 120;

    // `sleeper` paces the polling (the system sleeper when null).
    AuthSessionLock(double timeoutSeconds, double pollIntervalSeconds, TryAcquire tryAcquire,
                    std::shared_ptr<Sleeper> sleeper = nullptr);

    // One attempt at once, then one after every poll interval until the
    // summed intervals reach the time-out. Nothing when the lock was not
    // obtained or `stop` was requested while waiting.
    std::optional<Release> acquire(std::stop_token stop) const;
    // As above, stopped by the calling task's cancellation.
    std::optional<Release> acquire() const;
    // For a write of the session item: waits as long as a live holder may
    // keep the lock (never less than the time-out), so that nothing is
    // written or removed past one.
    std::optional<Release> acquireToWrite() const;

    // Whether this program holds the lock now (another of its tasks), as
    // far as the lock can tell; false for a lock that cannot.
    bool heldByThisProgram() const { return m_heldHere && m_heldHere(); }

    double timeout() const { return m_timeout; }
    double pollInterval() const { return m_pollInterval; }

    // ~/Library/Application Support/app.kestrovel.mac/auth-session.lock; the
    // folder is created 0700 on every call. When it cannot be, the same names
    // under the private runtime folder.
    static std::filesystem::path defaultPath();
    static AuthSessionLock fileLock(const std::filesystem::path& path, double timeoutSeconds,
                                    std::shared_ptr<Sleeper> sleeper = nullptr);
    static std::optional<Release> tryLockFile(const std::filesystem::path& path);
    // Always obtained at once; for callers that need no coordination.
    static AuthSessionLock uncontended();

private:
    std::optional<Release> acquire(double timeoutSeconds, std::stop_token stop) const;

    double m_timeout;
    double m_pollInterval;
    TryAcquire m_tryAcquire;
    std::shared_ptr<Sleeper> m_sleeper;
    std::function<bool()> m_heldHere;
};

} // namespace kestrovel

// The cross-process session lock: polling and time-out, the file lock
// against another process, and where the lock file lives.

#include "auth/AuthSessionLock.h"

#include "platform/ProcessRunner.h"
#include "support/AuthTestSupport.h"
#include "support/TelemetryCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// Stands in for the real lock attempt so a test can choose on which attempt the lock becomes free
// and count how many attempts the lock made.
struct CountingLock {
    // Atomic because the canceller thread in the cancellation test reads it while acquire() is
    // polling on the test's thread.
    std::atomic<int> attempts{0};
    int succeedOnAttempt = 0; // 0: never
    AuthSessionLock::TryAcquire tryAcquire() {
        return [this]() -> std::optional<AuthSessionLock::Release> {
            const int n = ++attempts;
            // Once the chosen attempt is reached, this and every later attempt succeed. The
            // release it hands back does nothing.
            if (succeedOnAttempt != 0 && n >= succeedOnAttempt) return AuthSessionLock::Release([] {});
            return std::nullopt;
        };
    }
};

// With a 10 s time-out and a 0.025 s interval, 10 / 0.025 = 400 sleeps fit, so a held lock gets
// 401 attempts. The first attempt comes before any sleep. With time-out 0 there is no room for a
// sleep, which leaves one attempt.
TEST(AuthSessionLockTest, PollingFollowsTheIntervalsAndTheTimeOut) {
    struct Case {
        const char* name;
        double timeout;
        int succeedOnAttempt;
        bool obtained;
        int attempts;
        std::size_t sleeps;
    };
    const Case cases[] = {
        {"free lock: first attempt, no sleep", 10, 1, true, 1, 0},
        {"released after a while: the next attempt", 10, 5, true, 5, 4},
        {"held past the time-out: 401 attempts", 10, 0, false, 401, 400},
        {"obtained by the very last attempt", 10, 401, true, 401, 400},
        {"time-out zero: a single attempt", 0, 0, false, 1, 0},
    };
    for (const auto& c : cases) {
        CountingLock counting;
        counting.succeedOnAttempt = c.succeedOnAttempt;
        // The fake sleeper records each requested wait without sleeping, so 400 polls cost no real
        // time.
        auto sleeper = std::make_shared<test::FakeSleeper>();
        AuthSessionLock lock(c.timeout, 0.025, counting.tryAcquire(), sleeper);
        EXPECT_EQ(lock.acquire(std::stop_token()).has_value(), c.obtained) << c.name;
        EXPECT_EQ(counting.attempts.load(), c.attempts) << c.name;
        // Every wait must be exactly the interval; none may be shortened near the time-out.
        const auto waits = sleeper->waits();
        EXPECT_EQ(waits.size(), c.sleeps) << c.name;
        for (double w : waits)
            EXPECT_DOUBLE_EQ(w, 0.025);
    }
}

TEST(AuthSessionLockTest, CancellationEndsTheWaitWithoutAnotherAttempt) {
    CountingLock counting;
    std::stop_source stop;
    // The stop is requested before acquire() starts. The lock still makes its first attempt, then
    // ends without sleeping or trying again.
    stop.request_stop();
    AuthSessionLock lock(10, 0.025, counting.tryAcquire(), std::make_shared<test::FakeSleeper>());
    EXPECT_FALSE(lock.acquire(stop.get_token()));
    EXPECT_EQ(counting.attempts.load(), 1);

    // With the real sleeper, a cancel from another thread ends the wait long
    // before its time-out could.
    CountingLock slow;
    // No sleeper is passed here, so the lock really sleeps between polls. The 600 s time-out is
    // far beyond the 60 s bound checked at the end.
    AuthSessionLock real(600, 0.025, slow.tryAcquire());
    std::stop_source later;
    // Cancels once it is polling.
    std::thread canceller([&later, &slow] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waiting for a second attempt makes sure acquire() is already in its poll loop, not
        // before its first try. The 60 s deadline keeps the thread from hanging if polling never
        // starts.
        while (slow.attempts.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        later.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(real.acquire(later.get_token()));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A child process that takes the lock on `path` and holds it until killed.
pid_t holdInChild(const fs::path& path) {
    // The pipe lets the parent wait until the child really holds the lock, so the test never races
    // the child's flock.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        // Creates the file with mode 0600 if it is missing. The blocking LOCK_EX returns only once
        // the lock is taken.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        // The descriptor is never closed, so the lock lasts until the process is killed.
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    // Starts as '0', so a child that dies before writing counts as failure.
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    return ok == '1' ? pid : -1;
}

TEST(AuthSessionLockTest, FileLockIsExclusiveAcrossProcessesAndDiesWithItsHolder) {
    test::TempDir dir;
    const fs::path path = dir.path() / "auth-session.lock";
    const pid_t holder = holdInChild(path);
    ASSERT_GT(holder, 0);

    EXPECT_FALSE(AuthSessionLock::tryLockFile(path));
    auto sleeper = std::make_shared<test::FakeSleeper>();
    // Four sleeps in a 0.1 s time-out match polls every 0.025 s, as with the injected lock above.
    EXPECT_FALSE(AuthSessionLock::fileLock(path, 0.1, sleeper).acquire(std::stop_token()));
    EXPECT_EQ(sleeper->waits().size(), 4u);
    EXPECT_FALSE(AuthSessionLock::fileLock(path, 0.1, sleeper).heldByThisProgram());
    // Needing no coordination, the uncontended lock ignores the file.
    EXPECT_TRUE(AuthSessionLock::uncontended().acquire(std::stop_token()));

    // A holder killed while holding it never leaves it stuck.
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Killing the holder closes its descriptor, and with it the kernel drops its flock, so the
    // file lock is free at once.
    auto release = AuthSessionLock::tryLockFile(path);
    ASSERT_TRUE(release);

    // Not re-entrant: a second attempt in this process waits like a peer,
    // though the lock knows who holds it.
    EXPECT_FALSE(AuthSessionLock::tryLockFile(path));
    EXPECT_TRUE(AuthSessionLock::fileLock(path, 0.1, sleeper).heldByThisProgram());
    (*release)();
    EXPECT_FALSE(AuthSessionLock::fileLock(path, 0.1, sleeper).heldByThisProgram());
    (*release)(); // a second call does nothing
    auto again = AuthSessionLock::tryLockFile(path);
    EXPECT_TRUE(again);
    (*again)();
    // Releasing leaves the lock file in place, empty and with mode 0600.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A renewal that cannot have the lock says who keeps it: the other
// program, or other work of this one (a sign-out or a restore under way).
TEST(AuthSessionLockTest, ARenewalWithoutTheLockSaysWhoHoldsIt) {
    struct Case {
        const char* name;
        bool heldHere;
        const char* words;
    };
    // Each case takes the lock first, either in this process or in a forked child. The renewal
    // must then fail with the matching description.
    for (const Case c : {Case{"the other program", false, "another Kestrovel process holds the session lock"},
                         Case{"this program", true, "other work of this program holds the session lock"}}) {
        SCOPED_TRACE(c.name);
        test::ServiceRig rig(1);
        rig.service->adopt(test::makeSession("a", "r", rig.now() - 5));
        std::optional<AuthSessionLock::Release> here;
        pid_t holder = -1;
        if (c.heldHere)
            here = AuthSessionLock::tryLockFile(rig.lockPath);
        else
            holder = holdInChild(rig.lockPath);
        ASSERT_TRUE(here || holder > 0);
        try {
            (void)rig.service->invalidateAndRefresh();
            ADD_FAILURE() << "renewed without the lock";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.errorKind(), AuthError::Kind::coordinationUnavailable);
            EXPECT_EQ(e.logDescription(), c.words);
        }
        // Frees the lock before the next case, whether this process or a child holds it.
        if (here) (*here)();
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            int status = 0;
            ::waitpid(holder, &status, 0);
        }
    }
}

TEST(AuthSessionLockTest, ProgramsStartedWhileHoldingItDoNotInheritIt) {
    test::TempDir dir;
    const fs::path path = dir.path() / "auth-session.lock";
    auto release = AuthSessionLock::tryLockFile(path);
    ASSERT_TRUE(release);
    // The shell lists its own open descriptors with their targets. The lock path would show up if
    // the lock's descriptor had been inherited across the exec.
    const auto result = platform::ProcessRunner::run("/bin/sh", {"-c", "ls -l /proc/$$/fd"});
    EXPECT_EQ(result.standardOutput.find(path.string()), std::string::npos) << result.standardOutput;
    (*release)();
}

TEST(AuthSessionLockTest, OpenFailureIsLoggedAndReportedOnEveryAttempt) {
    test::TempDir dir;
    test::LogCapture log;
    test::TelemetryCapture telemetry;
    // The parent folder "missing" is never created, so every open fails with ENOENT (errno 2).
    const fs::path path = dir.path() / "missing" / "auth-session.lock";
    auto sleeper = std::make_shared<test::FakeSleeper>();
    // A 0.05 s time-out at 0.025 s intervals gives attempts at 0, 0.025 and 0.05 s. Three failed
    // opens mean three warnings and three telemetry events.
    EXPECT_FALSE(AuthSessionLock::fileLock(path, 0.05, sleeper).acquire(std::stop_token()));
    const std::string line = "[auth] session lock open failed path=" + path.string() + " errno=2";
    int lines = 0;
    for (const auto& l : log.lines())
        if (l.text == line && l.level == LogLevel::warning) ++lines;
    EXPECT_EQ(lines, 3);
    const auto events = telemetry.client->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "auth: session_lock_open_failed");
    ASSERT_FALSE(events[0].extras.empty());
    // The errno appears as the last extra of the event.
    EXPECT_EQ(events[0].extras.back().second, "errno=2");
}

TEST(AuthSessionLockTest, DefaultPathIsAPrivateFolderOfOurOwn) {
    test::TempHome home;
    const fs::path path = AuthSessionLock::defaultPath();
    // With a usable home Library, the lock lives in the app's own Application Support folder. That
    // folder must be private to the owner (0700).
    EXPECT_EQ(path, home.library() / "Application Support" / "app.kestrovel.mac" / "auth-session.lock");
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Without a usable Application Support folder: the private runtime folder,
    // never the shared temporary one.
    test::TempHome other;
    // A regular file named Library makes the Application Support folder impossible to create,
    // which forces the fallback.
    test::writeFile(other.path() / "Library", "not a folder");
    const fs::path fallback = AuthSessionLock::defaultPath();
    // The fallback depends on XDG_RUNTIME_DIR being set in the test environment, hence the
    // assertion.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(fallback, fs::path(runtime) / "app.kestrovel.mac" / "auth-session.lock");
    // The fallback path must be lockable, which needs its folder to have been created.
    auto release = AuthSessionLock::tryLockFile(fallback);
    ASSERT_TRUE(release);
    (*release)();
}

} // namespace
} // namespace kestrovel

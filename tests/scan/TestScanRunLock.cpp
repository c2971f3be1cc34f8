/*
 * Checks ScanRunLock, the exclusive file lock that lets one scheduled scan run at a time, together
 * with the JSON run marker kept beside it, which records the holder's pid and start time. Holders
 * acquire through tryLockFile or fileLock(...).acquire(); both hand back an optional release
 * callable, and releasing deletes the marker. isRunInFlight answers from the marker by checking
 * whether the recorded pid is alive and how old the start time is. The later tests run the
 * scan_ScanLockChild helper as real second processes. They cover exclusion across processes, a
 * holder killed with SIGKILL, children of a holder, and two contenders racing over one heartbeat
 * store.
 */
#include "run/ScanRunLock.h"

#include "foundation/DateKit.h"
#include "support/ChildProcess.h"
#include "support/ScanCalendars.h"
#include "support/StoreFixtures.h"
#include "support/TelemetryCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Fixed time handed to tryLockFile as its clock, so the marker it writes can be compared exactly.
constexpr double kNow = 1767225600.0; // 2026-01-01T00:00:00Z

// Each test gets a fresh temporary folder. The marker path is the lock path with ".run" appended.
class ScanRunLockTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path lock = dir.path() / "scheduler.lock";
    fs::path marker = dir.path() / "scheduler.lock.run";

    // Helper program that the multi-process tests run with a mode word ("hold", "hold-spawn" or
    // "contend") followed by paths.
    fs::path child() const { return test::testProgram("scan_ScanLockChild"); }
    void plantMarker(const std::string& bytes) { writeFile(marker, bytes); }
    // Builds marker JSON by hand. startedAt is stored as reference-date seconds, not Unix seconds,
    // and std::to_string writes six decimals, which decodeMarker still reads as a number.
    std::string markerFor(int64_t pid, double startedAt) {
        return "{\"pid\":" + std::to_string(pid) +
               ",\"startedAt\":" + std::to_string(date::toReferenceDate(startedAt)) + "}";
    }
};

TEST_F(ScanRunLockTest, OneHolderAtATimeWithinAProcess) {
    // The clock lambda supplies the start time written into the marker.
    auto first = ScanRunLock::tryLockFile(lock, [] { return kNow; });
    ASSERT_TRUE(first);
    // While the first release is still unused, a second acquire in the same process fails.
    EXPECT_FALSE(ScanRunLock::fileLock(lock).acquire());

    const auto written = ScanRunLock::decodeMarker(readFile(marker));
    ASSERT_TRUE(written);
    // The marker holds this process's pid and the injected time exactly, after conversion back
    // from the reference date.
    EXPECT_EQ(*written, (ScanRunLock::RunMarker{static_cast<int32_t>(::getpid()), kNow}));
    // A start 10 s ago is well inside the 1800 s age limit that the table test below pins down.
    EXPECT_TRUE(ScanRunLock::isRunInFlight(lock, kNow + 10));

    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // The lock file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    (*first)();
    (*first)(); // a second call of the same release does nothing
    // Release removes the marker but leaves the lock file itself in place.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, kNow + 10));

    // Once released, the lock can be taken again. It is released at once so no descriptor stays
    // held when the test ends.
    auto third = ScanRunLock::fileLock(lock).acquire();
    EXPECT_TRUE(third);
    if (third) (*third)();
}

TEST_F(ScanRunLockTest, MarkerBytesUseTheReferenceDate) {
    // The 0.5 fraction survives the round trip, and the encoder writes the number without trailing
    // zeros.
    const std::string bytes = ScanRunLock::encodeMarker({4242, date::fromReferenceDate(700000000.5)});
    EXPECT_EQ(bytes, "{\"pid\":4242,\"startedAt\":700000000.5}");
    EXPECT_EQ(ScanRunLock::decodeMarker(bytes), (ScanRunLock::RunMarker{4242, date::fromReferenceDate(700000000.5)}));
    // Member order is not significant; extra members are ignored.
    EXPECT_EQ(ScanRunLock::decodeMarker("{\"startedAt\":1,\"x\":[],\"pid\":7}"),
              (ScanRunLock::RunMarker{7, date::fromReferenceDate(1)}));
}

// Table test that plants marker bytes directly, without ever taking the lock, so every answer
// comes from the marker alone.
TEST_F(ScanRunLockTest, InFlightAnswersFromTheMarker) {
    const int64_t self = ::getpid();
    struct Case {
        const char* name;
        std::string bytes;
        bool inFlight;
    };
    // The age boundary is exclusive: 1799 s is in flight and 1800 s is stale. A start in the
    // future still counts. Pid 1 belongs to another user, so the liveness probe gets EPERM, and
    // that counts as alive. A well-formed marker padded past about 8000 bytes is rejected.
    const Case cases[] = {
        {"live holder, just started", markerFor(self, kNow - 5), true},
        {"live holder, 1799 s ago", markerFor(self, kNow - 1799), true},
        {"live holder, 1800 s ago: stale", markerFor(self, kNow - 1800), false},
        {"started in the future (clock went back)", markerFor(self, kNow + 3600), true},
        {"process of another user (EPERM) counts as alive", markerFor(1, kNow - 5), true},
        {"pid 0", markerFor(0, kNow - 5), false},
        {"negative pid", markerFor(-5, kNow - 5), false},
        {"pid beyond 32 bits", markerFor(int64_t(1) << 33, kNow - 5), false},
        {"fractional pid", "{\"pid\":12.5,\"startedAt\":700000000}", false},
        {"pid as text", "{\"pid\":\"12\",\"startedAt\":700000000}", false},
        {"startedAt missing", "{\"pid\":12}", false},
        {"startedAt as ISO text", "{\"pid\":12,\"startedAt\":\"2026-01-01T00:00:00.000Z\"}", false},
        {"not JSON", "garbage\x01\xff", false},
        {"JSON array", "[1,2]", false},
        {"empty file", "", false},
        {"oversized",
         "{\"pid\":" + std::to_string(self) + ",\"pad\":\"" + std::string(8000, 'x') +
             "\",\"startedAt\":" + std::to_string(date::toReferenceDate(kNow)) + "}",
         false},
    };
    // Each case overwrites the previous marker, so the cases do not depend on each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plantMarker(c.bytes);
        EXPECT_EQ(ScanRunLock::isRunInFlight(lock, kNow), c.inFlight);
    }
    // With no marker file at all, no run is in flight.
    fs::remove(marker);
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, kNow));
}

// A marker that is a symbolic link or a FIFO must give false, and the call must not wait.
TEST_F(ScanRunLockTest, InFlightNeverFollowsOrBlocksOnStrangeMarkers) {
    const fs::path real = dir.path() / "real";
    writeFile(real, markerFor(::getpid(), kNow));
    // The link target holds a live marker for this very process, so a true answer would mean the
    // link was followed.
    fs::create_symlink(real, marker);
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, kNow));
    fs::remove(marker);
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears; this call must return
    // without one.
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, kNow)); // returns at once: no writer needed
}

TEST_F(ScanRunLockTest, DeadHolderMarkerIsIgnored) {
    // The child exits at once and is reaped, so its pid names no running process.
    test::ChildProcess gone("/bin/true", {});
    ASSERT_TRUE(gone.waitFor(10));
    // The start is recent, so only the dead pid can make the marker count as stale.
    plantMarker(markerFor(gone.pid(), kNow - 5));
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, kNow));
}

// Each unsafe path must make acquire fail. It must also log the open failure with the expected
// errno, create no marker and emit a telemetry event.
TEST_F(ScanRunLockTest, UnsafeLockFilesCountAsUnopenable) {
    test::LogCapture logs;
    test::TelemetryCapture telemetry;
    struct Case {
        const char* name;
        std::function<fs::path()> plant; // returns the lock path to use
        int errnoValue;
    };
    // Existing regular file for the lock link to point at, so that the failure comes from the link
    // and not from a missing target.
    const fs::path target = dir.path() / "elsewhere";
    writeFile(target, "");
    const Case cases[] = {
        {"lock file is a symbolic link",
         [&] {
             fs::create_symlink(target, dir.path() / "link.lock");
             return dir.path() / "link.lock";
         },
         ELOOP},
        {"folder is a symbolic link",
         [&] {
             fs::create_directory(dir.path() / "realfolder");
             fs::create_directory_symlink(dir.path() / "realfolder", dir.path() / "linkfolder");
             return dir.path() / "linkfolder" / "scheduler.lock";
         },
         ELOOP},
        {"lock path is a folder",
         [&] {
             fs::create_directory(dir.path() / "folder.lock");
             return dir.path() / "folder.lock";
         },
         EISDIR},
        {"folder missing", [&] { return dir.path() / "missing" / "scheduler.lock"; }, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs are cleared for each case, so the contains check only sees that case's line.
        logs.clear();
        const fs::path path = c.plant();
        EXPECT_FALSE(ScanRunLock::fileLock(path).acquire());
        EXPECT_TRUE(logs.contains("[scheduler] lock open failed path=" + path.string() +
                                  " errno=" + std::to_string(c.errnoValue)))
            << ::testing::PrintToString(logs.texts());
        // A refused lock must not leave a marker next to the requested path.
        EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(path)));
    }
    // Telemetry is checked once, after all the cases; the last event must be the lock-open
    // failure.
    ASSERT_FALSE(telemetry.client->events().empty());
    EXPECT_EQ(telemetry.client->events().back().message, "scheduler: lock_open_failed");
}

TEST_F(ScanRunLockTest, LockOrFolderOwnedBySomeoneElseIsRefused) {
    // Giving files to another uid takes root, so this test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    test::LogCapture logs;
    writeFile(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ScanRunLock::fileLock(lock).acquire());
    // A lock file owned by another uid is refused, and EPERM is logged.
    EXPECT_TRUE(logs.containsSubstring("errno=" + std::to_string(EPERM)));

    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ScanRunLock::fileLock(foreign / "scheduler.lock").acquire());
    // In a folder owned by another uid, acquire fails without creating a lock file there.
    EXPECT_FALSE(fs::exists(foreign / "scheduler.lock"));
}

TEST_F(ScanRunLockTest, UnwritableFolderIsReportedOnce) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    test::LogCapture logs;
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(ScanRunLock::fileLock(lock).acquire());
    ::chmod(dir.path().c_str(), 0700);
    // A single failure produces exactly one log line.
    EXPECT_EQ(logs.texts().size(), 1u);
    EXPECT_TRUE(logs.containsSubstring("errno=" + std::to_string(EACCES)));
}

TEST(ScanRunLockPath, DefaultPathIsAPrivateFolderInTheRuntimeFolder) {
    test::TempHome home;
    // The default lock lives in a per-app folder under the home's .runtime folder, and that folder
    // is made owner-only.
    const fs::path path = ScanRunLock::defaultPath();
    EXPECT_EQ(path, home.path() / ".runtime" / "app.kestrovel.mac" / "scheduler.lock");
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A runtime folder that is a link is not trusted: our own folder instead.
    fs::create_directory(home.path() / "shared");
    fs::create_directory_symlink(home.path() / "shared", home.path() / "linked");
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "linked").c_str(), 1);
    // When XDG_RUNTIME_DIR is a symbolic link, defaultPath keeps out of it but still ends in the
    // app folder, and that lock can be acquired.
    const fs::path fallback = ScanRunLock::defaultPath();
    EXPECT_EQ(fallback.parent_path().filename(), "app.kestrovel.mac");
    EXPECT_EQ(fallback.string().find((home.path() / "linked").string()), std::string::npos);
    auto release = ScanRunLock::fileLock(fallback).acquire();
    EXPECT_TRUE(release);
    if (release) (*release)();
}

// --- real second processes ---------------------------------------------------

TEST_F(ScanRunLockTest, AnotherProcessHoldingTheLockExcludesUs) {
    // Handshake files: the child writes "acquired" to ready once it holds the lock, and keeps
    // holding it until done exists.
    const fs::path ready = dir.path() / "ready";
    const fs::path done = dir.path() / "done";
    test::ChildProcess holder(child(), {"hold", lock.string(), ready.string(), done.string()});
    ASSERT_TRUE(test::waitForFile(ready));
    ASSERT_EQ(readFile(ready), "acquired");

    EXPECT_FALSE(ScanRunLock::fileLock(lock).acquire());
    EXPECT_TRUE(ScanRunLock::isRunInFlight(lock, date::systemNow()));
    // The marker names the child as holder.
    EXPECT_EQ(ScanRunLock::decodeMarker(readFile(marker))->pid, holder.pid());

    // Creating done lets the child release the lock and exit with status 0, after which the marker
    // must be gone.
    writeFile(done, "");
    const auto status = holder.waitFor(20);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, date::systemNow()));
    auto release = ScanRunLock::fileLock(lock).acquire();
    EXPECT_TRUE(release);
    if (release) (*release)();
}

TEST_F(ScanRunLockTest, KilledHolderLeavesAStaleMarkerThatTheNextHolderReplaces) {
    const fs::path ready = dir.path() / "ready";
    // The child waits for a file that is never written, so only the kill ends it and its release
    // never runs.
    test::ChildProcess holder(child(), {"hold", lock.string(), ready.string(), (dir.path() / "never").string()});
    ASSERT_TRUE(test::waitForFile(ready));
    ASSERT_EQ(readFile(ready), "acquired");
    holder.kill(SIGKILL);
    ASSERT_TRUE(holder.waitFor(20));

    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(ScanRunLock::decodeMarker(readFile(marker))->pid, holder.pid());
    // The start time is recent, but the pid is dead, so the leftover marker does not count.
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, date::systemNow())); // process gone

    // The next holder overwrites the stale marker with its own pid and time.
    auto release = ScanRunLock::tryLockFile(lock, [] { return kNow; });
    ASSERT_TRUE(release);
    EXPECT_EQ(ScanRunLock::decodeMarker(readFile(marker)),
              (ScanRunLock::RunMarker{static_cast<int32_t>(::getpid()), kNow}));
    (*release)();
}

TEST_F(ScanRunLockTest, ChildrenStartedDuringAScanDoNotInheritTheLock) {
    // The holder starts a long-lived child and then dies without releasing:
    // the lock must go with the holder, not live on in its child.
    const fs::path ready = dir.path() / "ready";
    // In this mode the child starts a long-lived process and reports its pid after "acquired ".
    test::ChildProcess holder(child(), {"hold-spawn", lock.string(), ready.string(), (dir.path() / "never").string()});
    ASSERT_TRUE(test::waitForFile(ready));
    const std::string text = readFile(ready);
    ASSERT_EQ(text.rfind("acquired ", 0), 0u) << text;
    // substr(9) skips the nine characters of "acquired ".
    const pid_t sleeper = static_cast<pid_t>(std::stol(text.substr(9)));
    holder.kill(SIGKILL);
    ASSERT_TRUE(holder.waitFor(20));
    // Signal 0 only tests that the process exists. The sleeper is still alive, so the acquire
    // below proves the lock did not pass to it.
    ASSERT_EQ(::kill(sleeper, 0), 0); // still running

    auto release = ScanRunLock::fileLock(lock).acquire();
    EXPECT_TRUE(release);
    if (release) (*release)();
    ::kill(sleeper, SIGKILL);
}

TEST_F(ScanRunLockTest, TwoContendersStartedAtOnceScanOnce) {
    const fs::path store = dir.path() / "heartbeat.sqlite";
    { HeartbeatStateStore migrated(test::fastFileOpener(store)); }
    const fs::path go = dir.path() / "go";
    const fs::path loser = dir.path() / "loser";
    const double scanAt = test::utc(2026, 1, 15, 8, 5); // 08:05 UTC: the 08:00 slot, coalesced
    // The label argument is unused, so both children get identical arguments.
    const auto args = [&](const char*) {
        return std::vector<std::string>{"contend",   lock.string(),  store.string(),
                                        go.string(), loser.string(), std::to_string(scanAt)};
    };
    test::ChildProcess a(child(), args("a"), dir.path() / "a.out");
    test::ChildProcess b(child(), args("b"), dir.path() / "b.out");
    // Creating go lets both waiting children start contending at the same moment.
    writeFile(go, "");
    const auto sa = a.waitFor(30);
    const auto sb = b.waitFor(30);
    ASSERT_TRUE(sa && sb);

    std::vector<std::string> outcomes{readFile(dir.path() / "a.out"), readFile(dir.path() / "b.out")};
    // Which child wins is not fixed, so outcomes are compared as a sorted pair.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"ran slot=2026-01-15T08:00:00.000Z coalesced=true\n", "skipped_lock_held\n"}));

    HeartbeatStateStore reader(test::fastFileOpener(store));
    // Each child records one fire, the winner's and the loser's.
    auto fires = reader.recentSchedulerFires(10);
    ASSERT_EQ(fires.size(), 2u);
    // Sorting by raw outcome gives a fixed order, with the lock-held fire expected first.
    std::sort(fires.begin(), fires.end(),
              [](const auto& x, const auto& y) { return rawValue(x.outcome) < rawValue(y.outcome); });
    EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::lockHeld);
    // The losing fire has no selected slot but does have a finish time.
    EXPECT_FALSE(fires[0].selectedSlotAt);
    EXPECT_TRUE(fires[0].finishedAt);
    EXPECT_EQ(fires[1].outcome, SchedulerFireOutcome::scanFinished);
    // A fire at 08:05 selects the 08:00 slot and is marked coalesced.
    EXPECT_EQ(fires[1].selectedSlotAt, test::utc(2026, 1, 15, 8));
    EXPECT_TRUE(fires[1].coalesced);
    // The winner's release removed the marker.
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
} // namespace kestrovel

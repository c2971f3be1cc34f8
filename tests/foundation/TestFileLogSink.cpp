/*
 * Tests FileLogSink, which formats log lines and appends them to one file per UTC day inside a log
 * folder. A background worker does the writing, so append and submit return without waiting for
 * the disk. flush(timeout) reports whether the queue drained in time. Separate calls rotate a day
 * file once it passes a size limit and prune old log files by modification time. The sink creates
 * nothing on disk until it first writes. DefaultFolderTest checks how defaultBaseURL names the
 * folder from the running bundle's Info.plist.
 */
#include "foundation/FileLogSink.h"

#include "platform/MainBundle.h"
#include "platform/PropertyList.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// 2026-03-01T08:00:00.123Z
constexpr double kMorning = 1772352000.123;

// Masks the mode to its permission bits. If stat fails, the zero-initialised struct makes the
// result 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

void setModified(const fs::path& p, double t) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((t - static_cast<double>(static_cast<time_t>(t))) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class FileLogSinkTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Two levels below the temp dir, so the sink has to create intermediate folders.
    fs::path logs = dir.path() / "Logs" / "Kestrovel";
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(kMorning);
    // Declared after logs and clock, so both are initialised before the sink is constructed with
    // them.
    FileLogSink sink{logs, clock};

    // Day files are named kestrovel-<day>.log. The default day is the one kMorning falls on.
    fs::path dayFile(const std::string& day = "2026-03-01") const { return logs / ("kestrovel-" + day + ".log"); }
};

// The line format is [UTC timestamp with milliseconds and Z] [level] [subsystem.category] message,
// ending in a newline. A new folder gets mode 0700 and a new file 0600.
TEST_F(FileLogSinkTest, FirstLineCreatesPrivateFolderAndFileWithTheExactLine) {
    EXPECT_FALSE(fs::exists(logs)); // creating the sink touches nothing
    sink.append("info", "app.kestrovel.mac", "heartbeat", "[hb] manual check requested");
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(test::readFile(dayFile()),
              "[2026-03-01T08:00:00.123Z] [info] [app.kestrovel.mac.heartbeat] [hb] manual check requested\n");
    EXPECT_EQ(modeOf(logs), 0700u);
    EXPECT_EQ(modeOf(dayFile()), 0600u);
}

// CR and LF in a message are written as backslash escapes so each entry stays on one line of the
// file.
TEST_F(FileLogSinkTest, LineBreaksInMessagesAreEscapedOntoOneLine) {
    sink.append("error", "s", "c", "a\nb\rc\\n");
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(test::readFile(dayFile()), "[2026-03-01T08:00:00.123Z] [error] [s.c] a\\nb\\rc\\n\n");
}

// Each line's own timestamp picks its file. Adding 0.001 to 1772409599.999 crosses UTC midnight,
// so the second line lands in the next day's file with .000 milliseconds.
TEST_F(FileLogSinkTest, LinesOnBothSidesOfUtcMidnightGoToTwoFiles) {
    clock->set(1772409599.999); // 2026-03-01T23:59:59.999Z
    sink.append("info", "s", "c", "before");
    clock->set(1772409600.0);
    sink.append("info", "s", "c", "after");
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(test::readFile(dayFile()), "[2026-03-01T23:59:59.999Z] [info] [s.c] before\n");
    EXPECT_EQ(test::readFile(dayFile("2026-03-02")), "[2026-03-02T00:00:00.000Z] [info] [s.c] after\n");
}

// submit takes an explicit timestamp instead of reading the clock. Existing content is kept, and
// looser permissions on the folder and file are tightened to 0700 and 0600.
TEST_F(FileLogSinkTest, ExistingFileIsAppendedToAndTightened) {
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0755);
    test::writeFile(dayFile(), "earlier line\n");
    ::chmod(dayFile().c_str(), 0644);
    sink.submit(kMorning, "warning", "s", "c", "later");
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(test::readFile(dayFile()), "earlier line\n[2026-03-01T08:00:00.123Z] [warning] [s.c] later\n");
    EXPECT_EQ(modeOf(dayFile()), 0600u);
    EXPECT_EQ(modeOf(logs), 0700u);
}

// Each search starts after the previous match, so any reordering among the 500 lines fails the
// test.
TEST_F(FileLogSinkTest, LinesKeepTheirSubmissionOrder) {
    for (int i = 0; i < 500; ++i)
        sink.append("info", "s", "c", std::to_string(i));
    ASSERT_TRUE(sink.flush());
    const std::string all = test::readFile(dayFile());
    std::size_t pos = 0;
    for (int i = 0; i < 500; ++i) {
        const std::string tail = "] " + std::to_string(i) + "\n";
        const std::size_t at = all.find(tail, pos);
        ASSERT_NE(at, std::string::npos) << i;
        pos = at + tail.size();
    }
}

// 5'242'880 bytes is exactly 5 × 1024 × 1024 and is not rotated. One byte more renames the day
// file with suffix -1. A second oversized day file takes the next free suffix, -2.
TEST_F(FileLogSinkTest, RotatesOnlyAboveFiveMebibytes) {
    fs::create_directories(logs);
    test::writeFile(dayFile(), "");
    fs::resize_file(dayFile(), 5'242'880);
    sink.rotateIfNeeded();
    EXPECT_TRUE(fs::exists(dayFile()));
    EXPECT_FALSE(fs::exists(logs / "kestrovel-2026-03-01-1.log"));

    fs::resize_file(dayFile(), 5'242'881);
    sink.rotateIfNeeded();
    EXPECT_FALSE(fs::exists(dayFile()));
    EXPECT_EQ(fs::file_size(logs / "kestrovel-2026-03-01-1.log"), 5'242'881u);

    // The open handle followed the moved file; the next line starts a fresh one.
    sink.append("info", "s", "c", "fresh");
    ASSERT_TRUE(sink.flush());
    test::writeFile(dayFile(), "");
    fs::resize_file(dayFile(), 5'242'881);
    sink.rotateIfNeeded();
    EXPECT_TRUE(fs::exists(logs / "kestrovel-2026-03-01-2.log"));
    sink.append("info", "s", "c", "after rotation");
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(test::readFile(dayFile()), "[2026-03-01T08:00:00.123Z] [info] [s.c] after rotation\n");
}

// With no day file, rotation creates nothing, not even the folder.
TEST_F(FileLogSinkTest, MissingDayFileIsNotRotated) {
    sink.rotateIfNeeded();
    EXPECT_FALSE(fs::exists(logs));
}

// Only files named kestrovel-*.log whose modification time is more than 1'209'600 seconds (14 ×
// 86400) old are deleted. A file exactly that old is kept, the date in a name is ignored, and
// other names and hidden files are left alone.
TEST_F(FileLogSinkTest, PrunesLogFilesOlderThanFourteenDaysByModificationTime) {
    fs::create_directories(logs);
    const double now = clock->now();
    const double fourteenDays = 1'209'600;
    struct Entry {
        std::string name;
        double modified;
        bool kept;
    };
    const std::vector<Entry> entries = {
        {"kestrovel-2026-02-01.log", now - fourteenDays - 1, false},
        {"kestrovel-2026-02-01-1.log", now - fourteenDays - 1, false},
        {"kestrovel-2026-02-15.log", now - fourteenDays, true},
        {"kestrovel-2020-01-01.log", now - 60, true}, // the name's date does not count
        {"notes.txt", now - 100 * fourteenDays, true},
        {".kestrovel-2026-01-01.log", now - 100 * fourteenDays, true},
        {"kestrovel-old.txt", now - 100 * fourteenDays, true},
    };
    // The modification time is set after the write, because writing would reset it.
    for (const auto& e : entries) {
        test::writeFile(logs / e.name, "x");
        setModified(logs / e.name, e.modified);
    }
    sink.cleanupOldFiles();
    for (const auto& e : entries)
        EXPECT_EQ(fs::exists(logs / e.name), e.kept) << e.name;
}

// A regular file where a parent folder belongs makes folder creation fail. The line is dropped,
// flush still returns true, and cleanup and rotation neither throw nor create anything.
TEST_F(FileLogSinkTest, UnwritableFolderLosesLinesSilently) {
    test::writeFile(dir.path() / "blocker", "a file where the folder should be");
    FileLogSink blocked(dir.path() / "blocker" / "Logs", clock);
    blocked.append("info", "s", "c", "lost");
    EXPECT_TRUE(blocked.flush());
    blocked.cleanupOldFiles();
    blocked.rotateIfNeeded();
    EXPECT_FALSE(fs::exists(dir.path() / "blocker" / "Logs"));
}

TEST_F(FileLogSinkTest, CallersDoNotWaitForAStalledFile) {
    // A FIFO in place of the day file stalls the worker in open() until a
    // reader appears, as a hung disk would.
    fs::create_directories(logs);
    ASSERT_EQ(::mkfifo(dayFile().c_str(), 0600), 0);
    // Only this test can release the worker, so appends that waited for it
    // would never return; the bound is a backstop.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        sink.append("info", "s", "c", "line " + std::to_string(i));
    // Queuing 100 lines must not block behind the stalled open().
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A 0.2 second flush times out while the worker is still blocked, so it returns false.
    EXPECT_FALSE(sink.flush(0.2)); // still stuck

    // Opening the read end lets the worker's blocked open() of the FIFO complete, after which the
    // queued lines are written.
    const int reader = ::open(dayFile().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(sink.flush(30));
    std::string got(64 * 1024, '\0');
    const ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    // All 100 lines arrive, each ending in exactly one newline.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 100);
}

// TearDown clears the process identity override so later tests see the real process again.
class DefaultFolderTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir bundle;
    void TearDown() override { platform::MainBundle::overrideProcessIdentity(std::nullopt); }
    // Writes a binary Info.plist into X.app and makes MainBundle report X.app's executable.
    // Repeated calls overwrite the same plist.
    void runInBundleWith(PlistValue::Dictionary info) {
        const fs::path contents = bundle.path() / "X.app" / "Contents";
        fs::create_directories(contents / "MacOS");
        test::writeFile(contents / "Info.plist", PropertyList::serializeBinary(PlistValue(std::move(info))));
        platform::MainBundle::overrideProcessIdentity(platform::ProcessIdentity{contents / "MacOS" / "X", {"X"}});
    }
};

// The folder under Library/Logs is named by CFBundleDisplayName when it is a string, otherwise
// CFBundleName, otherwise Kestrovel. An executable outside any bundle also gets Kestrovel.
TEST_F(DefaultFolderTest, NamedByDisplayNameThenNameThenKestrovel) {
    const fs::path logs = home.library() / "Logs";
    platform::MainBundle::overrideProcessIdentity(platform::ProcessIdentity{bundle.path() / "tool", {"tool"}});
    EXPECT_EQ(FileLogSink::defaultBaseURL(), logs / "Kestrovel");
    runInBundleWith({{"CFBundleName", "KestrovelScheduler"}});
    EXPECT_EQ(FileLogSink::defaultBaseURL(), logs / "KestrovelScheduler");
    runInBundleWith({{"CFBundleName", "KestrovelScheduler"}, {"CFBundleDisplayName", "Kestrovel Beta"}});
    EXPECT_EQ(FileLogSink::defaultBaseURL(), logs / "Kestrovel Beta");
    runInBundleWith({{"CFBundleDisplayName", PlistValue(true)}, {"CFBundleName", "Named"}});
    EXPECT_EQ(FileLogSink::defaultBaseURL(), logs / "Named");
    // A name that would leave the Logs folder is not used.
    runInBundleWith({{"CFBundleDisplayName", "../../escape"}});
    EXPECT_EQ(FileLogSink::defaultBaseURL(), logs / "Kestrovel");
}

} // namespace
} // namespace kestrovel

// A second process for the scan-lock tests.
//   ScanLockChild hold <lock> <ready-file> <release-file>
//     takes the lock, writes "acquired" or "held" to <ready-file>, and when it
//     has the lock keeps it until <release-file> appears (or until killed).
//   ScanLockChild hold-spawn <lock> <ready-file> <release-file>
//     the same, but starts "/bin/sleep 30" while holding the lock and writes
//     "acquired <sleep pid>"; the sleeper is the test's to end.
//   ScanLockChild contend <lock> <store> <go-file> <loser-file> <now>
//     waits for <go-file>, runs one scheduled pass of the scan core over the
//     store at the fixed clock <now> (UTC calendar), and prints the outcome.
//     A winner's scan lasts until <loser-file> appears; the loser creates it.
// Every wait gives up after 20 s so a broken test cannot leave it running.

#include "scan/ScanCore.h"
#include "support/ChildProcess.h"
#include "support/FakeScanEnvironment.h"
#include "support/StoreFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>

extern char** environ;

using namespace kestrovel;
namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream(temporary) << text;
    fs::rename(temporary, path);
}

int hold(const fs::path& lock, const fs::path& ready, const fs::path& releaseFile, bool spawnSleeper) {
    auto release = ScanRunLock::tryLockFile(lock);
    std::string text = release ? "acquired" : "held";
    if (release && spawnSleeper) {
        pid_t pid = -1;
        char sleepPath[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {sleepPath, seconds, nullptr};
        if (::posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) == 0) text += " " + std::to_string(pid);
    }
    writeText(ready, text);
    if (!release) return 0;
    test::waitForFile(releaseFile);
    (*release)();
    return 0;
}

int contend(const fs::path& lock, const fs::path& storeFile, const fs::path& go, const fs::path& loser, double now) {
    auto env = std::make_shared<test::FakeScanEnvironment>(test::fastFileOpener(storeFile, 10000));
    env->onScan = [&] { test::waitForFile(loser); };
    ScanCore core(
        env, SchedulerSchedule::production, ScanRunLock::fileLock(lock),
        std::make_shared<NoIdleSleepAssertion>(std::make_shared<platform::NullIdleSleepAssertion>()),
        [now] { return now; }, [] { return *Calendar::withTimeZone("UTC"); });
    if (!test::waitForFile(go)) return 2;
    const ScanCoreOutcome outcome = core.runScheduledIfDue();
    if (outcome == ScanCoreOutcome::skippedLockHeld()) writeText(loser, "done");
    std::printf("%s\n", outcome.logDescription().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 5) return hold(argv[2], argv[3], argv[4], false);
    if (mode == "hold-spawn" && argc == 5) return hold(argv[2], argv[3], argv[4], true);
    if (mode == "contend" && argc == 7)
        return contend(argv[2], argv[3], argv[4], argv[5], std::strtod(argv[6], nullptr));
    std::fprintf(stderr, "usage: ScanLockChild hold|contend ...\n");
    return 64;
}

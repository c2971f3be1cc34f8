// The built KestrovelScheduler, run from the bundle layout as the schedule
// runs it: one pass per process, its outcome line in its log file, its
// records in the store, exit status 0 whatever happened.
//
// The pass reads the system clock, so each test picks a fixed-offset time zone
// in which the local hour is what the case needs (before 08:00: no due slot;
// midday: the 08:00 slot is due). Helpers run with an unreachable session bus,
// so no keychain item of another test can reach them, except in the one
// end-to-end test that signs in through the real keyring. The log redacts
// values of keys outside its allow-list, so "coalesced=true" reads
// "coalesced=<coalesced:4>" in the file.

#include "auth/AuthSessionLock.h"
#include "foundation/DateKit.h"
#include "run/ScanRunLock.h"
#include "support/HelperKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using test::dueSlotNow;
using test::HelperKit;
using test::iso;
using test::SignedInScan;

const std::string kNoDueSlotZone = test::zoneWithLocalHour(3);
const std::string kDueSlotZone = test::zoneWithLocalHour(12);

class HelperTest : public ::testing::Test, public HelperKit {
protected:
    void SetUp() override { prepare(); }
};

// --- one pass, each way it can end ------------------------------------------

TEST(HelperPass, EachSkipEndsWithItsOutcomeLineAndFireRecord) {
    struct Case {
        const char* name;
        std::string zone;
        std::function<void(HelperKit&)> prepare;
        std::function<std::string()> line;
        std::optional<SchedulerFireOutcome> fire;
    };
    const std::vector<Case> cases{
        {"paused", kDueSlotZone, [](HelperKit& t) { t.settings()->setBool("appConfig.isPaused", true); },
         [] { return std::string("[scheduler] skipped_paused"); }, std::nullopt},
        {"before the day's slot", kNoDueSlotZone, [](HelperKit&) {},
         [] { return std::string("[scheduler] skipped_no_due_slot"); }, SchedulerFireOutcome::noDueSlot},
        {"slot already completed", kDueSlotZone,
         [](HelperKit& t) {
             const double slot = dueSlotNow(kDueSlotZone);
             t.store().recordRun(test::scheduledRun(slot + 60, slot, HeartbeatRun::Status::success));
         },
         [] { return "[scheduler] skipped_already_completed slot=" + iso(dueSlotNow(kDueSlotZone)); },
         SchedulerFireOutcome::alreadyCompleted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperKit t;
        t.prepare();
        c.prepare(t);
        EXPECT_EQ(t.runPass(c.zone), 0);
        EXPECT_EQ(t.loggedCount(c.line()), 1u) << t.log();
        const auto fires = t.store().recentSchedulerFires(10);
        if (c.fire) {
            ASSERT_EQ(fires.size(), 1u);
            EXPECT_EQ(fires[0].outcome, *c.fire);
            EXPECT_TRUE(fires[0].finishedAt);
        } else {
            EXPECT_TRUE(fires.empty());
        }
        EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(t.lock)));
    }
}

// Signed out, and the heartbeat service's port answers nobody: the pass still
// runs the slot, records the run and ends promptly.
TEST_F(HelperTest, DueSlotRunsAndIsRecordedWithTheServiceUnreachable) {
    settings()->setString("KV_SERVER_URL", "http://127.0.0.1:9");
    const double slot = dueSlotNow(kDueSlotZone);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runPass(kDueSlotZone), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    EXPECT_TRUE(logged("[scheduler] ran slot=" + iso(slot) + " coalesced=<coalesced:4>")) << log();
    auto db = store();
    const auto fires = db.recentSchedulerFires(10);
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::scanFinished);
    EXPECT_EQ(fires[0].selectedSlotAt, slot);
    EXPECT_TRUE(fires[0].coalesced);
    const auto runs = db.recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].triggerSource, HeartbeatTriggerSource::scheduled);
    EXPECT_EQ(runs[0].scheduledSlotAt, slot);
    EXPECT_TRUE(runs[0].coalesced);
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::skipped); // nobody is signed in
}

// --- bad input: never a hang, always exit 0 with the outcome line ------------

TEST(HelperPass, BadInputStillEndsTheProcessWithItsOutcomeLine) {
    struct Case {
        const char* name;
        std::string zone;
        std::function<fs::path(HelperKit&)> prepare; // returns the program to run, or nothing
        std::vector<std::string> lines;
        std::function<void(HelperKit&)> check;
    };
    const std::vector<Case> cases{
        {"damaged run marker",
         kNoDueSlotZone,
         [](HelperKit& t) {
             test::writeFile(ScanRunLock::markerPath(t.lock), "{\"pid\": \"nobody\", \x01");
             return fs::path();
         },
         {"[scheduler] skipped_no_due_slot"},
         [](HelperKit& t) { EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(t.lock))); }},
        {"lock file is a symbolic link",
         kDueSlotZone,
         [](HelperKit& t) {
             test::writeFile(t.home.path() / "elsewhere", "untouched");
             fs::create_symlink(t.home.path() / "elsewhere", t.lock);
             return fs::path();
         },
         {"lock open failed", "[scheduler] skipped_lock_held"},
         [](HelperKit& t) {
             EXPECT_EQ(test::readFile(t.home.path() / "elsewhere"), "untouched");
             EXPECT_TRUE(fs::is_symlink(t.lock));
         }},
        {"store cannot be opened",
         kNoDueSlotZone,
         [](HelperKit&) {
             fs::create_directories(test::storeFile()); // a folder where the database belongs
             return fs::path();
         },
         {"HeartbeatStateStore disk init failed; using in-memory: ", "[scheduler] skipped_no_due_slot"},
         [](HelperKit&) { EXPECT_TRUE(fs::is_directory(test::storeFile())); }},
        {"Info.plist without the sign-in keys or a version",
         kNoDueSlotZone,
         [](HelperKit& t) {
             // A bundle of its own: the helper finds its settings by where it lies.
             const fs::path contents = t.home.path() / "Bundle" / "Kestrovel.app" / "Contents";
             const fs::path helper = contents / "Library/LoginItems/KestrovelScheduler.app/Contents";
             fs::create_directories(helper / "MacOS");
             const auto plist = [](const std::string& body) {
                 return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
                        "</dict>\n</plist>\n";
             };
             test::writeFile(contents / "Info.plist",
                             plist("<key>CFBundleIdentifier</key><string>app.kestrovel.mac</string>\n"));
             test::writeFile(helper / "Info.plist",
                             plist("<key>CFBundleIdentifier</key><string>app.kestrovel.mac.scheduler</string>\n"
                                   "<key>CFBundleName</key><string>KestrovelScheduler</string>\n"));
             const fs::path exe = helper / "MacOS" / "KestrovelScheduler";
             std::error_code ec;
             fs::create_hard_link(t.program, exe, ec);
             if (ec) fs::copy_file(t.program, exe);
             return exe;
         },
         {"[scheduler] Supabase config unavailable: KV_SUPABASE_URL is not set", "[scheduler] skipped_no_due_slot"},
         [](HelperKit&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperKit t;
        t.prepare();
        const fs::path exe = c.prepare(t);
        EXPECT_EQ(t.runPass(c.zone, 90, exe), 0);
        for (const auto& line : c.lines)
            EXPECT_EQ(t.loggedCount(line), 1u) << line << "\n" << t.log();
        c.check(t);
    }
}

// --- two helpers ------------------------------------------------------------

// Both start at the same moment. The session lock is held here, so whichever
// takes the scan lock first is held up restoring the session while the other
// finds the scan lock taken.
TEST_F(HelperTest, TwoHelpersStartedAtOnceScanOnce) {
    const fs::path sessionLock = AuthSessionLock::defaultPath();
    auto releaseSession = AuthSessionLock::tryLockFile(sessionLock);
    ASSERT_TRUE(releaseSession);

    auto a = start(kDueSlotZone);
    auto b = start(kDueSlotZone);
    // One of them ends at once with the lock held; then the session is let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!logged("[scheduler] skipped_lock_held") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*releaseSession)();
    const auto sa = a->waitFor(90);
    const auto sb = b->waitFor(90);
    ASSERT_TRUE(sa && sb);
    EXPECT_TRUE(WIFEXITED(*sa) && WEXITSTATUS(*sa) == 0);
    EXPECT_TRUE(WIFEXITED(*sb) && WEXITSTATUS(*sb) == 0);

    const double slot = dueSlotNow(kDueSlotZone);
    EXPECT_EQ(loggedCount("[scheduler] skipped_lock_held"), 1u) << log();
    EXPECT_EQ(loggedCount("[scheduler] ran slot=" + iso(slot) + " coalesced=<coalesced:4>"), 1u) << log();
    auto fires = store().recentSchedulerFires(10);
    ASSERT_EQ(fires.size(), 2u);
    std::sort(fires.begin(), fires.end(),
              [](const auto& x, const auto& y) { return rawValue(x.outcome) < rawValue(y.outcome); });
    EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::lockHeld);
    EXPECT_EQ(fires[1].outcome, SchedulerFireOutcome::scanFinished);
    EXPECT_EQ(store().recentRuns(10).size(), 1u);
    EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(lock)));
}

// A helper killed while it holds the scan lock leaves its marker behind; the
// next pass takes the lock, scans the slot and clears the marker. The killed
// pass's fire record stays at its launch, and no watermark moved.
TEST_F(HelperTest, KilledHolderIsRecoveredByTheNextPass) {
    const fs::path marker = ScanRunLock::markerPath(lock);
    auto releaseSession = AuthSessionLock::tryLockFile(AuthSessionLock::defaultPath());
    ASSERT_TRUE(releaseSession);
    auto holder = start(kDueSlotZone);
    ASSERT_TRUE(test::waitForFile(marker, 60));
    const auto written = ScanRunLock::decodeMarker(test::readFile(marker));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->pid, holder->pid());
    holder->kill(SIGKILL);
    ASSERT_TRUE(holder->waitFor(30));
    (*releaseSession)();
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_FALSE(ScanRunLock::isRunInFlight(lock, date::systemNow()));

    EXPECT_EQ(runPass(kDueSlotZone), 0);
    const double slot = dueSlotNow(kDueSlotZone);
    EXPECT_TRUE(logged("[scheduler] ran slot=" + iso(slot) + " coalesced=<coalesced:4>")) << log();
    EXPECT_FALSE(fs::exists(marker));

    auto db = store();
    auto fires = db.recentSchedulerFires(10);
    ASSERT_EQ(fires.size(), 2u);
    std::sort(fires.begin(), fires.end(), [](const auto& x, const auto& y) { return x.firedAt < y.firedAt; });
    EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::launched);
    EXPECT_FALSE(fires[0].finishedAt);
    EXPECT_EQ(fires[1].outcome, SchedulerFireOutcome::scanFinished);
    for (const char* channel : {"apple_mail", "imessage", "notifications"})
        EXPECT_FALSE(db.lastHeartbeatAt(channel)) << channel;
}

// --- the whole scan -----------------------------------------------------------

// The helper sends the fixture items to the heartbeat stand-in, which flags
// some of them, hands the brief to the recording osascript and records the
// delivered run.
TEST_F(HelperTest, ScansTheFixtureSetThroughTheStandIns) {
    if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    SignedInScan scan(*this);
    scan.prepare([](standin::HeartbeatStandIn& service) {
        service.respond("POST", "/heartbeat/sort",
                        standin::keywordVerdicts("/heartbeat/sort", {"Noa", "declined"}, {}));
    });
    auto& service = *scan.service;
    const fs::path& record = scan.record;

    EXPECT_EQ(runPass(kDueSlotZone, 120), 0);
    const double slot = dueSlotNow(kDueSlotZone);
    EXPECT_TRUE(logged("[scheduler] ran slot=" + iso(slot) + " coalesced=<coalesced:4>")) << log();

    // A test-mode run claims no slot at the service and moves no watermark.
    EXPECT_TRUE(service.received("/heartbeat/claim").empty());
    const auto sorts = service.received("/heartbeat/sort");
    ASSERT_FALSE(sorts.empty()) << log();
    EXPECT_TRUE(sorts[0].bearerAccepted);
    EXPECT_NE(sorts[0].body.find("mail:"), std::string::npos);
    EXPECT_NE(sorts[0].body.find("imsg:"), std::string::npos);

    const auto runs = store().recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].scheduledSlotAt, slot);
    EXPECT_EQ(runs[0].triggerSource, HeartbeatTriggerSource::scheduled);
    ASSERT_TRUE(runs[0].channelsRead);
    EXPECT_EQ(*runs[0].channelsRead, (std::vector<std::string>{"apple_mail", "imessage", "notifications", "calendar"}));
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::success) << runs[0].summary;
    EXPECT_TRUE(runs[0].deliveredAt);
    const std::string sent = test::readFile(record);
    EXPECT_NE(sent.find("+15555550100"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Noa"), std::string::npos) << sent;
    EXPECT_NE(sent.find("declined"), std::string::npos) << sent;
    for (const char* channel : {"apple_mail", "imessage", "notifications"})
        EXPECT_FALSE(store().lastHeartbeatAt(channel)) << channel;
}

// SIGTERM while the pass waits for the session lock (the application holds
// it): the wait ends, no run is recorded, the log is written out and the
// helper exits 0, leaving the scan lock free.
TEST_F(HelperTest, TermWhileTheSessionLockIsAwaitedExitsCleanly) {
    auto releaseSession = AuthSessionLock::tryLockFile(AuthSessionLock::defaultPath());
    ASSERT_TRUE(releaseSession);
    auto helper = start(kDueSlotZone);
    ASSERT_TRUE(test::waitForFile(ScanRunLock::markerPath(lock), 60));
    helper->kill(SIGTERM);
    const auto status = helper->waitFor(60);
    (*releaseSession)();
    ASSERT_TRUE(status) << "the helper did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(loggedCount("[scheduler] stopping the pass on SIGTERM"), 1u) << log();
    EXPECT_EQ(loggedCount("[hb] run stopped: the program is ending"), 1u) << log();
    EXPECT_TRUE(store().recentRuns(10).empty());
    EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(lock)));
}

// Logout while the pass waits for the hosted sort: systemd sends SIGTERM.
// The helper stops the run, which leaves no record, no notice and no
// cooldown, writes out its log and exits 0; the next pass scans the slot.
TEST_F(HelperTest, TermWhileTheSortWaitsStopsThePassAndExitsCleanly) {
    if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    SignedInScan scan(*this);
    scan.prepare([](standin::HeartbeatStandIn& service) {
        service.script("POST", "/heartbeat/sort", {{200, R"({"verdicts":[]})", 120}});
    });

    auto helper = start(kDueSlotZone);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (scan.service->received("/heartbeat/sort").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(scan.service->received("/heartbeat/sort").empty()) << log();
    helper->kill(SIGTERM);
    const auto status = helper->waitFor(60);
    ASSERT_TRUE(status) << "the helper did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const double slot = dueSlotNow(kDueSlotZone);
    EXPECT_EQ(loggedCount("[scheduler] stopping the pass on SIGTERM"), 1u) << log();
    EXPECT_EQ(loggedCount("[hb] run stopped: the program is ending"), 1u) << log();
    // The pass says it was stopped, and its fire never claims a finished scan.
    EXPECT_EQ(loggedCount("[scheduler] stopped slot=" + iso(slot) + " coalesced=<coalesced:4>"), 1u) << log();
    EXPECT_FALSE(logged("[scheduler] ran slot=")) << log();
    auto db = store();
    const auto fires = db.recentSchedulerFires(10);
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::scanStarted);
    EXPECT_FALSE(fires[0].finishedAt);
    EXPECT_TRUE(db.recentRuns(10).empty());
    EXPECT_FALSE(db.lastFallbackAt());
    EXPECT_FALSE(fs::exists(scan.record)) << test::readFile(scan.record);
    EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(lock)));

    // Nothing marks the slot as served: the next pass scans it.
    EXPECT_EQ(runPass(kDueSlotZone, 120), 0);
    const auto runs = db.recentRuns(10);
    ASSERT_EQ(runs.size(), 1u) << log();
    EXPECT_EQ(runs[0].scheduledSlotAt, slot);
}

// The stop comes while the brief's osascript is sending: to the helper alone
// (logout), or to its whole process group (Ctrl-C at a terminal, a TERM to
// the job). The send already handed over finishes, the run is recorded as
// delivered, and a pass whose run recorded itself is a pass that ran.
TEST(HelperStop, AStopDuringTheSendLetsItFinishAndThePassRan) {
    if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    struct Case {
        const char* name;
        int signal;
        bool toTheGroup;
    };
    const Case cases[] = {
        {"TERM to the helper alone", SIGTERM, false},
        {"TERM to its process group", SIGTERM, true},
        {"Ctrl-C: INT to its process group", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperKit kit;
        kit.prepare();
        kit.ownProcessGroup = true;
        SignedInScan scan(kit);
        scan.prepare([](standin::HeartbeatStandIn& service) {
            service.respond("POST", "/heartbeat/sort",
                            standin::keywordVerdicts("/heartbeat/sort", {"Noa", "declined"}, {}));
        });
        // The stand-in records the brief, then holds its answer until released.
        const fs::path release = kit.home.path() / "osascript.release";
        kit.extraEnvironment["KESTROVEL_OSASCRIPT_HOLD"] = release.string();
        // However the case ends, a held stand-in is let go.
        struct LetGo {
            fs::path path;
            ~LetGo() { std::ofstream{path}; }
        } const letGo{release};

        auto helper = kit.start(kDueSlotZone);
        ASSERT_TRUE(test::waitForFile(scan.record, 90)) << kit.log();
        ASSERT_EQ(::kill(c.toTheGroup ? -helper->pid() : helper->pid(), c.signal), 0);
        const std::string stopping =
            "[scheduler] stopping the pass on " + std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGINT");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!kit.logged(stopping) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(kit.logged(stopping)) << kit.log();
        test::writeFile(release, "");

        const auto status = helper->waitFor(60);
        ASSERT_TRUE(status) << "the helper did not end after the stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

        const double slot = dueSlotNow(kDueSlotZone);
        auto db = kit.store();
        const auto runs = db.recentRuns(10);
        ASSERT_EQ(runs.size(), 1u) << kit.log();
        EXPECT_EQ(runs[0].status, HeartbeatRun::Status::success) << runs[0].summary;
        EXPECT_TRUE(runs[0].deliveredAt);
        EXPECT_EQ(kit.loggedCount("[scheduler] ran slot=" + iso(slot) + " coalesced=<coalesced:4>"), 1u) << kit.log();
        EXPECT_FALSE(kit.logged("[scheduler] stopped slot=")) << kit.log();
        const auto fires = db.recentSchedulerFires(10);
        ASSERT_EQ(fires.size(), 1u);
        EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::scanFinished);
        EXPECT_TRUE(fires[0].finishedAt);
        EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(kit.lock)));
    }
}

} // namespace
} // namespace kestrovel

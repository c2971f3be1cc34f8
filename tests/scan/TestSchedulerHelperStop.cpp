// The built KestrovelScheduler stopped by signals while it waits for
// osascript: a Messages name lookup that never answers, and a brief's send
// that never answers. Signed in through the real keyring, like the other
// whole-pass helper tests.

#include "foundation/DateKit.h"
#include "run/ScanRunLock.h"
#include "support/ChatDb.h"
#include "support/HelperKit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using test::dueSlotNow;
using test::HelperKit;
using test::iso;
using test::SignedInScan;

const std::string kDueSlotZone = test::zoneWithLocalHour(12);

std::vector<int> pidsIn(const fs::path& file) {
    std::vector<int> out;
    std::istringstream in(test::readFile(file));
    for (int pid; in >> pid;)
        out.push_back(pid);
    return out;
}

bool processGone(int pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

template <typename Condition> bool waitUntil(Condition&& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// However a case ends, a held stand-in is let go.
struct LetGo {
    fs::path path;
    ~LetGo() { std::ofstream{path}; }
};

// Logout (or Ctrl-C) while Messages does not answer a name lookup: the
// lookup under way is ended at once and none is started after the stop, so
// the helper does not wait out each lookup's time-out in turn.
TEST(HelperStop, AStopEndsTheNameLookupUnderWayAndStartsNoOther) {
    if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    HelperKit kit;
    kit.prepare();
    SignedInScan scan(kit);
    scan.prepare([](standin::HeartbeatStandIn&) {});
    // The real readers, over a Messages database whose senders need names.
    kit.settings()->setBool("appConfig.testMode", false);
    test::writeChatDb(kit.home.path(), date::systemNow(), 4);
    const fs::path pids = kit.home.path() / "osascript.pids";
    const fs::path release = kit.home.path() / "osascript.release";
    kit.extraEnvironment["KESTROVEL_OSASCRIPT_PID_FILE"] = pids.string();
    kit.extraEnvironment["KESTROVEL_OSASCRIPT_HOLD"] = release.string();
    const LetGo letGo{release};

    auto helper = kit.start(kDueSlotZone);
    // The stand-in creates its record before it writes it: wait for the words.
    ASSERT_TRUE(waitUntil(
        [&] {
            return fs::exists(scan.record) &&
                   test::readFile(scan.record).find("participant (targetHandle as text)") != std::string::npos;
        },
        90))
        << "no name lookup: " << kit.log();
    ASSERT_EQ(pidsIn(pids).size(), 1u);
    helper->kill(SIGTERM);
    const auto status = helper->waitFor(60);
    ASSERT_TRUE(status) << "the helper did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const auto started = pidsIn(pids);
    EXPECT_EQ(started.size(), 1u) << "lookups started after the stop";
    for (const int pid : started)
        EXPECT_TRUE(processGone(pid)) << "a lookup was left running: " << pid;
    EXPECT_EQ(kit.loggedCount("[scheduler] stopping the pass on SIGTERM"), 1u) << kit.log();
    EXPECT_EQ(kit.loggedCount("[hb] run stopped: the program is ending"), 1u) << kit.log();
    // The stop came before the items went to the service: no request is named.
    EXPECT_FALSE(kit.logged("/heartbeat/sort")) << kit.log();
    EXPECT_TRUE(kit.store().recentRuns(10).empty());
    EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(kit.lock)));
}

// Logout while the service sits on the device registration (the first pass
// after a sign-in registers the device in the background, and the pass's
// signed requests wait for it): the stop ends the registration's request
// with the pass, instead of the helper outliving it by its 30 s time-out.
TEST(HelperStop, AStopEndsTheDeviceRegistrationTheServiceHolds) {
    if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    HelperKit kit;
    kit.prepare();
    SignedInScan scan(kit);
    scan.prepare([](standin::HeartbeatStandIn& service) {
        service.script("POST", "/device/register", {{200, R"({"deviceId":"device-held"})", 120}});
    });

    auto helper = kit.start(kDueSlotZone);
    ASSERT_TRUE(waitUntil([&] { return !scan.service->received("/device/register").empty(); }, 90)) << kit.log();
    helper->kill(SIGTERM);
    const auto status = helper->waitFor(15);
    ASSERT_TRUE(status) << "the helper still waited for the registration after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(kit.loggedCount("[scheduler] stopping the pass on SIGTERM"), 1u) << kit.log();
    EXPECT_FALSE(kit.logged("Operation timed out")) << kit.log();
    EXPECT_TRUE(kit.store().recentRuns(10).empty());
    EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(kit.lock)));
    // The lines say the program ended the waits; none names a failure, or a
    // signed request that waited for the registration and never went out.
    EXPECT_TRUE(kit.logged("[device] register stopped: the program is ending")) << kit.log();
    EXPECT_FALSE(kit.logged("register failed")) << kit.log();
    EXPECT_FALSE(kit.logged("fail-open")) << kit.log();
    for (const std::string path : {"/heartbeat/claim", "/heartbeat/sort"}) {
        if (scan.service->received(path).empty()) {
            EXPECT_FALSE(kit.logged("[hb] POST " + path)) << kit.log();
        }
    }
}

// Logout's TERM lets a brief already handed to Messages finish; a second
// stop (a person pressing Ctrl-C again) ends the wait for it there and then,
// and the run is recorded as its send's time-out would leave it: delivery
// unconfirmed.
TEST(HelperStop, ASecondStopEndsTheWaitForTheSendAndTheDeliveryIsUnconfirmed) {
    if (!std::getenv("KESTROVEL_KEYRING_AVAILABLE"))
        GTEST_SKIP() << "no unlocked keyring (run under dbus-run-session -- scripts/with-keyring)";
    HelperKit kit;
    kit.prepare();
    SignedInScan scan(kit);
    scan.prepare([](standin::HeartbeatStandIn& service) {
        service.respond("POST", "/heartbeat/sort", standin::keywordVerdicts("/heartbeat/sort", {"Noa"}, {}));
    });
    const fs::path pids = kit.home.path() / "osascript.pids";
    const fs::path release = kit.home.path() / "osascript.release";
    kit.extraEnvironment["KESTROVEL_OSASCRIPT_PID_FILE"] = pids.string();
    kit.extraEnvironment["KESTROVEL_OSASCRIPT_HOLD"] = release.string();
    const LetGo letGo{release};

    auto helper = kit.start(kDueSlotZone);
    ASSERT_TRUE(test::waitForFile(scan.record, 90)) << kit.log();
    ASSERT_EQ(pidsIn(pids).size(), 1u);
    const int send = pidsIn(pids)[0];
    helper->kill(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return kit.logged("[scheduler] stopping the pass on SIGTERM"); }, 60)) << kit.log();
    EXPECT_FALSE(processGone(send)) << "the first stop ended the send";

    helper->kill(SIGTERM);
    // The send's own time-out is 90 s; the second stop must not wait for it.
    const auto status = helper->waitFor(45);
    ASSERT_TRUE(status) << "the helper still waited for the send after a second SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(processGone(send));
    EXPECT_EQ(pidsIn(pids).size(), 1u);

    const double slot = dueSlotNow(kDueSlotZone);
    auto db = kit.store();
    const auto runs = db.recentRuns(10);
    ASSERT_EQ(runs.size(), 1u) << kit.log();
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::partial);
    EXPECT_EQ(runs[0].summary, "Delivery unconfirmed");
    EXPECT_FALSE(runs[0].deliveredAt);
    EXPECT_EQ(kit.loggedCount("[scheduler] no longer waiting for Messages on a second SIGTERM"), 1u) << kit.log();
    EXPECT_EQ(kit.loggedCount("[scheduler] ran slot=" + iso(slot) + " coalesced=<coalesced:4>"), 1u) << kit.log();
    const auto fires = db.recentSchedulerFires(10);
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].outcome, SchedulerFireOutcome::scanFinished);
    EXPECT_FALSE(fs::exists(ScanRunLock::markerPath(kit.lock)));
}

} // namespace
} // namespace kestrovel

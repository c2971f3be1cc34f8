// Quitting the tray application while Messages holds a brief: the stop
// signals that still arrive (logout's TERM, a Ctrl-C) end the wait for it
// as the helper's second stop does, and the wait is said in the log.

#include "appservices/support/AppServicesTestKit.h"

#include "app/AppStopSignals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace kestrovel::test {
namespace {

template <typename Condition> bool waitUntil(Condition&& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(AppStopSignalsTest, TheFirstStopQuitsALaterOneEndsOnlyAWaitUnderWay) {
    LogCapture logs;
    struct Row {
        const char* name;
        bool quitFirst; // the menu's Quit came before any signal
        bool sendUnderWay;
        int quits;
        bool saysNoLongerWaiting;
    };
    const Row rows[] = {
        {"two signals, a send under way", false, true, 1, true},
        {"two signals, no send", false, false, 1, false},
        {"Quit, then a signal during a send", true, true, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        int quits = 0;
        int abandons = 0;
        AppStopSignals stops({[&] { ++quits; },
                              [&] {
                                  ++abandons;
                                  return row.sendUnderWay;
                              }});
        if (row.quitFirst) stops.quitting();
        stops.received(SIGTERM);
        if (!row.quitFirst) stops.received(SIGINT);
        stops.received(SIGHUP); // nothing more to end
        EXPECT_EQ(quits, row.quits);
        EXPECT_EQ(abandons, 1);
        EXPECT_EQ(logs.containsSubstring("[app] no longer waiting for Messages"), row.saysNoLongerWaiting)
            << ::testing::PrintToString(logs.texts());
    }
}

class QuitDuringSend : public AppServicesHarness {
protected:
    // The send's own limit is far beyond the test's patience.
    QuitDuringSend() : AppServicesHarness(600) { useOsascriptStandIn(); }
    static constexpr const char* runID = "D0000000-0000-0000-0000-000000000001";
};

TEST_F(QuitDuringSend, ASecondStopEndsTheWaitAndTheDeliveryIsUnconfirmed) {
    const auto release = dir.path() / "osascript.release";
    const auto pids = dir.path() / "osascript.pids";
    setEnv("KESTROVEL_OSASCRIPT_HOLD", release.string());
    setEnv("KESTROVEL_OSASCRIPT_PID_FILE", pids.string());
    storeSignedInSession();
    authService->restoreFromKeychain();
    auto run = makeRun(runID, clock->now() - 600, HeartbeatRun::Status::failed, "Delivery failed");
    run.reportText = "\u26A1 Kestrovel: 1 thing";
    store->recordRun(run);

    auto services = makeSettled();
    services->resendBrief(runID);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(pids) && sender->isWaiting(); }, 30));

    // The event loop has ended: the signals' pipe is the watcher's now.
    int signals[2];
    ASSERT_EQ(::pipe2(signals, O_CLOEXEC), 0);
    AppStopSignals stops({[] {}, [this] { return sender->abandonWaits(); }});
    stops.quitting();
    stops.watch(signals[0]);
    std::jthread logout([&] {
        if (!waitUntil([&] { return logs.containsSubstring("[app] waiting for Messages"); }, 30)) return;
        const unsigned char term = SIGTERM;
        (void)!::write(signals[1], &term, 1);
    });
    const bool quit = quitsWithin(services, 30, [&] { std::ofstream{release}; });
    logout.join();
    std::ofstream{release};
    ::close(signals[0]);
    ::close(signals[1]);

    EXPECT_TRUE(quit) << "the quit still waited for the send after a second stop";
    EXPECT_TRUE(logs.containsSubstring("[app] waiting for Messages to finish sending the brief before quitting"))
        << ::testing::PrintToString(logs.texts());
    EXPECT_TRUE(logs.containsSubstring("[app] no longer waiting for Messages on SIGTERM"));
    const auto runs = store->recentRuns(10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].summary, "Delivery unconfirmed");
    EXPECT_FALSE(runs[0].deliveredAt);
}

} // namespace
} // namespace kestrovel::test

// One running application per user: a launch while the running instance is
// ending (its quit may wait for a brief handed to Messages) waits for it to
// end and never runs beside it.

#include "app/AppInstance.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrovel {
namespace {

using namespace std::chrono_literals;

TEST(AppInstance, ALaunchWhileTheRunningInstanceEndsStartsOnlyOnceItHasEnded) {
    test::TempDir dir;
    test::LogCapture logs;
    const auto path = dir.path() / "app.sock";
    AppInstance running(path, [](const std::string&) { return true; });
    ASSERT_FALSE(running.claim(AppInstance::showRequest).exitStatus);
    // Quitting: the channel stays until the container is gone.
    running.handover().release();

    auto launched = std::async(std::launch::async, [&] {
        AppInstance launch(
            path, [](const std::string&) { return true; }, 30);
        return launch.claim(AppInstance::showRequest);
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!logs.containsSubstring("a new launch waits until this instance has ended") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logs.containsSubstring("a new launch waits until this instance has ended"));
    EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout) << "the launch ran beside the ending instance";

    running.close();
    ASSERT_EQ(launched.wait_for(20s), std::future_status::ready);
    const auto claim = launched.get();
    EXPECT_FALSE(claim.exitStatus) << "the launch became the running instance";
    EXPECT_FALSE(claim.channelError);
}

} // namespace
} // namespace kestrovel

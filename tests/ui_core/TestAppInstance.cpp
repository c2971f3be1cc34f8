// One running application per user: a launch while the running instance is
// ending (its quit may wait for a brief handed to Messages) waits for it to
// end and never runs beside it.

#include "app/AppInstance.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace kestrovel {
namespace {

using namespace std::chrono_literals;

bool waitForLog(const test::LogCapture& logs, const std::string& words) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!logs.containsSubstring(words) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return logs.containsSubstring(words);
}

// A launch while the running instance ends starts only once it has ended,
// never beside it. The quit may wait for Messages far longer than an
// instance that answers nothing is given: the launch waits as long as the
// ending one may take (shortened here: 0.3 s for silence, the instance
// ending after 1 s).
TEST(AppInstance, ALaunchWhileTheRunningInstanceEndsStartsOnlyOnceItHasEnded) {
    struct Case {
        const char* name;
        AppInstance::Waits waits;
        std::chrono::milliseconds endsAfter;
    };
    for (const Case c :
         {Case{"ends at once", {30, 30}, 0ms}, Case{"ends later than silence is given", {0.3, 30}, 1000ms}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::LogCapture logs;
        const auto path = dir.path() / "app.sock";
        AppInstance running(path, [](const std::string&) { return true; });
        ASSERT_FALSE(running.claim(AppInstance::showRequest).exitStatus);
        // Quitting: the channel stays until the container is gone.
        running.handover().release();

        auto launched = std::async(std::launch::async, [&] {
            AppInstance launch(
                path, [](const std::string&) { return true; }, c.waits);
            return launch.claim(AppInstance::showRequest);
        });
        ASSERT_TRUE(waitForLog(logs, "a new launch waits until this instance has ended"));
        std::this_thread::sleep_for(c.endsAfter);
        EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout) << "the launch gave up or ran beside";
        EXPECT_FALSE(logs.containsSubstring("not starting a second one"));

        running.close();
        ASSERT_EQ(launched.wait_for(20s), std::future_status::ready);
        const auto claim = launched.get();
        EXPECT_FALSE(claim.exitStatus) << "the launch became the running instance";
        EXPECT_FALSE(claim.channelError);
        EXPECT_TRUE(
            logs.containsSubstring("[app] the running instance is ending; this launch starts once it has ended"));
    }
}

// A launch that gives up says which wait ran out: the instance kept saying it
// is ending, or it held the channel and answered nothing (as one that has
// taken the channel's lock but is not listening yet).
TEST(AppInstance, ALaunchThatGivesUpSaysWhy) {
    struct Case {
        const char* name;
        bool answersWait;
        const char* said;
        const char* notSaid;
    };
    const Case cases[] = {
        {"ending", true, "[app] the running instance is still ending after 0.6 s; not starting a second one",
         "did not answer"},
        {"silent", false, "[app] the running instance did not answer within 0.2 s; not starting a second one",
         "still ending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::LogCapture logs;
        const auto path = dir.path() / "app.sock";
        std::optional<AppInstance> running;
        int lock = -1;
        if (c.answersWait) {
            running.emplace(path, [](const std::string&) { return true; });
            ASSERT_FALSE(running->claim(AppInstance::showRequest).exitStatus);
            running->handover().release();
        } else {
            lock = ::open((dir.path() / "app.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }

        AppInstance launch(
            path, [](const std::string&) { return true; }, AppInstance::Waits{0.2, 0.6});
        const auto claim = launch.claim(AppInstance::showRequest);
        EXPECT_EQ(claim.exitStatus, 1);
        EXPECT_TRUE(logs.containsSubstring(c.said));
        EXPECT_FALSE(logs.containsSubstring(c.notSaid));
        if (lock >= 0) ::close(lock);
    }
}

} // namespace
} // namespace kestrovel

/*
 * Tests relaunchInBackground against a rig. The rig's opener is a shell script that marks its
 * start with a "started" file, blocks until a "go" file appears and exits with the number in
 * "status". Background work runs on plain threads that the rig joins, and UI work waits in a queue
 * until the test drains it. The tests check three things: the hand-over is released before the
 * opener runs, the UI thread stays free while the opener blocks, and success and failure each give
 * the right order of callbacks. An opener that cannot be run must throw before any callback,
 * thread or UI post.
 */
#include "app/AppRelaunch.h"
#include "platform/ProcessRunner.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// An opener that says it started, waits for "go" and exits with the status
// in "status"; a worker pool of plain threads; a UI queue the test drains.
class RelaunchRig {
public:
    // The script has this rig's directory written into it, so each rig's opener reads and writes
    // only its own files.
    RelaunchRig() {
        std::ofstream script(opener(), std::ios::binary);
        const std::string d = m_dir.path().string();
        script << "#!/bin/sh\n"
               << ": > '" << d << "/started'\n"
               << "while [ ! -e '" << d << "/go' ]; do sleep 0.02; done\n"
               << "exit $(cat '" << d << "/status')\n";
        script.close();
        ::chmod(opener().c_str(), 0700);
    }
    ~RelaunchRig() {
        // Releases an opener the test never released, with status 0, so the joined worker threads
        // can end instead of waiting forever.
        go(0);
        for (auto& t : m_workers)
            t.join();
    }

    fs::path opener() const { return m_dir.path() / "open"; }
    void go(int status) {
        // Only the first go counts: the opener may already have read its status, and the
        // destructor's go(0) must not change it.
        if (fs::exists(m_dir.path() / "go")) return;
        std::ofstream(m_dir.path() / "status") << status;
        std::ofstream(m_dir.path() / "go").put('\n');
    }
    bool openerStarted() const {
        // Polls every 20 ms for up to 30 s, and the final check decides, so a start in the last
        // turn still counts.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(m_dir.path() / "started") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fs::exists(m_dir.path() / "started");
    }

    RelaunchThreads threads() {
        RelaunchThreads t;
        // Each background job gets its own thread, kept so the destructor can join it; workers()
        // therefore counts how many jobs were started.
        t.runInBackground = [this](std::function<void()> work) { m_workers.emplace_back(std::move(work)); };
        t.runOnUi = [this](std::function<void()> work) {
            std::lock_guard lock(m_mutex);
            m_ui.push_back(std::move(work));
            m_posted.notify_all();
        };
        return t;
    }
    // Runs what reached the UI queue, after waiting (bounded) for something to.
    std::size_t drainUi() {
        // The whole queue is taken under the lock and run outside it, so a task that posts more UI
        // work cannot deadlock on m_mutex. Work posted during the run waits for the next drain,
        // and 0 comes back if nothing arrived within 30 s.
        std::deque<std::function<void()>> tasks;
        {
            std::unique_lock lock(m_mutex);
            m_posted.wait_for(lock, std::chrono::seconds(30), [this] { return !m_ui.empty(); });
            tasks.swap(m_ui);
        }
        for (auto& task : tasks)
            task();
        return tasks.size();
    }
    std::size_t queuedUi() {
        std::lock_guard lock(m_mutex);
        return m_ui.size();
    }
    std::size_t workers() const { return m_workers.size(); }

private:
    test::TempDir m_dir;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_ui;
};

TEST(AppRelaunchTest, TheOpenerIsAwaitedOffTheUiThread) {
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        RelaunchRig rig;
        test::LogCapture logs;
        std::vector<std::string> events;
        InstanceHandover handover{[&] { events.push_back("released"); }, [&] { events.push_back("reclaimed"); }};
        relaunchInBackground(
            {rig.opener(), {"-n", "/opt/Kestrovel.app"}}, [&] { events.push_back("terminated"); }, handover,
            rig.threads(), [&] { events.push_back("failed"); });
        // Back on the UI thread while the opener still runs; the channel was
        // handed over before it started.
        ASSERT_TRUE(rig.openerStarted());
        // Only the release has happened: the channel went before the opener was started, and
        // neither outcome callback ran while it blocks.
        EXPECT_EQ(events, std::vector<std::string>{"released"});
        // Nothing reached the UI queue while the opener waits, which shows the wait is on the
        // worker thread.
        EXPECT_EQ(rig.queuedUi(), 0u);

        rig.go(status);
        // The opener's end reaches the UI thread as exactly one posted task, whatever its status.
        EXPECT_EQ(rig.drainUi(), 1u);
        // A failure reaches the window that asked once the channel is back.
        const auto expected = status == 0 ? std::vector<std::string>{"released", "terminated"}
                                          : std::vector<std::string>{"released", "reclaimed", "failed"};
        // On status 1 the channel is reclaimed before the failure callback, so the window that
        // asked is told only once the instance holds its channel again.
        EXPECT_EQ(events, expected);
        EXPECT_EQ(logs.containsSubstring("relaunch failed"), status != 0);
    }
}

TEST(AppRelaunchTest, NoRunnableOpenerFailsAtOnceAndChangesNothing) {
    RelaunchRig rig;
    test::TempDir dir;
    const fs::path notExecutable = dir.path() / "open";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    // Three ways an opener cannot run: an empty path, a path that does not exist, and a script
    // that was never made executable.
    for (const fs::path& program : {fs::path(), dir.path() / "missing", notExecutable}) {
        int released = 0, terminated = 0, failed = 0;
        InstanceHandover handover{[&] { ++released; }, {}};
        EXPECT_THROW(relaunchInBackground(
                         {program, {"-n", "/opt/Kestrovel.app"}}, [&] { ++terminated; }, handover, rig.threads(),
                         [&] { ++failed; }),
                     platform::ProcessLaunchError)
            << program;
        // Nothing was called, not even the release, so a failed launch leaves the running instance
        // holding its channel.
        EXPECT_EQ(released + terminated + failed, 0) << program;
    }
    // The throw comes before any thread is started or UI work posted.
    EXPECT_EQ(rig.workers(), 0u);
    EXPECT_EQ(rig.queuedUi(), 0u);
}

} // namespace
} // namespace kestrovel

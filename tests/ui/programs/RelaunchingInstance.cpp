// The running application at the moment a relaunch starts, for the process
// tests: it becomes the running instance the way the tray application does,
// then relaunches at once through the opener, with the application's own
// hand-over of the single-instance channel.
//   RelaunchingInstance <bundle> [NAME=value | -NAME]...
// The settings adjust this program's environment (which the opener and the
// instance it starts inherit) before anything else runs. Standard output
// gets "listening", each log line, "quitting" when the relaunch succeeded
// and "relaunch failed" when the failure reached the window that asked.

#include "app/AppInstance.h"
#include "app/AppRelaunch.h"
#include "foundation/Log.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovel;

namespace {

// The UI thread: one queue that main drains.
class UiQueue {
public:
    void post(std::function<void()> work) {
        std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
        m_posted.notify_all();
    }
    std::function<void()> next() {
        std::unique_lock lock(m_mutex);
        m_posted.wait(lock, [this] { return !m_work.empty(); });
        auto work = std::move(m_work.front());
        m_work.pop_front();
        return work;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_work;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (int i = 2; i < argc; ++i) {
        const std::string setting = argv[i];
        if (setting.rfind('-', 0) == 0) {
            ::unsetenv(setting.c_str() + 1);
        } else if (const auto eq = setting.find('='); eq != std::string::npos) {
            ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
        }
    }
    static std::mutex outputMutex;
    Log::setObserver([](LogLevel, const std::string& line) {
        std::lock_guard lock(outputMutex);
        say(line);
    });

    UiQueue ui;
    AppInstance instance(SignInCallbackChannel::defaultPath(), [](const std::string&) { return true; });
    const auto claim = instance.claim(AppInstance::showRequest);
    if (claim.exitStatus) return *claim.exitStatus;
    if (claim.channelError) return 3;
    say("listening");

    std::vector<std::thread> workers;
    RelaunchThreads threads;
    threads.runInBackground = [&workers](std::function<void()> work) { workers.emplace_back(std::move(work)); };
    threads.runOnUi = [&ui](std::function<void()> work) { ui.post(std::move(work)); };
    bool quit = false;
    relaunchInBackground(
        relaunchCommand(argv[1]), [&quit] { quit = true; }, instance.handover(), threads,
        [] { say("relaunch failed"); });
    while (!quit)
        ui.next()();
    for (auto& worker : workers)
        worker.join();
    instance.close();
    say("quitting");
    return 0;
}

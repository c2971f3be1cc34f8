#pragma once

// Work a component starts and does not wait for (status reports, wake
// catch-ups), kept so that it can be drained: the owner's destructor, or a
// program about to exit, waits for every started task to end.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestrovel {

class BackgroundTasks {
public:
    BackgroundTasks() = default;
    ~BackgroundTasks() { drain(false); }
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Starts `task` on a thread of its own. After close() the task runs on the
    // caller's thread instead, so nothing started late is lost.
    void start(std::function<void(std::stop_token)> task);
    // Waits for every task, also those started by tasks while waiting;
    // `requestStop` asks them to end early first, and so does `stopWhen`
    // from the moment it is stopped.
    void drain(bool requestStop, std::stop_token stopWhen = {});
    // Drains with a stop request and runs later tasks inline.
    void close();
    std::size_t runningCount() const;

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<bool> done;
    };
    void reapFinishedLocked();

    mutable std::mutex m_mutex;
    std::list<Task> m_tasks;
    bool m_closed = false;
};

} // namespace kestrovel

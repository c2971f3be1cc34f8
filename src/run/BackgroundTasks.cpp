/*
 * Keeps a list of worker threads, each paired with a shared done mark that the thread sets under
 * the same mutex as its last act. start adds entries and first joins and drops those already
 * marked done. drain repeatedly takes the whole list out and joins it, looping because a task may
 * start more while it runs. close sets the closed mark before draining; from then on start runs
 * tasks inline with an empty stop token, so they cannot be asked to stop.
 */
#include "run/BackgroundTasks.h"

#include <vector>

namespace kestrovel {

void BackgroundTasks::start(std::function<void(std::stop_token)> task) {
    std::unique_lock lock(m_mutex);
    if (m_closed) {
        lock.unlock();
        task(std::stop_token{});
        return;
    }
    reapFinishedLocked();
    // The bool is shared so that the list entry and the thread's lambda see the same mark; it is
    // written and read only under m_mutex.
    auto done = std::make_shared<bool>(false);
    m_tasks.push_back(Task{std::jthread([this, task = std::move(task), done](std::stop_token stop) {
                               task(stop);
                               // The mark is set under the lock, so runningCount and
                               // reapFinishedLocked never read it mid-write, and a join on a
                               // marked thread waits only for its return.
                               std::lock_guard guard(m_mutex);
                               *done = true;
                           }),
                           done});
}

void BackgroundTasks::reapFinishedLocked() {
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        if (*it->done) {
            // It has marked itself done; only its return is left.
            it->thread.join();
            it = m_tasks.erase(it);
        } else {
            ++it;
        }
    }
}

void BackgroundTasks::drain(bool requestStop, std::stop_token stopWhen) {
    for (;;) {
        std::list<Task> tasks;
        {
            std::lock_guard lock(m_mutex);
            // Swapping the list out lets tasks started during the joins land in m_tasks; the next
            // pass of the loop picks them up, and it returns only once a swap finds the list
            // empty.
            tasks.swap(m_tasks);
        }
        if (tasks.empty()) return;
        // Stop sources are collected before any join, so stopAll reaches every task of this round
        // even while a join is blocked.
        std::vector<std::stop_source> stops;
        for (auto& t : tasks)
            stops.push_back(t.thread.get_stop_source());
        auto stopAll = [&stops] {
            for (auto& s : stops)
                s.request_stop();
        };
        if (requestStop) stopAll();
        // Runs at once when `stopWhen` is already stopped; otherwise on the
        // stopping thread, while the joins below wait.
        const std::stop_callback onStop(stopWhen, stopAll);
        for (auto& t : tasks)
            if (t.thread.joinable()) t.thread.join();
    }
}

void BackgroundTasks::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    drain(true);
}

std::size_t BackgroundTasks::runningCount() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& t : m_tasks)
        if (!*t.done) ++n;
    return n;
}

} // namespace kestrovel

#include "run/BackgroundTasks.h"

namespace kestrovel {

void BackgroundTasks::start(std::function<void(std::stop_token)> task) {
    std::unique_lock lock(m_mutex);
    if (m_closed) {
        lock.unlock();
        task(std::stop_token{});
        return;
    }
    reapFinishedLocked();
    auto done = std::make_shared<bool>(false);
    m_tasks.push_back(Task{std::jthread([this, task = std::move(task), done](std::stop_token stop) {
                               task(stop);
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

void BackgroundTasks::drain(bool requestStop) {
    for (;;) {
        std::list<Task> tasks;
        {
            std::lock_guard lock(m_mutex);
            tasks.swap(m_tasks);
        }
        if (tasks.empty()) return;
        for (auto& t : tasks)
            if (requestStop) t.thread.request_stop();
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

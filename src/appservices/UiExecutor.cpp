/*
 * Queues posted tasks under a mutex and runs them only when the owner calls runPending, runUntil
 * or advance. Delayed tasks wait in a multimap keyed by due time on a manual clock that only
 * advance moves.
 */
#include "appservices/UiExecutor.h"

#include <chrono>

namespace kestrovel {

void ManualUiExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_posted.notify_all();
}

void ManualUiExecutor::postAfter(double seconds, std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    // Negative delays count as zero; equal due times run in posting order, since a multimap
    // inserts after equal keys.
    m_delayed.emplace(m_now + (seconds > 0 ? seconds : 0), std::move(task));
}

std::size_t ManualUiExecutor::runPending() {
    std::size_t ran = 0;
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(m_mutex);
            // Taking the whole queue at once lets tasks run without the lock and post more, which
            // the outer loop then picks up.
            batch.swap(m_queue);
        }
        if (batch.empty()) return ran;
        for (auto& task : batch) {
            task();
            ++ran;
        }
    }
}

bool ManualUiExecutor::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        runPending();
        if (done()) return true;
        std::unique_lock lock(m_mutex);
        // Sleeps until a worker posts or the real deadline passes; on timeout, work posted at the
        // last moment still runs before done is checked.
        if (!m_posted.wait_until(lock, deadline, [this] { return !m_queue.empty(); })) {
            lock.unlock();
            runPending();
            return done();
        }
    }
}

void ManualUiExecutor::advance(double seconds) {
    double target = 0;
    {
        std::lock_guard lock(m_mutex);
        target = m_now + seconds;
    }
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            auto first = m_delayed.begin();
            if (first == m_delayed.end() || first->first > target) {
                m_now = target;
                break;
            }
            // The clock steps to each due time first: at now 2, advance(5) runs a task due at 3,
            // and its postAfter(1) lands at 4 and runs in this same advance.
            m_now = first->first;
            task = std::move(first->second);
            m_delayed.erase(first);
        }
        task();
        runPending();
    }
    runPending();
}

std::size_t ManualUiExecutor::pendingCount() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

std::size_t ManualUiExecutor::delayedCount() const {
    std::lock_guard lock(m_mutex);
    return m_delayed.size();
}

double ManualUiExecutor::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

} // namespace kestrovel

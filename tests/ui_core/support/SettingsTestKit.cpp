/*
 * A `ViewDispatch` driven by the test. UI tasks wait in a locked queue until `drainUi` or
 * `drainUntil` runs them on the test thread. Background tasks either run inline or each get their
 * own thread, which the destructor joins.
 */
#include "support/SettingsTestKit.h"

#include "platform/UserDefaults.h"

namespace kestrovel::test {

// Joining here keeps background threads from outliving the mutex and queue their tasks may post
// to.
ManualDispatch::~ManualDispatch() {
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
}

ViewDispatch ManualDispatch::dispatch() {
    ViewDispatch d;
    d.ui = [this](ViewDispatch::Task task) {
        {
            std::lock_guard lock(m_mutex);
            m_ui.push_back(std::move(task));
        }
        m_cv.notify_all();
    };
    d.background = [this](ViewDispatch::Task task) {
        // In inline mode background work runs at once on the calling thread; otherwise each task
        // gets a new thread.
        if (m_mode == Background::inlineRun) {
            task();
            return;
        }
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back(std::move(task));
    };
    return d;
}

// Each task is run outside the lock, so it can post further UI tasks without deadlock; those are
// drained in the same call.
int ManualDispatch::drainUi() {
    int ran = 0;
    for (;;) {
        ViewDispatch::Task task;
        {
            std::lock_guard lock(m_mutex);
            if (m_ui.empty()) return ran;
            task = std::move(m_ui.front());
            m_ui.pop_front();
        }
        task();
        ++ran;
    }
}

bool ManualDispatch::drainUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drainUi();
        if (condition()) return true;
        std::unique_lock lock(m_mutex);
        // `wait_until` returns false only at the deadline with the queue still empty; the
        // condition is then checked one last time.
        if (!m_cv.wait_until(lock, deadline, [this] { return !m_ui.empty(); })) return condition();
    }
}

std::size_t ManualDispatch::pendingUi() const {
    std::lock_guard lock(m_mutex);
    return m_ui.size();
}

} // namespace kestrovel::test

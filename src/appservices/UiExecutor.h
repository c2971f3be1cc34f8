#pragma once

// The one way work reaches the UI thread. The service container posts every
// publication through it, so its published state only ever changes on the UI
// thread. The application implements it with a queued call on the GUI thread;
// tests drain a ManualUiExecutor on the test's own thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrovel {

class UiExecutor {
public:
    virtual ~UiExecutor() = default;
    // Any thread: runs `task` later on the UI thread, tasks in posting order.
    virtual void post(std::function<void()> task) = 0;
    // UI thread: runs `task` on the UI thread once `seconds` have passed on a
    // monotonic clock. Whoever needs to cancel it makes the task check a flag.
    virtual void postAfter(double seconds, std::function<void()> task) = 0;
};

// Runs posted work only when the owner says so, on the owner's thread, with a
// manual clock for delayed work: publication order and timing are exact.
class ManualUiExecutor final : public UiExecutor {
public:
    void post(std::function<void()> task) override;
    void postAfter(double seconds, std::function<void()> task) override;

    // Runs queued tasks, also those they post, until the queue is empty.
    // Returns how many ran.
    std::size_t runPending();
    // Runs posted tasks as they arrive (waiting for workers to post them)
    // until `done` holds; false when it still does not after
    // `timeoutSeconds` of real time.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds = 20);
    // Moves the manual clock on and runs the delayed tasks that fall due, in
    // due order, then whatever they post.
    void advance(double seconds);

    std::size_t pendingCount() const;
    std::size_t delayedCount() const;
    double now() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<std::function<void()>> m_queue;
    std::multimap<double, std::function<void()>> m_delayed;
    double m_now = 0;
};

} // namespace kestrovel

/*
 * Keeps a per-thread stop token that Scope sets and restores. Deadline builds a timer whose stop
 * source fires when the task around it stops or when the time runs out, and installs that source's
 * token as the current one while the Deadline lives.
 */
#include "platform/TaskCancellation.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrovel {

namespace {
thread_local std::stop_token t_current;
}

// Saves the previous token, so nested scopes restore it in reverse order.
TaskCancellation::Scope::Scope(std::stop_token token) : m_previous(t_current) {
    t_current = std::move(token);
}
TaskCancellation::Scope::~Scope() {
    t_current = std::move(m_previous);
}
struct TaskCancellation::Deadline::Timer {
    struct Stop {
        std::stop_source source;
        void operator()() { source.request_stop(); }
    };

    // Binds to the token current on the constructing thread, so a stop of the outer task also
    // stops this timer.
    explicit Timer(double seconds)
        : onTaskStop(t_current, Stop{source}),
          thread([source = source, expired = expired,
                  limit = std::chrono::duration<double>(seconds)](std::stop_token done) mutable {
              std::mutex mutex;
              std::condition_variable_any never;
              std::unique_lock lock(mutex);
              // The predicate is never true, so the wait returns false both at the limit and when
              // done is requested. done.stop_requested() tells the two apart, and only a real
              // time-out marks expiry.
              if (never.wait_for(lock, done, limit, [] { return false; }) || done.stop_requested()) return;
              expired->store(true);
              source.request_stop();
          }) {}

    // Declared before onTaskStop and thread, which copy it while they are built.
    std::stop_source source;
    std::shared_ptr<std::atomic<bool>> expired = std::make_shared<std::atomic<bool>>(false);
    std::stop_callback<Stop> onTaskStop;
    // Last, so that it is joined before anything it uses goes.
    std::jthread thread;
};

// m_scope is built after m_timer, so the token it installs comes from a timer that already exists.
TaskCancellation::Deadline::Deadline(double seconds)
    : m_timer(std::make_unique<Timer>(seconds)), m_scope(m_timer->source.get_token()) {}

TaskCancellation::Deadline::~Deadline() = default;

bool TaskCancellation::Deadline::expired() const {
    return m_timer->expired->load();
}

std::stop_token TaskCancellation::current() {
    return t_current;
}

} // namespace kestrovel

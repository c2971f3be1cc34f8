/*
 * Supplies the real Clock and Sleeper, each as one process-wide instance created on first use.
 */
#include "platform/Clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrovel {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Clock> SystemClock::shared() {
    // A function-local static is initialised once, even when first called from several threads.
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

bool SystemSleeper::sleep(double seconds, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The deadline uses the steady clock so wall-clock changes do not move it; negative seconds
    // become zero.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds > 0 ? seconds : 0);
    // The predicate is always false, so only the deadline or a stop request ends the wait.
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
}

std::shared_ptr<Sleeper> SystemSleeper::shared() {
    static std::shared_ptr<Sleeper> sleeper = std::make_shared<SystemSleeper>();
    return sleeper;
}

} // namespace kestrovel

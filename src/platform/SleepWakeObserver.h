#pragma once

// System sleep and wake, as the runner watches them. Callbacks run on the
// backend's own thread (or the poster's, for fakes) and must return quickly.
// After removeObserver returns no new call of that callback starts; one that
// had already started may still be finishing, so callbacks must not reach
// through raw pointers to objects that may be gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrovel {

class SleepWakeObserver {
public:
    using Callback = std::function<void()>;
    using Token = std::uint64_t;

    virtual ~SleepWakeObserver() = default;

    virtual Token addWillSleepObserver(Callback callback) = 0;
    virtual Token addDidWakeObserver(Callback callback) = 0;
    virtual void removeObserver(Token token) = 0;

    // logind's PrepareForSleep signal on the system bus when logind answers,
    // else a backend that never reports anything. Created once per process.
    static std::shared_ptr<SleepWakeObserver> system();
    // The backend that never reports anything.
    static std::shared_ptr<SleepWakeObserver> null();
};

// The registration book every backend keeps. dispatch copies the callbacks of
// one kind and calls them outside the lock, so a callback may add or remove
// registrations.
class SleepWakeRegistry {
public:
    SleepWakeObserver::Token add(bool wake, SleepWakeObserver::Callback callback);
    void remove(SleepWakeObserver::Token token);
    void dispatch(bool wake);
    std::size_t count() const;

private:
    struct Entry {
        SleepWakeObserver::Token token;
        bool wake;
        SleepWakeObserver::Callback callback;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    SleepWakeObserver::Token m_next = 1;
};

} // namespace kestrovel

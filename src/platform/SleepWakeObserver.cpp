/*
 * Keeps the sleep and wake callbacks in one list under one mutex, each stored with a token that
 * remove matches on.
 */
#include "platform/SleepWakeObserver.h"

#include <algorithm>

namespace kestrovel {

SleepWakeObserver::Token SleepWakeRegistry::add(bool wake, SleepWakeObserver::Callback callback) {
    std::lock_guard lock(m_mutex);
    // Tokens start at 1 and only grow, so a token that was removed is never handed out again.
    const auto token = m_next++;
    m_entries.push_back({token, wake, std::move(callback)});
    return token;
}

void SleepWakeRegistry::remove(SleepWakeObserver::Token token) {
    std::lock_guard lock(m_mutex);
    // A token that is unknown or already removed erases nothing.
    std::erase_if(m_entries, [token](const Entry& e) { return e.token == token; });
}

void SleepWakeRegistry::dispatch(bool wake) {
    std::vector<SleepWakeObserver::Callback> callbacks;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& e : m_entries)
            if (e.wake == wake) callbacks.push_back(e.callback);
    }
    // These are copies taken under the lock, so a callback removed after the copy may still run
    // once; empty callbacks are skipped.
    for (const auto& callback : callbacks)
        if (callback) callback();
}

std::size_t SleepWakeRegistry::count() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace kestrovel

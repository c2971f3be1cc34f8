/*
 * Passes snapshots to one reader through two counters under one mutex. Publish overwrites the
 * latest and counts it; a read returns it only when that count has moved past the one last taken.
 */
#include "auth/AuthSnapshot.h"

namespace kestrovel {

void AuthStateStream::publish(AuthSnapshot snapshot) {
    {
        std::lock_guard lock(m_mutex);
        m_latest = std::move(snapshot);
        ++m_published;
    }
    m_changed.notify_all();
}

std::optional<AuthSnapshot> AuthStateStream::next(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    // The wait returns false only when stop is requested before anything new is published.
    if (!m_changed.wait(lock, stop, [this] { return m_published != m_taken; })) return std::nullopt;
    m_taken = m_published;
    return m_latest;
}

std::optional<AuthSnapshot> AuthStateStream::poll() {
    std::lock_guard lock(m_mutex);
    if (m_published == m_taken) return std::nullopt;
    m_taken = m_published;
    return m_latest;
}

AuthSnapshot AuthStateStream::latest() const {
    std::lock_guard lock(m_mutex);
    return m_latest;
}

} // namespace kestrovel

#pragma once

// Whether the "no server, retrying" notice went out during one run. Shared
// by the run and the retry callbacks of its server calls; it only ever goes
// from not fired to fired.

#include <mutex>

namespace kestrovel {

class FallbackSessionFlag {
public:
    bool fired() const {
        std::lock_guard guard(m_lock);
        return m_fired;
    }
    void setFired() {
        std::lock_guard guard(m_lock);
        m_fired = true;
    }

private:
    mutable std::mutex m_lock;
    bool m_fired = false;
};

} // namespace kestrovel

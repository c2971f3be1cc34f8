#pragma once

// The server notices of one run: whether the "no server, retrying" notice
// went out, and whether the "can't reach server" notice did. Shared by the
// run and the retry callbacks of its server calls; each mark only ever goes
// from unset to set. A run sends at most these two notices, each once: the
// marks hold them back for the rest of the run, whatever the stored cooldown
// says (its read fails open).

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
    bool cantReachSent() const {
        std::lock_guard guard(m_lock);
        return m_cantReachSent;
    }
    void setCantReachSent() {
        std::lock_guard guard(m_lock);
        m_cantReachSent = true;
    }

private:
    mutable std::mutex m_lock;
    bool m_fired = false;
    bool m_cantReachSent = false;
};

} // namespace kestrovel

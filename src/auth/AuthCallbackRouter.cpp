/*
 * Keeps at most one pending sign-in waiter under a mutex: expect replaces it, withdraw clears it
 * only for a matching id, and deliver hands a matching callback URL to it exactly once.
 */
#include "auth/AuthCallbackRouter.h"

#include "foundation/Log.h"

#include <algorithm>
#include <cctype>

namespace kestrovel {

std::uint64_t AuthCallbackRouter::expect(const std::string& scheme, Waiter waiter) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_nextId++;
    // The replaced waiter is dropped uncalled, and its id no longer withdraws anything.
    m_pending = Pending{id, scheme, std::move(waiter)};
    return id;
}

void AuthCallbackRouter::withdraw(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    if (m_pending && m_pending->id == id) m_pending.reset();
}

bool AuthCallbackRouter::isCallbackFor(const std::string& url, const std::string& scheme) {
    const std::string prefix = scheme + "://auth-callback";
    // The length check comes before std::equal so the comparison never reads past the end of url.
    if (scheme.empty() || url.size() < prefix.size()) return false;
    const bool same = std::equal(prefix.begin(), prefix.end(), url.begin(),
                                 [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    if (!same) return false;
    if (url.size() == prefix.size()) return true;
    const char next = url[prefix.size()];
    return next == '?' || next == '#' || next == '/';
}

bool AuthCallbackRouter::deliver(const std::string& callbackURL) {
    Waiter waiter;
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending) {
            // The URL may carry a sign-in code; it is never written anywhere.
            Log::info("[auth] callback dropped: no sign-in pending");
            return false;
        }
        if (!isCallbackFor(callbackURL, m_pending->scheme)) {
            Log::info("[auth] callback dropped: not a sign-in callback");
            return false;
        }
        // Taken and cleared under the lock, so a second delivery finds nothing pending.
        waiter = std::move(m_pending->waiter);
        m_pending.reset();
    }
    // Outside the lock: the waiter finishes the flow, which withdraws.
    waiter(callbackURL);
    return true;
}

} // namespace kestrovel

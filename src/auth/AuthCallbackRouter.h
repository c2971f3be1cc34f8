#pragma once

// Hands the sign-in callback URL ("<scheme>://auth-callback?…"), however it
// reached this process, to the sign-in that waits for it. A callback is taken
// only while a sign-in is pending; anything else is dropped unread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovel {

class AuthCallbackRouter {
public:
    using Waiter = std::function<void(const std::string& callbackURL)>;

    // Registers the pending sign-in for `scheme`, replacing any earlier one;
    // the returned id withdraws it.
    std::uint64_t expect(const std::string& scheme, Waiter waiter);
    void withdraw(std::uint64_t id);

    // True when a pending sign-in took the URL (it is then no longer pending).
    bool deliver(const std::string& callbackURL);

    // Whether `url` is "<scheme>://auth-callback" with nothing but a query or
    // fragment after it (the scheme compared without case).
    static bool isCallbackFor(const std::string& url, const std::string& scheme);

private:
    std::mutex m_mutex;
    struct Pending {
        std::uint64_t id;
        std::string scheme;
        Waiter waiter;
    };
    std::optional<Pending> m_pending;
    std::uint64_t m_nextId = 1;
};

} // namespace kestrovel

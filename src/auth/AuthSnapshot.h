#pragma once

// What the sign-in views show, and the stream that carries it: the reader
// always gets the newest snapshot; older ones it missed are skipped.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace kestrovel {

struct AuthSnapshot {
    bool isSignedIn = false;
    std::optional<std::string> email;
    std::optional<std::string> errorMessage;
    // Nobody is signed in here because the keyring that keeps the session
    // was locked when last read: the user may well be signed in.
    bool keyringLocked = false;
    // Nobody is held yet, and a restore is reading or renewing the stored
    // session from an open keyring: the user may well be signed in, and the
    // keyring is no longer what keeps the session.
    bool restoring = false;
    bool operator==(const AuthSnapshot&) const = default;
};

class AuthStateStream {
public:
    void publish(AuthSnapshot snapshot);
    // The newest snapshot the reader has not taken yet; waits for one. None
    // once `stop` is requested.
    std::optional<AuthSnapshot> next(std::stop_token stop = {});
    // As next(), without waiting.
    std::optional<AuthSnapshot> poll();
    // The newest snapshot, taken or not.
    AuthSnapshot latest() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    AuthSnapshot m_latest;
    std::uint64_t m_published = 0;
    std::uint64_t m_taken = 0;
};

} // namespace kestrovel

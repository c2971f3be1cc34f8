#pragma once

// The calling task's cancellation token, bound for the duration of a call so
// that waits and transfers deep inside a client can end early without every
// signature carrying it.

#include <memory>
#include <stop_token>

namespace kestrovel {

class TaskCancellation {
public:
    // Binds `token` to this thread until the scope ends; scopes nest.
    class Scope {
    public:
        explicit Scope(std::stop_token token);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::stop_token m_previous;
    };

    // Binds, until the scope ends, a token that is stopped once `seconds`
    // have passed or the calling task is stopped, whichever comes first: for
    // a call that must not hold its caller longer than that, whatever it
    // waits for underneath.
    class Deadline {
    public:
        explicit Deadline(double seconds);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;
        // The time ran out (rather than the task being stopped).
        bool expired() const;

    private:
        struct Timer;
        std::unique_ptr<Timer> m_timer;
        Scope m_scope;
    };

    static std::stop_token current();
    static bool isCancelled() { return current().stop_requested(); }

    TaskCancellation() = delete;
};

} // namespace kestrovel

#pragma once

// The calling task's cancellation token, bound for the duration of a call so
// that waits and transfers deep inside a client can end early without every
// signature carrying it.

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

    static std::stop_token current();
    static bool isCancelled() { return current().stop_requested(); }

    TaskCancellation() = delete;
};

} // namespace kestrovel

#pragma once

// What the application's stop signals (logout's SIGTERM, Ctrl-C, SIGHUP) do.
// The first stop, or the menu's Quit, ends the application the way Quit
// does. A brief already handed to Messages is let finish while the
// application winds down; a stop signal after that ends the wait for it, as
// the helper's second stop does, and the brief's delivery stays unconfirmed.

#include <functional>
#include <mutex>
#include <thread>

namespace kestrovel {

class AppStopSignals {
public:
    struct Hooks {
        // Ends the event loop.
        std::function<void()> quit;
        // Stops waiting for Messages; tells whether a send was under way.
        std::function<bool()> abandonSends;
    };

    explicit AppStopSignals(Hooks hooks);
    // Stops watching (see watch()).
    ~AppStopSignals();
    AppStopSignals(const AppStopSignals&) = delete;
    AppStopSignals& operator=(const AppStopSignals&) = delete;

    // A stop signal arrived.
    void received(int signal);
    // The application quits by other means (the menu): the next stop signal
    // is a second stop.
    void quitting();
    // Once the event loop no longer reads the signals' pipe: reads `fd` on a
    // thread of its own, passing each signal to received(), until destroyed.
    void watch(int fd);

private:
    void watchLoop(int fd);

    Hooks m_hooks;
    std::mutex m_mutex;
    bool m_quitting = false;
    bool m_insisted = false;
    int m_wake[2] = {-1, -1};
    std::thread m_watcher;
};

} // namespace kestrovel

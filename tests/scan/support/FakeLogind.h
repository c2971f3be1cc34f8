#pragma once

// A stand-in logind on a private D-Bus bus of its own (a dbus-daemon started
// for the test, so parallel tests never compete for the name): it owns
// org.freedesktop.login1 and answers Inhibit with one end of a pipe, so the
// test can see when every copy of the lock descriptor is closed.

#include "support/PrivateBus.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrovel::test {

class FakeLogind {
public:
    struct Call {
        std::string what, who, why, mode;
    };

    // `address`: the bus to serve on (see PrivateBus).
    FakeLogind(std::string address, bool refuse = false);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool ready() const { return m_ready.load(); }
    std::vector<Call> calls() const;
    // How many handed-out locks are still held by someone.
    int heldLocks() const;
    // Whether the count settles at `count` within `seconds`: the bus daemon
    // may hold its own copy of a descriptor a moment after passing it on.
    bool waitForHeldLocks(int count, double seconds = 10) const;

    struct State;

private:
    void serve();
    std::string m_address;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kestrovel::test

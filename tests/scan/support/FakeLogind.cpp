/*
 * Runs a fake logind on its own thread. serve connects to the given bus, exports Inhibit on the
 * login1 manager path and owns the login1 name, while the constructor waits for that setup to
 * finish. Each Inhibit call is recorded in the shared State and is either refused, when asked, or
 * answered with the write end of a fresh pipe whose read end is kept. heldLocks polls those read
 * ends for hang-ups, and the destructor stops the loop, joins the thread and closes them.
 */
#include "support/FakeLogind.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kestrovel::test {

struct FakeLogind::State {
    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::vector<int> readEnds; // one per lock handed out
    bool refuse = false;
};

namespace {

// The call is logged before the refusal check, so refused requests also appear in calls().
int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* state = static_cast<FakeLogind::State*>(userdata);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    const int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    {
        std::lock_guard lock(state->mutex);
        state->calls.push_back({what, who, why, mode});
    }
    if (state->refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    const int sent = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]); // the caller now holds the only write end
    std::lock_guard lock(state->mutex);
    state->readEnds.push_back(fds[0]);
    return sent;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

FakeLogind::FakeLogind(std::string address, bool refuse)
    : m_address(std::move(address)), m_state(std::make_shared<State>()) {
    m_state->refuse = refuse;
    m_thread = std::thread([this] { serve(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // serve sets m_stop when setup fails, so a broken bus ends this wait early. After 10 s the
    // constructor returns anyway, and ready() tells which case happened.
    while (!m_ready && !m_stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeLogind::~FakeLogind() {
    m_stop = true;
    m_thread.join();
    for (int fd : m_state->readEnds)
        ::close(fd);
}

void FakeLogind::serve() {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, m_address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kManagerVtable, m_state.get()) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        m_stop = true;
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        return;
    }
    m_ready = true;
    while (!m_stop) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // The wait is given in microseconds (20 ms), so the loop sees m_stop, and the destructor's
        // join returns, within about that long.
        if (r == 0) sd_bus_wait(bus, 20 * 1000);
    }
    sd_bus_release_name(bus, "org.freedesktop.login1");
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

std::vector<FakeLogind::Call> FakeLogind::calls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
}

int FakeLogind::heldLocks() const {
    std::lock_guard lock(m_state->mutex);
    int held = 0;
    for (int fd : m_state->readEnds) {
        pollfd p{fd, POLLIN, 0};
        // The read end reports a hang-up once every copy of the write end is closed.
        if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) ++held;
    }
    return held;
}

} // namespace kestrovel::test

namespace kestrovel::test {

bool FakeLogind::waitForHeldLocks(int count, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (heldLocks() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kestrovel::test

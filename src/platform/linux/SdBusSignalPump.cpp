/*
 * Owns a bus connection, its match slots and a thread that runs sd_bus_process until the bus fails
 * or an eventfd is signalled. Matches are added before `start`. The destructor signals the eventfd
 * and joins the thread before it drops the slots and the bus.
 */
#include "platform/linux/SdBusSignalPump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrovel::platform {

SdBusSignalPump::~SdBusSignalPump() {
    // Writing to the eventfd wakes the poll in `pump` so that the thread returns.
    if (m_stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_stopFd, &one, sizeof one);
    }
    if (m_thread.joinable()) m_thread.join();
    // The slots and the bus are released only after the join, so no callback can run while they
    // go.
    for (sd_bus_slot* slot : m_slots)
        sd_bus_slot_unref(slot);
    if (m_bus) sd_bus_flush_close_unref(m_bus);
    if (m_stopFd >= 0) ::close(m_stopFd);
}

bool SdBusSignalPump::addMatch(const char* rule, sd_bus_message_handler_t callback, void* userdata) {
    if (!m_bus) return false;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(m_bus, &slot, rule, callback, userdata) < 0) return false;
    m_slots.push_back(slot);
    return true;
}

bool SdBusSignalPump::start() {
    // It refuses a null bus or a second start.
    if (!m_bus || m_thread.joinable()) return false;
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) return false;
    m_thread = std::thread([this] { pump(); });
    return true;
}

void SdBusSignalPump::pump() {
    for (;;) {
        int r;
        // Every queued message is handled before the thread sleeps in poll.
        while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
        }
        if (r < 0) return; // the bus went away: nothing more will be reported
        const int fd = sd_bus_get_fd(m_bus);
        const int events = sd_bus_get_events(m_bus);
        if (fd < 0 || events < 0) return;
        std::uint64_t usec = 0;
        int timeoutMs = -1;
        // While sd-bus has a pending timeout, poll wakes every second instead of waiting for the
        // exact time; otherwise it waits indefinitely.
        if (sd_bus_get_timeout(m_bus, &usec) > 0 && usec != UINT64_MAX) timeoutMs = 1000;
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
        // A readable stop eventfd ends the thread.
        if (fds[1].revents & POLLIN) return;
    }
}

} // namespace kestrovel::platform

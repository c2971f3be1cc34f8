/*
 * Turns stop signals into a staged shutdown: the first stop, or quitting(), runs the quit hook,
 * the next runs abandonSends, and later ones are ignored. The flags sit under m_mutex because
 * received() runs on the watcher thread once watch() starts it. A wake pipe lets the destructor
 * end the watcher's blocking poll.
 */
#include "app/AppStopSignals.h"

#include "foundation/Log.h"
#include "platform/SignalName.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrovel {

AppStopSignals::AppStopSignals(Hooks hooks) : m_hooks(std::move(hooks)) {}

AppStopSignals::~AppStopSignals() {
    if (m_watcher.joinable()) {
        // One byte on the wake pipe makes poll report fds[1] ready, so the loop returns and join
        // can finish.
        const char one = 1;
        (void)!::write(m_wake[1], &one, 1);
        m_watcher.join();
    }
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

void AppStopSignals::quitting() {
    std::lock_guard lock(m_mutex);
    m_quitting = true;
}

void AppStopSignals::received(int signal) {
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_insisted) return;
        // The first stop sets m_quitting, the second sets m_insisted, so a third and any later
        // return at the check above.
        first = !m_quitting;
        (first ? m_quitting : m_insisted) = true;
    }
    if (first) {
        Log::info(std::string("[app] quitting on ") + platform::signalName(signal));
        if (m_hooks.quit) m_hooks.quit();
        return;
    }
    // With no send under way there is no wait to end; a send that would
    // start after this is not started.
    if (m_hooks.abandonSends && m_hooks.abandonSends())
        Log::info(std::string("[app] no longer waiting for Messages on ") + platform::signalName(signal));
}

void AppStopSignals::watch(int fd) {
    // A negative fd, or a second call once a watcher runs, does nothing: there is at most one
    // watcher thread.
    if (fd < 0 || m_watcher.joinable()) return;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        Log::warning("[app] stop signals not watched while quitting");
        return;
    }
    m_watcher = std::thread([this, fd] { watchLoop(fd); });
}

void AppStopSignals::watchLoop(int fd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // No timeout; an interrupted poll is retried, any other poll failure ends the watching.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the signal pipe, so the destructor's byte ends the loop even while
        // signals are pending.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        unsigned char number = 0;
        const ssize_t got = ::read(fd, &number, 1);
        // Each byte read is one signal number; end of file, or a read error other than EAGAIN or
        // EINTR, ends the loop.
        if (got == 1)
            received(number);
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return;
    }
}

} // namespace kestrovel

#include "platform/SleepWakeObserver.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace kestrovel {

namespace {

// logind announces sleep with PrepareForSleep(true) and wake with
// PrepareForSleep(false). One thread per backend pumps the bus; an eventfd
// ends it.
class LogindSleepWakeObserver final : public SleepWakeObserver {
public:
    static std::shared_ptr<SleepWakeObserver> open() {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0 || !bus) return nullptr;
        if (!hasLogind(bus)) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        auto observer = std::shared_ptr<LogindSleepWakeObserver>(new LogindSleepWakeObserver(bus));
        if (!observer->startListening()) return nullptr;
        return observer;
    }

    ~LogindSleepWakeObserver() override {
        if (m_stopFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(m_stopFd, &one, sizeof one);
        }
        if (m_thread.joinable()) m_thread.join();
        if (m_slot) sd_bus_slot_unref(m_slot);
        if (m_bus) sd_bus_flush_close_unref(m_bus);
        if (m_stopFd >= 0) ::close(m_stopFd);
    }

    Token addWillSleepObserver(Callback callback) override { return m_registry.add(false, std::move(callback)); }
    Token addDidWakeObserver(Callback callback) override { return m_registry.add(true, std::move(callback)); }
    void removeObserver(Token token) override { m_registry.remove(token); }

private:
    explicit LogindSleepWakeObserver(sd_bus* bus) : m_bus(bus) {}

    static bool hasLogind(sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int owned = 0;
        const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1");
        if (r >= 0 && reply) sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return r >= 0 && owned;
    }

    bool startListening() {
        if (sd_bus_match_signal(m_bus, &m_slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &LogindSleepWakeObserver::onSignal,
                                this) < 0)
            return false;
        m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stopFd < 0) return false;
        m_thread = std::thread([this] { pump(); });
        return true;
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0) return 0;
        static_cast<LogindSleepWakeObserver*>(userdata)->m_registry.dispatch(!start);
        return 0;
    }

    void pump() {
        for (;;) {
            int r;
            while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
            }
            if (r < 0) return; // the bus went away: nothing more will be reported
            const int fd = sd_bus_get_fd(m_bus);
            const int events = sd_bus_get_events(m_bus);
            if (fd < 0 || events < 0) return;
            std::uint64_t usec = 0;
            int timeoutMs = -1;
            if (sd_bus_get_timeout(m_bus, &usec) > 0 && usec != UINT64_MAX) timeoutMs = 1000;
            pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {m_stopFd, POLLIN, 0}};
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
        }
    }

    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
    int m_stopFd = -1;
    std::thread m_thread;
    SleepWakeRegistry m_registry;
};

} // namespace

std::shared_ptr<SleepWakeObserver> SleepWakeObserver::system() {
    static const std::shared_ptr<SleepWakeObserver> shared = [] {
        if (auto logind = LogindSleepWakeObserver::open()) return logind;
        return SleepWakeObserver::null();
    }();
    return shared;
}

} // namespace kestrovel

/*
 * Provides the process-wide sleep/wake observer. On the first call to `system()` it connects to
 * the system bus, checks that logind is there and listens for PrepareForSleep on a signal pump
 * thread; otherwise it falls back to the null observer. Callbacks register in the registry as
 * will-sleep (false) or did-wake (true), and the signal handler dispatches the inverse of the
 * signal's flag.
 */
#include "platform/SleepWakeObserver.h"

#include "platform/linux/SdBusSignalPump.h"

#include <systemd/sd-bus.h>

namespace kestrovel {

namespace {

// logind announces sleep with PrepareForSleep(true) and wake with
// PrepareForSleep(false), heard on a bus thread of the backend's own.
class LogindSleepWakeObserver final : public SleepWakeObserver {
public:
    // Every failure returns nullptr. The bus is closed here only while no pump owns it yet.
    static std::shared_ptr<SleepWakeObserver> open() {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0 || !bus) return nullptr;
        if (!hasLogind(bus)) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        auto observer = std::shared_ptr<LogindSleepWakeObserver>(new LogindSleepWakeObserver(bus));
        // If listening fails, dropping the observer lets the pump's destructor close the bus.
        if (!observer->startListening()) return nullptr;
        return observer;
    }

    Token addWillSleepObserver(Callback callback) override { return m_registry.add(false, std::move(callback)); }
    Token addDidWakeObserver(Callback callback) override { return m_registry.add(true, std::move(callback)); }
    void removeObserver(Token token) override { m_registry.remove(token); }

private:
    explicit LogindSleepWakeObserver(sd_bus* bus) : m_pump(bus) {}

    static bool hasLogind(sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int owned = 0;
        const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1");
        // A reply that cannot be read leaves `owned` at 0, which counts as no logind.
        if (r >= 0 && reply) sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return r >= 0 && owned;
    }

    bool startListening() {
        return m_pump.addMatch("type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
                               "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'",
                               &LogindSleepWakeObserver::onSignal, this) &&
               m_pump.start();
    }

    // Runs on the pump thread. A message without a boolean is ignored. PrepareForSleep(true)
    // dispatches false (will sleep), and PrepareForSleep(false) dispatches true (did wake).
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0) return 0;
        static_cast<LogindSleepWakeObserver*>(userdata)->m_registry.dispatch(!start);
        return 0;
    }

    // Declared after the registry it calls into, so it stops before the registry goes.
    SleepWakeRegistry m_registry;
    platform::SdBusSignalPump m_pump;
};

} // namespace

std::shared_ptr<SleepWakeObserver> SleepWakeObserver::system() {
    // The static is initialised once, thread-safely. A failed logind setup is not retried, and the
    // null observer is kept for the process's lifetime.
    static const std::shared_ptr<SleepWakeObserver> shared = [] {
        if (auto logind = LogindSleepWakeObserver::open()) return logind;
        return SleepWakeObserver::null();
    }();
    return shared;
}

} // namespace kestrovel

/*
 * Takes logind "idle" inhibitor locks over the system bus and keeps each returned descriptor in a
 * map, under an identifier numbered by this object; closing a descriptor ends its lock. Each call
 * opens its own bus connection with a five-second method-call timeout and closes it on return.
 * `system()` picks this backend only when logind's name has an owner on the bus, and the null
 * backend otherwise.
 */
#include "platform/linux/LogindIdleSleepAssertion.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kestrovel::platform {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Flushes pending output before closing and dropping the connection.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// A scan must not wait long on a stuck bus before it starts.
constexpr uint64_t kCallTimeoutMicroseconds = 5 * 1000 * 1000;

// `status` gets the negative errno when opening fails, so callers can pass it on.
Bus openSystemBus(int& status) {
    sd_bus* raw = nullptr;
    status = sd_bus_open_system(&raw);
    if (status < 0) return Bus(nullptr);
    sd_bus_set_method_call_timeout(raw, kCallTimeoutMicroseconds);
    return Bus(raw);
}

} // namespace

// Closing every descriptor still in the map ends each lock that was never released.
LogindIdleSleepAssertion::~LogindIdleSleepAssertion() {
    for (const auto& [identifier, fd] : m_descriptors)
        ::close(fd);
}

bool LogindIdleSleepAssertion::isAvailable() {
    int status = 0;
    Bus bus = openSystemBus(status);
    if (!bus) return false;
    sd_bus_error error{}; // the same as SD_BUS_ERROR_NULL, without a compound literal
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", kService);
    // A reply that cannot be read as a boolean counts as no owner.
    if (r >= 0 && sd_bus_message_read(reply, "b", &hasOwner) < 0) hasOwner = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0 && hasOwner != 0;
}

int32_t LogindIdleSleepAssertion::create(std::string_view name, uint32_t& identifier) {
    int status = 0;
    Bus bus = openSystemBus(status);
    // The result is a negative errno; -EIO covers a null bus with a status that is not negative.
    if (!bus) return status < 0 ? status : -EIO;
    // A string_view need not end in a NUL, so the reason is copied before it goes to the C call.
    const std::string why(name);
    sd_bus_error error{}; // the same as SD_BUS_ERROR_NULL, without a compound literal
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kService, kPath, kManager, "Inhibit", &error, &reply, "ssss", "idle",
                               "Kestrovel", why.c_str(), "block");
    int fd = -1;
    if (r >= 0) {
        int borrowed = -1;
        r = sd_bus_message_read(reply, "h", &borrowed);
        // The message owns its descriptor; keep our own copy past it.
        if (r >= 0) fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
        // A failed copy turns errno into the negative status.
        if (r >= 0 && fd < 0) r = -errno;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // On failure nothing is stored and the negative status goes back to the caller.
    if (r < 0) return r;
    std::lock_guard lock(m_mutex);
    identifier = m_nextIdentifier++;
    // Identifiers start at 1 and skip 0 when the counter wraps: after 0xFFFFFFFF is handed out,
    // the counter wraps to 0 and is set back to 1.
    if (m_nextIdentifier == 0) m_nextIdentifier = 1;
    m_descriptors[identifier] = fd;
    return 0;
}

// An unknown or already released identifier is ignored. The descriptor is closed after the mutex
// is released.
void LogindIdleSleepAssertion::release(uint32_t identifier) {
    int fd = -1;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_descriptors.find(identifier);
        if (it == m_descriptors.end()) return;
        fd = it->second;
        m_descriptors.erase(it);
    }
    ::close(fd);
}

std::shared_ptr<IdleSleepAssertion> IdleSleepAssertion::system() {
    if (LogindIdleSleepAssertion::isAvailable()) return std::make_shared<LogindIdleSleepAssertion>();
    return std::make_shared<NullIdleSleepAssertion>();
}

} // namespace kestrovel::platform

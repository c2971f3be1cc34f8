#include "platform/SystemLog.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

namespace kestrovel::platform {

namespace {
// Without a log socket every syslog() call tries to connect again, which
// costs the caller more than the whole rest of a log call. Look for the
// socket at most once a few seconds instead.
bool logSocketPresent() {
    static std::atomic<long long> nextCheck{0};
    static std::atomic<bool> present{false};
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now >= nextCheck.load(std::memory_order_relaxed)) {
        struct stat st {};
        present.store(::stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode), std::memory_order_relaxed);
        nextCheck.store(now + 5000, std::memory_order_relaxed);
    }
    return present.load(std::memory_order_relaxed);
}
} // namespace

void SystemLog::write(Type type, std::string_view message) {
    if (!logSocketPresent()) return;
    static std::once_flag opened;
    // The ident must outlive every syslog call: a static literal.
    std::call_once(opened, [] { ::openlog("app.kestrovel.mac.heartbeat", LOG_PID | LOG_NDELAY, LOG_USER); });
    const int priority = type == Type::info ? LOG_INFO : LOG_ERR;
    // "%s" and an explicit length: the message is data, never a format.
    ::syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
}

} // namespace kestrovel::platform

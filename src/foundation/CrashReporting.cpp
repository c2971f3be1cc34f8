/*
 * Keeps one process-wide crash-reporting client behind a mutex. start and stop swap it, and each
 * forwarding call copies the pointer under the lock, then calls the client after the lock is
 * released.
 */
#include "foundation/CrashReporting.h"

#include <mutex>

namespace kestrovel {

namespace {
std::mutex g_mutex;
std::shared_ptr<CrashReportingClient> g_client;

// The returned shared_ptr copy keeps the client alive for the whole call even if stop runs
// meanwhile.
std::shared_ptr<CrashReportingClient> current() {
    std::lock_guard lock(g_mutex);
    return g_client;
}
} // namespace

bool CrashReporting::isEnabled() {
    return current() != nullptr;
}

void CrashReporting::captureMessage(const std::string& message) {
    // Called outside the lock: a client may log while it sends.
    if (auto client = current()) client->captureMessage(message);
}

void CrashReporting::setUser(const std::optional<std::string>& userId) {
    if (auto client = current()) client->setUser(userId);
}

void CrashReporting::start(std::shared_ptr<CrashReportingClient> client) {
    std::lock_guard lock(g_mutex);
    g_client = std::move(client);
}

void CrashReporting::stop() {
    std::lock_guard lock(g_mutex);
    g_client.reset();
}

} // namespace kestrovel

#include "foundation/Log.h"

#include <mutex>

namespace kestrovel {

namespace {
std::mutex g_observerMutex;
Log::Observer g_observer;

void emit(LogLevel level, std::string_view message) {
    const std::string r = Log::redact(message);
    Log::Observer obs;
    {
        std::lock_guard lock(g_observerMutex);
        obs = g_observer;
    }
    if (obs) obs(level, r);
}
} // namespace

void Log::debug(std::string_view) {}
void Log::info(std::string_view m) { emit(LogLevel::info, m); }
void Log::warning(std::string_view m) { emit(LogLevel::warning, m); }
void Log::error(std::string_view m) { emit(LogLevel::error, m); }

std::string Log::redact(std::string_view message) { return std::string(message); }

void Log::setObserver(Observer observer) {
    std::lock_guard lock(g_observerMutex);
    g_observer = std::move(observer);
}

} // namespace kestrovel

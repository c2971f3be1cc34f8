#pragma once

// The only logging entry point. Every message is redacted, written to the
// system log and queued to the process's daily log file without waiting.

#include <functional>
#include <string>
#include <string_view>

namespace kestrovel {

enum class LogLevel { info, warning, error };

class Log {
public:
    static void debug(std::string_view message);
    static void info(std::string_view message);
    static void warning(std::string_view message);
    static void error(std::string_view message);

    // The redaction applied to every line; also used by telemetry and the
    // crash-report scrubber.
    static std::string redact(std::string_view message);

    // Test seam: receives every line after redaction, on the caller's thread.
    using Observer = std::function<void(LogLevel, const std::string&)>;
    static void setObserver(Observer observer);

    Log() = delete;
};

} // namespace kestrovel

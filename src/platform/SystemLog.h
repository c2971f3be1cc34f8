#pragma once

// The system log (syslog standing in for the unified log). Lines are written
// as given: callers redact first.

#include <string_view>

namespace kestrovel::platform {

class SystemLog {
public:
    enum class Type { info, error };
    // Identifies lines as "app.kestrovel.mac[.<category>]"; opened once.
    static void write(Type type, std::string_view message);
    SystemLog() = delete;
};

} // namespace kestrovel::platform

#pragma once

// A signal's name as log lines write it ("SIGTERM").

#include <string.h>

#include <string>

namespace kestrovel::platform {

inline std::string signalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

} // namespace kestrovel::platform

#pragma once

// What the machine calls itself, for device labels and registration.

#include <optional>
#include <string>

namespace kestrovel::platform {

// The name the user gave the machine (PRETTY_HOSTNAME of /etc/machine-info),
// when there is one.
std::optional<std::string> localizedHostName();
// The network host name; empty when the system gives none.
std::string hostName();
// The operating system and its version, such as "Debian GNU/Linux 12
// (bookworm) (Linux 6.1.0-18-amd64)".
std::string operatingSystemVersionString();

} // namespace kestrovel::platform

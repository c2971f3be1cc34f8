/*
 * Reads the machine's names and operating system description from gethostname, uname and the
 * shell-style files /etc/machine-info and /etc/os-release.
 */
#include "platform/HostInfo.h"

#include <fstream>
#include <limits.h>
#include <string_view>
#include <sys/utsname.h>
#include <unistd.h>

namespace kestrovel::platform {

namespace {

// The value of KEY=VALUE in a small shell-style file; quotes removed.
std::optional<std::string> shellVariable(const char* file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The key must be followed directly by '=', so "NAME" does not match "NAME_X=…"; the first
        // matching line decides.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
        std::string value = line.substr(key.size() + 1);
        // Only a matching pair of outer quotes is removed; a value like 'x" keeps both.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // An empty value, quoted or not, counts as absent.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> localizedHostName() {
    return shellVariable("/etc/machine-info", "PRETTY_HOSTNAME");
}

std::string hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer keeps a final NUL even when the name is
    // truncated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return buffer;
}

std::string operatingSystemVersionString() {
    std::string kernel;
    struct utsname u {};
    if (::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
    const auto pretty = shellVariable("/etc/os-release", "PRETTY_NAME");
    if (!pretty) return kernel;
    // Without os-release the kernel string alone is returned; without uname only the pretty name.
    return kernel.empty() ? *pretty : *pretty + " (" + kernel + ")";
}

} // namespace kestrovel::platform

#pragma once

// The update feed (an RSS appcast) as this application reads it: it only
// learns which newer version exists and where to read about or fetch it. It
// never downloads or installs anything.

#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

struct AppcastItem {
    std::string version;        // compared with the running build number
    std::string displayVersion; // shown to the user; the version when absent
    std::string link;           // http(s) page for the user to open
};

class Appcast {
public:
    // Nothing when the bytes are not an appcast (not XML, no channel).
    static std::optional<std::vector<AppcastItem>> parse(const std::string& xml);
    // The newest eligible item when it is newer than `hostVersion`.
    static std::optional<AppcastItem> newerThan(const std::vector<AppcastItem>& items, const std::string& hostVersion);

    Appcast() = delete;
};

} // namespace kestrovel

#pragma once

// How the application's views name channels: the catalogue's display names
// (any channel) and the short names of the channels read on this machine.
// Views take this as an input so that they never reach for a global table.

#include <functional>
#include <string>
#include <vector>

namespace kestrovel {

struct ChannelNaming {
    struct LocalChannel {
        std::string id;
        std::string shortName;
    };
    // The display name of a catalogue row by id; an unknown id comes back unchanged.
    std::function<std::string(const std::string& id)> displayName;
    // The local channels in catalogue order.
    std::vector<LocalChannel> localChannels;

    std::string nameOf(const std::string& id) const { return displayName ? displayName(id) : id; }

    // The channel catalogue's names: every row by its display name, the local
    // rows by their short names.
    static ChannelNaming catalogue();
};

} // namespace kestrovel

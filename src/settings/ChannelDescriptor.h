#pragma once

// The built-in catalogue of every channel the product knows by name: the four
// sources read on this machine, then the hosted services it only names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

enum class ChannelTier { local, hosted };

struct ChannelDescriptor {
    std::string id;
    std::string displayName;
    std::string shortName;
    ChannelTier tier = ChannelTier::local;
    std::optional<std::string> icon;
    std::string detailDescription;

    bool operator==(const ChannelDescriptor&) const = default;

    // Built once; safe when several threads ask first.
    static const std::vector<ChannelDescriptor>& allChannels();
    // The local rows of the catalogue, in catalogue order; a new list each call.
    static std::vector<ChannelDescriptor> freeChannels();
};

// The display name of the first catalogue row with this id; the id itself
// when no row carries it.
std::string channelDisplayName(std::string_view id);

} // namespace kestrovel

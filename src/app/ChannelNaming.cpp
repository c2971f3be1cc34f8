/*
 * Builds the channel naming from the catalogue: each free channel's id and short name, plus the
 * catalogue's display-name lookup.
 */
#include "app/ChannelNaming.h"

#include "settings/ChannelDescriptor.h"

namespace kestrovel {

ChannelNaming ChannelNaming::catalogue() {
    ChannelNaming naming;
    for (const auto& channel : ChannelDescriptor::freeChannels())
        naming.localChannels.push_back({channel.id, channel.shortName});
    naming.displayName = [](const std::string& id) { return channelDisplayName(id); };
    return naming;
}

} // namespace kestrovel

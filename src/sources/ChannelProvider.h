#pragma once

// The capability protocols through which the run, the scan wiring and the
// settings window talk to the channel readers. A provider derives from the
// ones it offers; callers test for a capability with dynamic_cast. Every call
// blocks and may run on any thread; providers keep no mutable state between
// calls, so concurrent calls are safe.

#include "sources/ChannelMetadataItem.h"
#include "sources/HeartbeatThreadContextPeer.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrovel {

class ChannelProvider {
public:
    virtual ~ChannelProvider() = default;
    virtual std::string channelId() const = 0;
    virtual std::string displayName() const = 0;
    // The channel's items from the watermark `since` (seconds since 1970) on;
    // boundary, order and cap are each reader's own.
    virtual std::vector<ChannelMetadataItem> listSince(double since) = 0;
};

class ChannelLatestItemDateProviding : public virtual ChannelProvider {
public:
    // The date of the newest item in the source, nothing when it holds none.
    virtual std::optional<double> latestItemDate() = 0;
};

class ChannelBodyProviding : public virtual ChannelProvider {
public:
    virtual std::optional<std::string> fetchBody(const std::string& itemId) = 0;
};

class ChannelBodyDetailsProviding : public virtual ChannelBodyProviding {
public:
    // `userIdentifiers`: the user's own addresses and handles, used only for
    // the recipient role.
    virtual ChannelBodyDetails fetchBodyDetails(const std::string& itemId,
                                                const std::set<std::string>& userIdentifiers) = 0;
};

class ChannelThreadContextProviding : public virtual ChannelProvider {
public:
    // Earlier messages of one conversation dated in [from, to), without the
    // item itself, at most `limit`.
    virtual std::vector<HeartbeatThreadContextPeer> fetchThreadContext(const std::string& threadId,
                                                                       const std::string& excludingItemID, double from,
                                                                       double to, int limit) = 0;
};

} // namespace kestrovel

#pragma once

// One earlier message of a conversation, sent to the heartbeat service as
// context for an item.

#include "foundation/JSONCoders.h"

#include <optional>
#include <string>

namespace kestrovel {

struct HeartbeatThreadContextPeer {
    std::string id;
    std::string threadId;
    double ts = 0;
    std::string body;
    bool isFromMe = false;
    std::optional<std::string> sender;
    bool bodyTruncated = false;

    bool operator==(const HeartbeatThreadContextPeer&) const = default;
};

// Keys equal the field names; an absent sender is written as null.
void to_json(Json& j, const HeartbeatThreadContextPeer& peer);
void from_json(const Json& j, HeartbeatThreadContextPeer& peer);

} // namespace kestrovel

/*
 * Converts a HeartbeatThreadContextPeer to and from JSON under keys named like its fields. The
 * date passes through JSONCoders, and every key except sender is read as required.
 */
#include "sources/HeartbeatThreadContextPeer.h"

#include "foundation/JsonFields.h"

namespace kestrovel {

void to_json(Json& j, const HeartbeatThreadContextPeer& peer) {
    j = Json::object();
    j["id"] = peer.id;
    j["threadId"] = peer.threadId;
    j["ts"] = JSONCoders::encodeDate(peer.ts);
    j["body"] = peer.body;
    j["isFromMe"] = peer.isFromMe;
    // The wire form always carries the key: an absent sender goes out as null.
    j["sender"] = peer.sender ? Json(*peer.sender) : Json(nullptr);
    j["bodyTruncated"] = peer.bodyTruncated;
}

void from_json(const Json& j, HeartbeatThreadContextPeer& peer) {
    namespace jf = jsonfields;
    jf::object(j);
    // Fields are collected in a fresh value, and peer is assigned only after every field has been
    // read.
    HeartbeatThreadContextPeer out;
    out.id = jf::requiredString(j, "id");
    out.threadId = jf::requiredString(j, "threadId");
    out.ts = jf::requiredDate(j, "ts");
    out.body = jf::requiredString(j, "body");
    out.isFromMe = jf::requiredBool(j, "isFromMe");
    out.sender = jf::optionalString(j, "sender");
    out.bodyTruncated = jf::requiredBool(j, "bodyTruncated");
    peer = std::move(out);
}

} // namespace kestrovel

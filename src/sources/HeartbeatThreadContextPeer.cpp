#include "sources/HeartbeatThreadContextPeer.h"

namespace kestrovel {

namespace {

const Json& peerKey(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end())
        throw JSONDecodingError("keyNotFound", std::string("No value associated with key \"") + key + "\".");
    if (it->is_null())
        throw JSONDecodingError("valueNotFound",
                                std::string("Expected a value for key \"") + key + "\" but found null.");
    return *it;
}

std::string peerString(const Json& j, const char* key) {
    const Json& v = peerKey(j, key);
    if (!v.is_string())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode String for key \"") + key + "\".");
    return v.get<std::string>();
}

bool peerBool(const Json& j, const char* key) {
    const Json& v = peerKey(j, key);
    if (!v.is_boolean())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode Bool for key \"") + key + "\".");
    return v.get<bool>();
}

} // namespace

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
    if (!j.is_object())
        throw JSONDecodingError("typeMismatch", "Expected to decode Dictionary but found another value.");
    HeartbeatThreadContextPeer out;
    out.id = peerString(j, "id");
    out.threadId = peerString(j, "threadId");
    out.ts = JSONCoders::decodeDate(peerKey(j, "ts"));
    out.body = peerString(j, "body");
    out.isFromMe = peerBool(j, "isFromMe");
    auto s = j.find("sender");
    if (s != j.end() && !s->is_null()) {
        if (!s->is_string()) throw JSONDecodingError("typeMismatch", "Expected to decode String for key \"sender\".");
        out.sender = s->get<std::string>();
    }
    out.bodyTruncated = peerBool(j, "bodyTruncated");
    peer = std::move(out);
}

} // namespace kestrovel

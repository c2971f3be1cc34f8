#include "sources/ChannelMetadataItem.h"

#include <functional>

namespace kestrovel {

namespace {

template <typename T> void putOptional(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

const Json& requiredKey(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end())
        throw JSONDecodingError("keyNotFound", std::string("No value associated with key \"") + key + "\".");
    if (it->is_null())
        throw JSONDecodingError("valueNotFound",
                                std::string("Expected a value for key \"") + key + "\" but found null.");
    return *it;
}

std::string requiredString(const Json& j, const char* key) {
    const Json& v = requiredKey(j, key);
    if (!v.is_string())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode String for key \"") + key + "\".");
    return v.get<std::string>();
}

std::optional<std::string> optionalString(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode String for key \"") + key + "\".");
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> optionalStrings(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_array())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode Array for key \"") + key + "\".");
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& e : *it) {
        if (!e.is_string())
            throw JSONDecodingError("typeMismatch", std::string("Expected to decode String in \"") + key + "\".");
        out.push_back(e.get<std::string>());
    }
    return out;
}

void combine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T> void combineOptional(std::size_t& seed, const std::optional<T>& v) {
    combine(seed, v.has_value() ? 1 : 0);
    if (v) combine(seed, std::hash<T>{}(*v));
}

void combineOptionalList(std::size_t& seed, const std::optional<std::vector<std::string>>& v) {
    combine(seed, v.has_value() ? 1 : 0);
    if (!v) return;
    combine(seed, v->size());
    for (const auto& s : *v)
        combine(seed, std::hash<std::string>{}(s));
}

} // namespace

void to_json(Json& j, const ChannelMetadataItem& item) {
    j = Json::object();
    j["id"] = item.id;
    j["channel"] = item.channel;
    putOptional(j, "sender", item.sender);
    j["subjectOrFirstLine"] = item.subjectOrFirstLine;
    putOptional(j, "snippet", item.snippet);
    j["ts"] = JSONCoders::encodeDate(item.ts);
    putOptional(j, "threadId", item.threadId);
    putOptional(j, "mailFrom", item.mailFrom);
    putOptional(j, "mailTo", item.mailTo);
    putOptional(j, "mailCc", item.mailCc);
    putOptional(j, "recipientRole", item.recipientRole);
}

void from_json(const Json& j, ChannelMetadataItem& item) {
    if (!j.is_object())
        throw JSONDecodingError("typeMismatch", "Expected to decode Dictionary but found another value.");
    ChannelMetadataItem out;
    out.id = requiredString(j, "id");
    out.channel = requiredString(j, "channel");
    out.sender = optionalString(j, "sender");
    out.subjectOrFirstLine = requiredString(j, "subjectOrFirstLine");
    out.snippet = optionalString(j, "snippet");
    out.ts = JSONCoders::decodeDate(requiredKey(j, "ts"));
    out.threadId = optionalString(j, "threadId");
    out.mailFrom = optionalString(j, "mailFrom");
    out.mailTo = optionalStrings(j, "mailTo");
    out.mailCc = optionalStrings(j, "mailCc");
    out.recipientRole = optionalString(j, "recipientRole");
    item = std::move(out);
}

} // namespace kestrovel

std::size_t
std::hash<kestrovel::ChannelMetadataItem>::operator()(const kestrovel::ChannelMetadataItem& item) const noexcept {
    // All eleven fields in declaration order, matching equality.
    using namespace kestrovel;
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>{}(item.id));
    combine(seed, std::hash<std::string>{}(item.channel));
    combineOptional(seed, item.sender);
    combine(seed, std::hash<std::string>{}(item.subjectOrFirstLine));
    combineOptional(seed, item.snippet);
    combine(seed, std::hash<double>{}(item.ts));
    combineOptional(seed, item.threadId);
    combineOptional(seed, item.mailFrom);
    combineOptionalList(seed, item.mailTo);
    combineOptionalList(seed, item.mailCc);
    combineOptional(seed, item.recipientRole);
    return seed;
}

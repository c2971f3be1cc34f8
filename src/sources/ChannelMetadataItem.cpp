/*
 * Encodes and decodes ChannelMetadataItem to and from JSON, and hashes it consistently with its
 * defaulted equality. Encoding always writes the required keys and writes optional ones only when
 * present. The hash mixes every field, in order, through one combine step, with helpers for
 * optionals and optional lists.
 */
#include "sources/ChannelMetadataItem.h"

#include "foundation/JsonFields.h"

#include <functional>

namespace kestrovel {

namespace {

template <typename T> void putOptional(Json& j, const char* key, const std::optional<T>& value) {
    // An absent value leaves the key out rather than writing null.
    if (value) j[key] = *value;
}

void combine(std::size_t& seed, std::size_t h) {
    // The mix is order-sensitive: each step combines the new hash with shifted copies of the
    // running seed, so the same values in another order give another result.
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T> void combineOptional(std::size_t& seed, const std::optional<T>& v) {
    // The presence flag is mixed first, so an absent value and a present empty string hash
    // differently, just as they compare unequal.
    combine(seed, v.has_value() ? 1 : 0);
    if (v) combine(seed, std::hash<T>{}(*v));
}

void combineOptionalList(std::size_t& seed, const std::optional<std::vector<std::string>>& v) {
    combine(seed, v.has_value() ? 1 : 0);
    if (!v) return;
    // Mixing the size keeps lists of different lengths apart before their elements are mixed.
    combine(seed, v->size());
    for (const auto& s : *v)
        combine(seed, std::hash<std::string>{}(s));
}

} // namespace

void to_json(Json& j, const ChannelMetadataItem& item) {
    // Resetting to an empty object drops anything j held before.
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
    namespace jf = jsonfields;
    jf::object(j);
    // Fields are decoded into a local and moved in at the end, so a throw on a required key leaves
    // item unchanged.
    ChannelMetadataItem out;
    out.id = jf::requiredString(j, "id");
    out.channel = jf::requiredString(j, "channel");
    out.sender = jf::optionalString(j, "sender");
    out.subjectOrFirstLine = jf::requiredString(j, "subjectOrFirstLine");
    out.snippet = jf::optionalString(j, "snippet");
    out.ts = jf::requiredDate(j, "ts");
    out.threadId = jf::optionalString(j, "threadId");
    out.mailFrom = jf::optionalString(j, "mailFrom");
    out.mailTo = jf::optionalStringArray(j, "mailTo");
    out.mailCc = jf::optionalStringArray(j, "mailCc");
    out.recipientRole = jf::optionalString(j, "recipientRole");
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

/*
 * Converts between property-list bytes and PlistValue through a short-lived PlistNode: parse and
 * readFile go from bytes to value, and serializeBinary goes from value to bytes.
 */
#include "platform/PropertyList.h"

#include "platform/PlistNode.h"

#include <fstream>
#include <iterator>

namespace kestrovel {

// Scans the entries in file order, so when a key appears twice the first match wins.
const PlistValue* PlistValue::find(std::string_view key) const {
    const auto* dict = asDictionary();
    if (!dict) return nullptr;
    for (const auto& [k, v] : *dict)
        if (k == key) return &v;
    return nullptr;
}

namespace PropertyList {

std::optional<PlistValue> parse(std::string_view bytes) {
    PlistNode node = PlistNode::parse(bytes);
    // An empty handle means the bytes were not a property list, so no conversion is tried.
    if (!node) return std::nullopt;
    return node.toValue();
}

std::optional<PlistValue> readFile(const std::filesystem::path& path) {
    auto bytes = PlistNode::readFileBytes(path);
    // Missing, unreadable or oversized files return nothing before any parsing.
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::string serializeBinary(const PlistValue& value) {
    return PlistNode::fromValue(value).toBinary();
}

} // namespace PropertyList

} // namespace kestrovel

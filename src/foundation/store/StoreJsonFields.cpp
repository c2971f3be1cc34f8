/*
 * Implements the store's own field readers on top of the shared jsonfields helpers, turning an
 * unusable value into a JSONDecodingError of kind typeMismatch or dataCorrupted.
 */
#include "foundation/store/StoreJsonFields.h"

#include "foundation/store/HeartbeatRun.h"

namespace kestrovel::storejson {

std::int64_t requiredInteger(const Json& j, const char* key) {
    if (auto n = jsonfields::wholeInt64(jsonfields::required(j, key))) return *n;
    jsonfields::typeMismatch("Int64", key);
}

std::string requiredUUID(const Json& j, const char* key) {
    auto id = canonicalUUIDString(jsonfields::requiredString(j, key));
    // A string that canonicalUUIDString rejects has the right JSON type, so it is reported as
    // corrupted data, not as a type mismatch.
    if (!id) throw JSONDecodingError("dataCorrupted", "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

// The message carries both the key and the raw text, so the bad stored value shows in the error.
[[noreturn]] void badEnum(const char* key, const std::string& text) {
    throw JSONDecodingError("dataCorrupted", std::string("Cannot initialize value for key \"") + key +
                                                 "\" from invalid String value " + text);
}

} // namespace kestrovel::storejson

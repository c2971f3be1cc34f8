#include "foundation/store/StoreJsonFields.h"

#include "foundation/store/HeartbeatRun.h"

#include <cmath>

namespace kestrovel::storejson {

const Json& requiredKey(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end())
        throw JSONDecodingError("keyNotFound", std::string("No value associated with key \"") + key + "\".");
    if (it->is_null())
        throw JSONDecodingError("valueNotFound",
                                std::string("Expected a value for key \"") + key + "\" but found null instead.");
    return *it;
}

const Json* optionalKey(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string stringValue(const Json& v, const char* key) {
    if (!v.is_string())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode String for key \"") + key +
                                                    "\" but found another type.");
    return v.get<std::string>();
}

double numberValue(const Json& v, const char* key) {
    if (!v.is_number())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode Double for key \"") + key +
                                                    "\" but found another type.");
    return v.get<double>();
}

int64_t integerValue(const Json& v, const char* key) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        // A whole number written as a float still reads, as a JSON decoder would.
        // Range first: converting a double outside int64 is undefined behaviour.
        double d = v.get<double>();
        if (d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) return static_cast<int64_t>(d);
    }
    throw JSONDecodingError("typeMismatch",
                            std::string("Expected to decode Int64 for key \"") + key + "\" but found another type.");
}

std::optional<std::string> optionalString(const Json& j, const char* key) {
    if (const Json* v = optionalKey(j, key)) return stringValue(*v, key);
    return std::nullopt;
}

std::optional<double> optionalDate(const Json& j, const char* key) {
    if (const Json* v = optionalKey(j, key)) return JSONCoders::decodeDate(*v);
    return std::nullopt;
}

std::optional<std::vector<std::string>> optionalStringList(const Json& j, const char* key) {
    const Json* v = optionalKey(j, key);
    if (!v) return std::nullopt;
    if (!v->is_array())
        throw JSONDecodingError("typeMismatch", std::string("Expected to decode Array for key \"") + key +
                                                    "\" but found another type.");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v)
        out.push_back(stringValue(e, key));
    return out;
}

[[noreturn]] void badEnum(const char* key, const std::string& text) {
    throw JSONDecodingError("dataCorrupted", std::string("Cannot initialize value for key \"") + key +
                                                 "\" from invalid String value " + text);
}

bool boolValue(const Json& v, const char* key) {
    if (!v.is_boolean())
        throw JSONDecodingError("typeMismatch",
                                std::string("Expected to decode Bool for key \"") + key + "\" but found another type.");
    return v.get<bool>();
}

std::string requiredUUID(const Json& j, const char* key) {
    auto id = canonicalUUIDString(stringValue(requiredKey(j, key), key));
    if (!id) throw JSONDecodingError("dataCorrupted", "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

void requireObject(const Json& j) {
    if (!j.is_object())
        throw JSONDecodingError("typeMismatch", "Expected to decode Dictionary<String, Any> but found another type.");
}

} // namespace kestrovel::storejson

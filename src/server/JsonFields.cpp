/*
 * Checked readers for JSON members, built in two steps: a lookup step (required, optional) finds a
 * member by key, and a type step (string, boolean, int64, number, array) checks its kind. Each
 * failure throws JSONDecodingError with a category and a message naming the key. The required and
 * optional helpers chain the two steps, and callers pass the record through object() before
 * reading its fields. Optional reads treat an absent member and a null one the same way, while
 * required reads reject both, each with its own category.
 */
#include "server/JsonFields.h"

#include <cmath>

namespace kestrovel::jsonfields {

namespace {

// Builds the "typeMismatch" text from the expected type label and the key; since it never returns,
// int64 can end with a call to it.
[[noreturn]] void mismatch(const char* type, const char* key) {
    throw JSONDecodingError("typeMismatch", std::string("Expected to decode ") + type + " for key \"" + key +
                                                "\" but found another type.");
}

} // namespace

const Json& object(const Json& j) {
    if (!j.is_object())
        throw JSONDecodingError("typeMismatch", "Expected to decode Dictionary<String, Any> but found another type.");
    return j;
}

// A missing key gives keyNotFound and a present null gives valueNotFound; the returned reference
// points into j, so j must outlive it.
const Json& required(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end())
        throw JSONDecodingError("keyNotFound", std::string("No value associated with key \"") + key + "\".");
    if (it->is_null())
        throw JSONDecodingError("valueNotFound",
                                std::string("Expected a value for key \"") + key + "\" but found null.");
    return *it;
}

// Gives a null pointer for an absent or null member, otherwise a pointer into j.
const Json* optional(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string string(const Json& v, const char* key) {
    if (!v.is_string()) mismatch("String", key);
    return v.get<std::string>();
}

bool boolean(const Json& v, const char* key) {
    if (!v.is_boolean()) mismatch("Bool", key);
    return v.get<bool>();
}

// Signed integers pass as they are, unsigned ones up to INT64_MAX, and floats only if whole and in
// range: 3.0 gives 3, while 3.5 or 1e19 throw dataCorrupted; strings, bools and other kinds give
// typeMismatch.
std::int64_t int64(const Json& v, const char* key) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        throw JSONDecodingError("dataCorrupted", std::string("Number for key \"") + key + "\" does not fit in Int64.");
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 itself is out of range; anything below it converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        throw JSONDecodingError("dataCorrupted", std::string("Number for key \"") + key + "\" is not a whole Int64.");
    }
    mismatch("Int64", key);
}

// Any JSON number, integer or float, is read as a double, so integers beyond 2^53 may lose
// precision.
double number(const Json& v, const char* key) {
    if (!v.is_number()) mismatch("Double", key);
    return v.get<double>();
}

const Json& array(const Json& v, const char* key) {
    if (!v.is_array()) mismatch("Array<Any>", key);
    return v;
}

std::string requiredString(const Json& j, const char* key) {
    return string(required(j, key), key);
}
bool requiredBool(const Json& j, const char* key) {
    return boolean(required(j, key), key);
}
// Presence and non-null are checked here; the date format itself is left to
// JSONCoders::decodeDate.
double requiredDate(const Json& j, const char* key) {
    return JSONCoders::decodeDate(required(j, key));
}

std::optional<std::string> optionalString(const Json& j, const char* key) {
    const Json* v = optional(j, key);
    if (!v) return std::nullopt;
    return string(*v, key);
}

std::optional<bool> optionalBool(const Json& j, const char* key) {
    const Json* v = optional(j, key);
    if (!v) return std::nullopt;
    return boolean(*v, key);
}

std::optional<std::int64_t> optionalInt64(const Json& j, const char* key) {
    const Json* v = optional(j, key);
    if (!v) return std::nullopt;
    return int64(*v, key);
}

std::optional<double> optionalNumber(const Json& j, const char* key) {
    const Json* v = optional(j, key);
    if (!v) return std::nullopt;
    return number(*v, key);
}

// Every element must be a string, and a failure names the array's key rather than an index; an
// empty array gives an empty vector.
std::vector<std::string> stringArray(const Json& v, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : array(v, key))
        out.push_back(string(e, key));
    return out;
}

} // namespace kestrovel::jsonfields

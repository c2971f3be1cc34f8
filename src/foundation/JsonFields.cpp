/*
 * Builds strict record readers in layers. object, required and optional locate values. string,
 * boolean, int64, number and array check the JSON type and throw JSONDecodingError. The required*
 * readers combine required with a typed reader. The optional* readers go through ifPresent, so an
 * absent or null key gives nothing, but a present value of the wrong type still throws.
 */
#include "foundation/JsonFields.h"

#include <cmath>

namespace kestrovel::jsonfields {

namespace {

// Adapts decodeDate to the reader signature that ifPresent takes. The key is dropped, so date
// errors do not name it.
double date(const Json& v, const char*) {
    return JSONCoders::decodeDate(v);
}

// Absent or null gives nothing; any other value must read as `read` expects.
template <class T> std::optional<T> ifPresent(const Json& j, const char* key, T (*read)(const Json&, const char*)) {
    const Json* v = optional(j, key);
    if (!v) return std::nullopt;
    return read(*v, key);
}

} // namespace

void typeMismatch(const char* type, const char* key) {
    throw JSONDecodingError("typeMismatch", std::string("Expected to decode ") + type + " for key \"" + key +
                                                "\" but found another type.");
}

const Json& object(const Json& j) {
    if (!j.is_object())
        throw JSONDecodingError("typeMismatch", "Expected to decode Dictionary<String, Any> but found another type.");
    return j;
}

// {} fails with keyNotFound, while {"k":null} fails with valueNotFound.
const Json& required(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end())
        throw JSONDecodingError("keyNotFound", std::string("No value associated with key \"") + key + "\".");
    if (it->is_null())
        throw JSONDecodingError("valueNotFound",
                                std::string("Expected a value for key \"") + key + "\" but found null.");
    return *it;
}

const Json* optional(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string string(const Json& v, const char* key) {
    if (!v.is_string()) typeMismatch("String", key);
    return v.get<std::string>();
}

bool boolean(const Json& v, const char* key) {
    if (!v.is_boolean()) typeMismatch("Bool", key);
    return v.get<bool>();
}

// 3 and 3.0 give 3. 3.5, NaN, 1e19, and the unsigned value 9223372036854775808 give nothing.
std::optional<std::int64_t> wholeInt64(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // Range first: converting a double outside Int64 is undefined behaviour.
        // 2^63 itself is out of range; anything below it converts exactly.
        double d = v.get<double>();
        // -2^63 is exactly representable and is the smallest Int64, hence >=. The upper bound is
        // strict because 2^63 does not fit.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::int64_t int64(const Json& v, const char* key) {
    if (!v.is_number()) typeMismatch("Int64", key);
    if (auto n = wholeInt64(v)) return *n;
    // The message depends on the cause: an unsigned number too large for Int64, or a fraction or
    // out-of-range float.
    throw JSONDecodingError("dataCorrupted",
                            std::string("Number for key \"") + key +
                                (v.is_number_unsigned() ? "\" does not fit in Int64." : "\" is not a whole Int64."));
}

double number(const Json& v, const char* key) {
    if (!v.is_number()) typeMismatch("Double", key);
    // Integers are converted to double, so values above 2^53 may lose precision.
    return v.get<double>();
}

const Json& array(const Json& v, const char* key) {
    if (!v.is_array()) typeMismatch("Array<Any>", key);
    return v;
}

std::string requiredString(const Json& j, const char* key) {
    return string(required(j, key), key);
}
bool requiredBool(const Json& j, const char* key) {
    return boolean(required(j, key), key);
}
double requiredDate(const Json& j, const char* key) {
    return JSONCoders::decodeDate(required(j, key));
}

std::optional<std::string> optionalString(const Json& j, const char* key) {
    return ifPresent(j, key, string);
}
std::optional<bool> optionalBool(const Json& j, const char* key) {
    return ifPresent(j, key, boolean);
}
std::optional<std::int64_t> optionalInt64(const Json& j, const char* key) {
    return ifPresent(j, key, int64);
}
std::optional<double> optionalNumber(const Json& j, const char* key) {
    return ifPresent(j, key, number);
}
// A present value that is not a string throws typeMismatch without naming the key.
std::optional<double> optionalDate(const Json& j, const char* key) {
    return ifPresent(j, key, date);
}

// Every element must be a string. The first one that is not throws typeMismatch naming the array's
// key, not the element's index.
std::vector<std::string> stringArray(const Json& v, const char* key) {
    std::vector<std::string> out;
    // array() checks the type before size() is read for the reservation.
    out.reserve(array(v, key).size());
    for (const auto& e : v)
        out.push_back(string(e, key));
    return out;
}

std::vector<std::string> requiredStringArray(const Json& j, const char* key) {
    return stringArray(required(j, key), key);
}

std::optional<std::vector<std::string>> optionalStringArray(const Json& j, const char* key) {
    return ifPresent(j, key, stringArray);
}

} // namespace kestrovel::jsonfields

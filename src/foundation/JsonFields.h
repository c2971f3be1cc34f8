#pragma once

// Strict readers for JSON records, whether they come from the service, from
// disk or from another process: a required key must be present, non-null and
// of its JSON type; an optional key may be absent or null; anything else fails
// the whole record with a JSONDecodingError.

#include "foundation/JSONCoders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::jsonfields {

// JSONDecodingError("typeMismatch") naming the expected type and the key.
[[noreturn]] void typeMismatch(const char* type, const char* key);

const Json& object(const Json& j);
const Json& required(const Json& j, const char* key);
// nullptr for an absent key or null.
const Json* optional(const Json& j, const char* key);

std::string string(const Json& v, const char* key);
bool boolean(const Json& v, const char* key);
// The value as a signed 64-bit integer when it is a whole number that fits
// (3 and 3.0 alike); nothing for any other value.
std::optional<std::int64_t> wholeInt64(const Json& v);
// wholeInt64 or JSONDecodingError: "typeMismatch" for a value that is not a
// number, "dataCorrupted" for a number that is not a whole Int64.
std::int64_t int64(const Json& v, const char* key);
double number(const Json& v, const char* key);
const Json& array(const Json& v, const char* key);

std::string requiredString(const Json& j, const char* key);
bool requiredBool(const Json& j, const char* key);
double requiredDate(const Json& j, const char* key);
std::optional<std::string> optionalString(const Json& j, const char* key);
std::optional<bool> optionalBool(const Json& j, const char* key);
std::optional<std::int64_t> optionalInt64(const Json& j, const char* key);
std::optional<double> optionalNumber(const Json& j, const char* key);
std::optional<double> optionalDate(const Json& j, const char* key);
std::vector<std::string> stringArray(const Json& v, const char* key);
std::vector<std::string> requiredStringArray(const Json& j, const char* key);
std::optional<std::vector<std::string>> optionalStringArray(const Json& j, const char* key);

template <class T> std::vector<T> requiredArrayOf(const Json& j, const char* key) {
    std::vector<T> out;
    for (const auto& e : array(required(j, key), key))
        out.push_back(e.template get<T>());
    return out;
}

template <class T> std::optional<std::vector<T>> optionalArrayOf(const Json& j, const char* key) {
    const Json* v = optional(j, key);
    if (!v) return std::nullopt;
    std::vector<T> out;
    for (const auto& e : array(*v, key))
        out.push_back(e.template get<T>());
    return out;
}

template <class T> Json arrayOf(const std::vector<T>& items) {
    Json a = Json::array();
    for (const auto& i : items)
        a.push_back(Json(i));
    return a;
}

} // namespace kestrovel::jsonfields

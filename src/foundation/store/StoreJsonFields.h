#pragma once

// Strict field readers for the store's records: a missing key, a null where a
// value is required or a value of the wrong type is a JSONDecodingError.

#include "foundation/JSONCoders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::storejson {

const Json& requiredKey(const Json& j, const char* key);
const Json* optionalKey(const Json& j, const char* key);
std::string stringValue(const Json& v, const char* key);
double numberValue(const Json& v, const char* key);
int64_t integerValue(const Json& v, const char* key);
bool boolValue(const Json& v, const char* key);
std::optional<std::string> optionalString(const Json& j, const char* key);
std::optional<double> optionalDate(const Json& j, const char* key);
std::optional<std::vector<std::string>> optionalStringList(const Json& j, const char* key);
std::string requiredUUID(const Json& j, const char* key);
void requireObject(const Json& j);
[[noreturn]] void badEnum(const char* key, const std::string& text);

} // namespace kestrovel::storejson

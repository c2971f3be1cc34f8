#pragma once

// Strict field readers shared by the calendar and reminder records: a missing
// key or a value of the wrong type is a JSONDecodingError, never a crash.

#include "foundation/JSONCoders.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrovel::eventkitcoding {

const Json& required(const Json& j, const char* key);
std::string requiredString(const Json& j, const char* key);
bool requiredBool(const Json& j, const char* key);
std::vector<std::string> requiredStringArray(const Json& j, const char* key);
// Missing or null gives nothing.
std::optional<std::string> optionalString(const Json& j, const char* key);
void requireObject(const Json& j);

} // namespace kestrovel::eventkitcoding

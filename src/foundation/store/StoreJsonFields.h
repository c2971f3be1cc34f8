#pragma once

// Field readers only the store's records need, built on the shared strict
// readers in foundation/JsonFields.h.

#include "foundation/JsonFields.h"

#include <cstdint>
#include <string>

namespace kestrovel::storejson {

// A whole Int64; any other value is a "typeMismatch", the kind stored records
// have always reported for a number they cannot hold.
std::int64_t requiredInteger(const Json& j, const char* key);
// The canonical (upper-case) form of a UUID string.
std::string requiredUUID(const Json& j, const char* key);
[[noreturn]] void badEnum(const char* key, const std::string& text);

} // namespace kestrovel::storejson

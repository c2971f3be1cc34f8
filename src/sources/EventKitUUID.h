#pragma once

#include <string>

namespace kestrovel {

// A random version-4 UUID in upper-case hexadecimal groups.
std::string makeUppercaseUUID();

} // namespace kestrovel

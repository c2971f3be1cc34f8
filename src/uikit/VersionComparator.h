#pragma once

// Orders build versions the way update feeds do: "1.0a1" < "1.0b1" < "1.0",
// "1.0" == "1.0.0", "1.0b9" < "1.0b10", "1.5-abc" == "1.5-def". Numbers of any
// length compare by value without overflow.

#include <string_view>

namespace kestrovel::VersionComparator {

// Negative when a is older than b, 0 when equal, positive when newer.
int compare(std::string_view a, std::string_view b);

} // namespace kestrovel::VersionComparator

#pragma once

// Whether a typed delivery destination can receive briefs: a complete e-mail
// address, or "+" and a phone number of 7 to 15 digits.

#include <string_view>

namespace kestrovel::delivery {

bool validDestination(std::string_view text);

} // namespace kestrovel::delivery

#pragma once

// Whether a typed delivery destination can receive briefs: a complete e-mail
// address, or "+" and a phone number of 7 to 15 digits.

#include <cstddef>
#include <string_view>

namespace kestrovel::delivery {

// Longer text, surrounding whitespace included, is refused unread: twice
// the longest e-mail address mail can carry (254 bytes), and far more than
// any phone number takes.
inline constexpr std::size_t maxDestinationBytes = 512;

bool validDestination(std::string_view text);

} // namespace kestrovel::delivery

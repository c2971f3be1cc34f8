#pragma once

// The two reorderings of the hosted flags: cross-channel de-duplication (the
// flag of the more important channel survives, the brief keeps verdict order)
// and the application of the service's proposed order. Neither adds a flag;
// only de-duplication removes any.

#include "run/RunRecords.h"

#include <string>
#include <vector>

namespace kestrovel::flagorder {

// Flags whose blurbs share a comparison key collapse to the one of the
// highest-priority channel (earliest on a tie). Logs each drop and the count.
std::vector<PendingFlag> deduplicated(const std::vector<PendingFlag>& pending);

// The flags in the order of `orderedIds`: unknown and repeated ids are
// ignored, flags it does not name follow in their own order. Flags sharing
// one id move together, so every flag appears exactly once.
std::vector<PendingFlag> ranked(const std::vector<PendingFlag>& kept, const std::vector<std::string>& orderedIds);

} // namespace kestrovel::flagorder

#pragma once

// The middle stages of the local pipeline: sort-deep of the escalated items
// (with a conservative fallback that surfaces them all), the merge with
// de-duplication across channels, and the rank. None of them ends the
// pipeline: each failure has a fallback that still yields flags.

#include "run/LocalSortStage.h"

namespace kestrovel {

struct LocalRankOutcome {
    std::vector<ModelFlag> ordered;
    std::optional<LocalStageUsage> deepUsage;
    std::optional<LocalStageUsage> rankUsage;
};

class LocalRankStages final {
public:
    static LocalRankOutcome run(const LocalPipelineCall& call, const LocalSortOutcome& sorted);

    // The sort stage's flags followed by those of sort-deep (or its fallback).
    static std::vector<ModelFlag> sortDeep(const LocalPipelineCall& call, const LocalSortOutcome& sorted,
                                           std::optional<LocalStageUsage>& deepUsage);
    // Of flags whose blurbs say the same, the one of the highest-priority
    // channel survives; survivors keep their merged order.
    static std::vector<ModelFlag> deduplicated(const std::vector<ModelFlag>& merged);
    // Two or more survivors in the model's order; the merged order when the
    // call fails. A repeated id keeps its first flag.
    static std::vector<ModelFlag> ranked(const LocalPipelineCall& call, const std::vector<ModelFlag>& survivors,
                                         std::optional<LocalStageUsage>& rankUsage);

    LocalRankStages() = delete;
};

} // namespace kestrovel

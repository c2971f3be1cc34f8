#pragma once

// The last stage of the local pipeline: blurbs of items written in Hebrew are
// translated back into Hebrew, and the ordered flags become the brief's lines.

#include "run/LocalRankStages.h"

namespace kestrovel {

class LocalSurfaceTranslation final {
public:
    // The translated blurb by flag id; empty when nothing needed translating.
    // Throws the translator's error unchanged.
    static std::map<std::string, std::string>
    translations(const LocalPipelineCall& call, const std::vector<ModelFlag>& ordered,
                 const std::unordered_map<std::string, HeartbeatSortItem>& sortItemsByID);

    // The pipeline's result: one line per flag, in order, with the usage of
    // the stages that answered.
    static ModelPipelineResult assemble(const std::vector<ModelFlag>& ordered,
                                        const std::map<std::string, std::string>& translations,
                                        const LocalStageUsage& sortUsage, const LocalRankOutcome& ranked);

    LocalSurfaceTranslation() = delete;
};

} // namespace kestrovel

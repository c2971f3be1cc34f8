#pragma once

// The first stage of the local pipeline: one sort call, then every verdict
// checked against the run's items. A flag keeps its blurb, a review of an item
// the model saw whole becomes a flag with the item's subject line, and a
// review of a truncated item is rebuilt with its full body for sort-deep.

#include "run/LocalPipelineDriver.h"

#include <unordered_map>
#include <utility>

namespace kestrovel {

struct LocalSortOutcome {
    std::vector<ModelFlag> flags; // in verdict order
    std::vector<HeartbeatSortItem> escalated;
    // The channel item of each escalated item, in escalation order.
    std::vector<std::pair<std::string, ChannelMetadataItem>> escalatedItems;
    // The item as last sent to the model, by id (an escalated item's full-body form).
    std::unordered_map<std::string, HeartbeatSortItem> sortItemsByID;
    LocalStageUsage usage;
};

class LocalSortStage final {
public:
    // Throws the sort call's error (after its failure record) or
    // LocalModelError::invalidVerdicts for a flag without a blurb.
    static LocalSortOutcome run(const LocalPipelineCall& call, const LocalPipelineDriver::Inputs& inputs);

    LocalSortStage() = delete;
};

} // namespace kestrovel

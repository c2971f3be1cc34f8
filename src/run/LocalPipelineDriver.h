#pragma once

// The local model's pass over a run's sort items: sort, sort-deep of the items
// it escalates, merge with de-duplication across channels, rank, and the
// Hebrew surface translation, one stage after the other. The hosted sort waits
// for it; its blurbs are surfaced when it succeeds, and the hosted result
// becomes the shadow.

#include "run/HostedRankingSteps.h"
#include "run/RunRecords.h"
#include "run/RunnerConfig.h"
#include "server/HeartbeatApiRecords.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class ChannelBodyProviding;
class ChannelBodyDetailsProviding;
class HeartbeatInferenceClienting;
class HeartbeatRunner;
class ModelDecisionJournal;

// What every stage of one pipeline call reads. The references outlive the call.
struct LocalPipelineCall {
    HeartbeatInferenceClienting& client;
    std::string label;
    std::string runID; // lower case: the run id of every audit context
    ModelDecisionJournal* journal = nullptr;
    // Settings read afresh before each body fetch.
    std::function<RunnerConfig()> freshConfig;
    const RunnerConfig& config;
    const std::optional<std::vector<CalendarEvent>>& events;
};

// Token counts and cost of one stage's response, copied as received.
struct LocalStageUsage {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<double> costUsd;

    template <class Response> static LocalStageUsage of(const Response& r) {
        return {r.inputTokens, r.outputTokens, r.costUsd};
    }
};

// The local side of a run as the hosted steps call it: this pipeline, and the
// finish of a run with nothing to sort.
class LocalPipelineDriver final : public LocalPipelineSteps {
public:
    struct Inputs {
        const std::vector<HeartbeatSortItem>& sortItems;
        const std::map<std::string, ChannelMetadataItem>& itemsByID;
        const std::map<std::string, std::shared_ptr<ChannelBodyProviding>>& bodyProviders;
        const std::map<std::string, std::shared_ptr<ChannelBodyDetailsProviding>>& detailsProviders;
    };

    // One whole call. A failed sort, a rejected sort verdict or a failed
    // translation ends it with that error; the other stages fall back.
    static ModelPipelineResult run(const LocalPipelineCall& call, const Inputs& inputs);

    // The call a run makes: its hand-off, the runner's journal and settings.
    ModelPipelineResult runLocalPipeline(HeartbeatRunner& runner, HeartbeatInferenceClienting& client,
                                         const std::string& label, const RankingHandOff& handOff) override;
    void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) override;
};

} // namespace kestrovel

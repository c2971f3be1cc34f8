#pragma once

// The run after a hosted sort: the verdicts and the escalation of reviewed
// items to sort-deep, the sort-deep outcome, cross-channel de-duplication,
// the rank, the calendar lines, the choice between the local and the hosted
// brief, the watermarks, the selection record, delivery and the finish. Also
// the finish that surfaces the local brief after a failed hosted sort.
//
// The local side of a run (the local pipeline and the finish of a run with
// nothing to sort) is given to it as LocalPipelineSteps.

#include "run/HostedSortStage.h"

#include <memory>

namespace kestrovel {

class LocalPipelineSteps {
public:
    virtual ~LocalPipelineSteps() = default;
    virtual void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) = 0;
    // Runs the whole local pipeline; throws what made it fail.
    virtual ModelPipelineResult runLocalPipeline(HeartbeatRunner& runner, HeartbeatInferenceClienting& localClient,
                                                 const std::string& label, const RankingHandOff& handOff) = 0;
};

class HostedRankingSteps final : public RankingSteps {
public:
    static constexpr const char* fallbackSurfaceModel = "deepseek/deepseek-v4-flash (local fallback)";

    // Programs give the LocalPipelineDriver; the finish of a run with nothing
    // to sort is the local side's. Throws std::invalid_argument without one.
    explicit HostedRankingSteps(std::shared_ptr<LocalPipelineSteps> local);

    void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) override;
    ModelPipelineResult runLocalPipeline(HeartbeatRunner& runner, HeartbeatInferenceClienting& localClient,
                                         const std::string& label, const RankingHandOff& handOff) override;
    void handleVerdicts(HeartbeatRunner& runner, const HostedSortOutcome& outcome) override;
    void finishAfterSortFailure(HeartbeatRunner& runner, const ModelPipelineResult& local,
                                const std::string& sortFailureText, const RankingHandOff& handOff,
                                const std::vector<std::string>& itemIDs) override;

    // "Sort-deep upstream timeout", "Sort-deep malformed response", else
    // "Sort-deep: " and the error's words.
    static std::string sortDeepFailureText(const std::exception& error);

private:
    std::shared_ptr<LocalPipelineSteps> m_local;
};

} // namespace kestrovel

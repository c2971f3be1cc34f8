#pragma once

// The step after body sourcing: the local pipeline (when the runner has a
// local model), then the hosted sort, and what a failed hosted sort leaves
// behind. What comes next is behind RankingSteps: the local pipeline itself,
// the verdicts of a successful sort, the finish that surfaces local blurbs
// after a failed one, and the finish with nothing to sort.

#include "inference/ModelDecisionAudit.h"
#include "run/HeartbeatRunStages.h"
#include "server/HeartbeatInferenceClienting.h"
#include "sources/MessagesSender.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class ModelDecisionJournal;

// What the local pipeline surfaced.
struct ModelPipelineResult {
    std::vector<MessagesSender::ComposeBlurb> blurbs;
    MessagesSender::HeartbeatUsage usage;
    bool operator==(const ModelPipelineResult&) const = default;
};

// The local pipeline's outcome in one run; later stages read it to decide
// which side is surfaced and which becomes the shadow.
struct LocalPipelineAttempt {
    enum class Kind { success, failed, disabled };
    Kind kind = Kind::disabled;
    std::optional<ModelPipelineResult> result; // success only
    std::string error;                         // failed only

    static LocalPipelineAttempt disabled() { return {}; }
    static LocalPipelineAttempt succeeded(ModelPipelineResult r) { return {Kind::success, std::move(r), {}}; }
    static LocalPipelineAttempt failed(std::string e) { return {Kind::failed, std::nullopt, std::move(e)}; }
};

// A hosted sort that answered, with what the verdict handling needs.
struct HostedSortOutcome {
    const RankingHandOff& handOff;
    const HeartbeatSortRequest& request;
    const HeartbeatSortResponse& response;
    const LocalPipelineAttempt& localAttempt;
};

class RankingSteps {
public:
    virtual ~RankingSteps() = default;
    virtual void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) = 0;
    // Runs the whole local pipeline; throws what made it fail.
    virtual ModelPipelineResult runLocalPipeline(HeartbeatRunner& runner, HeartbeatInferenceClienting& localClient,
                                                 const std::string& label, const RankingHandOff& handOff) = 0;
    // The hosted sort answered: verdicts, escalation, rank and the finish.
    virtual void handleVerdicts(HeartbeatRunner& runner, const HostedSortOutcome& outcome) = 0;
    // The hosted sort failed after the local pipeline succeeded: surface the
    // local blurbs, with the hosted failure as the shadow, and record the run.
    virtual void finishAfterSortFailure(HeartbeatRunner& runner, const ModelPipelineResult& local,
                                        const std::string& sortFailureText, const RankingHandOff& handOff,
                                        const std::vector<std::string>& itemIDs) = 0;
};

class HostedSortStage final : public HeartbeatRunStages {
public:
    static constexpr const char* localLabel = "local";
    static constexpr const char* localSurfaceModel = "kestrovel-personal-v2";

    explicit HostedSortStage(std::shared_ptr<RankingSteps> next) : m_next(std::move(next)) {}

    void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) override;
    void rankAndFinish(HeartbeatRunner& runner, const RankingHandOff& handOff) override;

    // How a failed hosted sort reads in the run record, the log, the journal
    // and telemetry (the two access cases use the user texts of their state).
    static std::string sortFailureText(const std::exception& error);

private:
    void handleSortFailure(HeartbeatRunner& runner, const std::exception& error,
                           const LocalPipelineAttempt& localAttempt, const RankingHandOff& handOff);

    std::shared_ptr<RankingSteps> m_next;
};

} // namespace kestrovel

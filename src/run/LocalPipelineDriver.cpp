/*
 * Drives the local model pass as four calls in a fixed order, each reading the one before, and
 * adapts a run's hand-off to that pass. runLocalPipeline builds a single LocalPipelineCall and
 * Inputs from the runner and the hand-off. A finish with nothing to sort goes to
 * DeterministicAlertsFinish.
 */
#include "run/LocalPipelineDriver.h"

#include "foundation/Text.h"
#include "run/DeterministicAlertsFinish.h"
#include "run/HeartbeatRunner.h"
#include "run/LocalSurfaceTranslation.h"

namespace kestrovel {

// The sort gives items by id and usage; the rank's ordered list fixes the order of both
// translations and blurbs. A thrown error from any stage leaves this call.
ModelPipelineResult LocalPipelineDriver::run(const LocalPipelineCall& call, const Inputs& inputs) {
    const auto sorted = LocalSortStage::run(call, inputs);
    const auto ranked = LocalRankStages::run(call, sorted);
    const auto translated = LocalSurfaceTranslation::translations(call, ranked.ordered, sorted.sortItemsByID);
    return LocalSurfaceTranslation::assemble(ranked.ordered, translated, sorted.usage, ranked);
}

ModelPipelineResult LocalPipelineDriver::runLocalPipeline(HeartbeatRunner& runner, HeartbeatInferenceClienting& client,
                                                          const std::string& label, const RankingHandOff& handOff) {
    // The call and Inputs hold references into handOff, and the lambda captures the runner by
    // reference, so both must outlive the pipeline.
    const LocalPipelineCall call{client,
                                 label,
                                 text::lowercased(handOff.run.runID),
                                 runner.decisionJournal().get(),
                                 [&runner] { return runner.freshConfig(); },
                                 handOff.run.config,
                                 handOff.run.calendarEvents};
    return run(call, Inputs{handOff.sortItems, handOff.itemsByID, handOff.bodyProviders, handOff.detailsProviders});
}

void LocalPipelineDriver::finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) {
    DeterministicAlertsFinish::finish(runner, run);
}

} // namespace kestrovel

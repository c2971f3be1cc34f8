/*
 * Runs the local pipeline first when the runner has a local model, then sends the hosted sort and
 * hands an answer on to the next steps, or handles a thrown sort here. The local outcome is kept
 * in a LocalPipelineAttempt and steers both paths. A local success makes the hosted sort a shadow
 * call, and after a hosted failure it lets the next steps surface the local blurbs. A local
 * failure, or no local model, leaves a failed hosted sort to be journaled and recorded here as a
 * failed run. Access denials are announced to the runner and shape the failure text.
 */
#include "run/HostedSortStage.h"

#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "inference/ModelDecisionJournal.h"
#include "platform/Clock.h"
#include "run/AuditedModelCalls.h"
#include "run/HeartbeatRunner.h"
#include "run/RunRecords.h"
#include "run/ServerErrorReasonCodes.h"
#include "server/KillSwitchState.h"
#include "server/ServerClient.h"
#include "server/ServerClientError.h"

namespace kestrovel {

namespace {

// Null for any error that is not a ServerClientError, so callers fall through to their generic
// handling.
const ServerClientError* asServerError(const std::exception& error) {
    return dynamic_cast<const ServerClientError*>(&error);
}

// Only the paused and not-allowlisted kinds map to an access state, and paused carries the
// server's message; every other error, server or not, gives nullopt.
std::optional<ServerAccessState> deniedAccess(const std::exception& error) {
    const auto* server = asServerError(error);
    if (!server) return std::nullopt;
    if (server->errorKind() == ServerClientError::Kind::accountPaused)
        return ServerAccessState::paused(server->message());
    if (server->errorKind() == ServerClientError::Kind::notAllowlisted) return ServerAccessState::notAllowlisted();
    return std::nullopt;
}

} // namespace

void HostedSortStage::finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) {
    m_next->finishWithDeterministicAlerts(runner, run);
}

// itemCount is the sort item count as text, used only in the log lines.
void HostedSortStage::rankAndFinish(HeartbeatRunner& runner, const RankingHandOff& handOff) {
    const auto itemCount = std::to_string(handOff.sortItems.size());
    // Stays disabled when the runner has no local model client, so later checks see neither
    // success nor failure.
    LocalPipelineAttempt localAttempt;
    // The two pipelines never overlap: the hosted sort waits for the whole
    // local pipeline, whose outcome decides how the hosted sort is made.
    if (const auto& local = runner.localModelClient()) {
        Log::info(std::string("[hb] local pipeline start model=") + localSurfaceModel + " items=" + itemCount);
        try {
            auto result = m_next->runLocalPipeline(runner, *local, localLabel, handOff);
            Log::info("[hb] local pipeline complete flags=" + std::to_string(result.blurbs.size()));
            localAttempt = LocalPipelineAttempt::succeeded(std::move(result));
        } catch (const std::exception& e) {
            // Checked first so that a throw caused by stopping ends the run instead of being kept
            // as a local failure.
            HeartbeatRunner::endIfStopping();
            const auto description = localizedDescription(e);
            localAttempt = LocalPipelineAttempt::failed(description);
            Log::warning("[hb] local pipeline failed: " + description +
                         " \u2014 hosted result will be surfaced as fallback");
            Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatSort, "local_pipeline.failed",
                                                 description);
        }
    }

    // A stop that came while the items were read (or the local pipeline
    // ran) ends the run here, before a request that would never be sent.
    HeartbeatRunner::endIfStopping();
    const auto request = HeartbeatRunner::makeHostedSortRequest(handOff);
    const auto context = HeartbeatRunner::hostedAuditContext(handOff.run.runID, "sort");
    // The retrying notice belongs to runs where the hosted sort is the only one.
    RetryNotification onRetriesExhausted;
    // Without a local client the callback is made; otherwise onRetriesExhausted stays empty.
    if (!runner.localModelClient())
        onRetriesExhausted = runner.makeRetryCallback(handOff.run.config.userIMessageHandle, handOff.fallbackFlag);
    // True only after a local success; a failed or disabled local pipeline leaves the hosted sort
    // as the result to surface.
    const bool shadow = localAttempt.kind == LocalPipelineAttempt::Kind::success;

    std::optional<HeartbeatSortResponse> response;
    try {
        // Written as the request goes out (the call's token and signature may
        // still wait): a stop before then leaves no line of a sort.
        const ServerClient::Announcement announced("[hb] sort \u2192 /heartbeat/sort items=" + itemCount);
        // The journal is passed as a raw pointer, which is null when the runner has none.
        response = AuditedModelCalls::auditedSort(*runner.serverClient(), request, context, shadow, onRetriesExhausted,
                                                  runner.decisionJournal().get());
    } catch (const std::exception& e) {
        // Any throw from the sort ends this method here, so handleVerdicts is never reached for
        // it.
        handleSortFailure(runner, e, localAttempt, handOff);
        return;
    }
    // The response is set here, since reaching this line means auditedSort returned without
    // throwing.
    m_next->handleVerdicts(runner, HostedSortOutcome{handOff, request, *response, localAttempt});
}

// Access denials are checked first; a state without a popover message gives an empty string.
// Example: tooManyItems with max 50 and received 80 reads "Too many items (max 50, got 80)". Other
// kinds and non-server errors read "Sort: " plus the description.
std::string HostedSortStage::sortFailureText(const std::exception& error) {
    if (const auto access = deniedAccess(error)) return access->popoverMessage().value_or("");
    if (const auto* server = asServerError(error)) {
        using K = ServerClientError::Kind;
        switch (server->errorKind()) {
        case K::tooManyItems:
            return "Too many items (max " + std::to_string(server->max()) + ", got " +
                   std::to_string(server->received()) + ")";
        case K::sortUpstreamTimeout:
            return "Sort upstream timeout";
        case K::sortMalformedResponse:
            return "Sort malformed response";
        default:
            break;
        }
    }
    return "Sort: " + localizedDescription(error);
}

void HostedSortStage::handleSortFailure(HeartbeatRunner& runner, const std::exception& error,
                                        const LocalPipelineAttempt& localAttempt, const RankingHandOff& handOff) {
    // A sort cut short because the program is ending is not a failed sort.
    HeartbeatRunner::endIfStopping();
    const auto& run = handOff.run;
    if (const auto access = deniedAccess(error)) runner.announceAccessState(*access);
    const auto failureText = sortFailureText(error);

    // Only when the hosted sort was the sole sort and the error looks like a connection failure;
    // with no fallback flag in the hand-off a fresh default flag is passed.
    if (!runner.localModelClient() && HeartbeatRunner::looksUnreachable(error)) {
        FallbackSessionFlag noNotices;
        runner.sendCantReachMessage("sort", run.config.userIMessageHandle,
                                    handOff.fallbackFlag ? *handOff.fallbackFlag : noNotices);
    }

    // Item ids keep the sort order of handOff.sortItems.
    std::vector<std::string> itemIDs;
    itemIDs.reserve(handOff.sortItems.size());
    for (const auto& item : handOff.sortItems)
        itemIDs.push_back(item.id);

    // After a local success the next steps surface the local blurbs and record the run, so nothing
    // below runs.
    if (localAttempt.kind == LocalPipelineAttempt::Kind::success) {
        m_next->finishAfterSortFailure(runner, *localAttempt.result, failureText, handOff, itemIDs);
        return;
    }

    // The selection names the hosted model as shadow; localError is set only for a failed local
    // pipeline, not a disabled one.
    if (const auto& journal = runner.decisionJournal()) {
        DecisionSelectionResponse selection;
        selection.shadowModel = HeartbeatRunner::hostedModel;
        if (localAttempt.kind == LocalPipelineAttempt::Kind::failed) selection.localError = localAttempt.error;
        selection.shadowError = failureText;
        journal->recordSuccess(AuditedModelCalls::selectionContext(run.runID), DecisionSelectionRequest{itemIDs},
                               selection);
    }

    // One reason code serves both the run report and telemetry.
    const auto reasonCode = reasoncodes::sortReasonCode(error);
    HeartbeatRunner::RunOutcome outcome;
    outcome.id = run.runID;
    outcome.startedAt = run.startedAt;
    outcome.finishedAt = runner.currentTime();
    outcome.status = HeartbeatRun::Status::failed;
    outcome.summary = "Sort failed";
    outcome.errorMessage = failureText;
    runner.recordAndReport(HeartbeatRunner::makeRun(run.context, outcome), run.context, reasonCode);
    Log::warning("heartbeat sort failed: " + failureText);
    Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatSort, reasonCode, failureText);
}

} // namespace kestrovel

/*
 * The hosted side of a run's ranking: it turns the hosted sort's verdicts into pending flags,
 * sends review items to sort-deep, ranks the flags, adds calendar blurbs and composes a hosted
 * brief. When the local pipeline succeeded, its blurbs are surfaced instead and the hosted text is
 * kept as the shadow. handleVerdicts drives the path: handleSortVerdicts (with reviewTruncated),
 * runSortDeep, rankFlags, composition, skipOrAdvanceWatermarks, recordSelection, then
 * deliverAndFinish. Watermarks move before any delivery in both finishing paths.
 * finishAfterSortFailure surfaces the local result when the hosted sort failed, and the local-only
 * steps are forwarded to the held local steps.
 */
#include "run/HostedRankingSteps.h"

#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "foundation/store/HeartbeatRun.h"
#include "inference/ModelDecisionJournal.h"
#include "run/AuditedModelCalls.h"
#include "run/FlagOrdering.h"
#include "run/HeartbeatRunner.h"
#include "run/RunDataHelpers.h"
#include "run/RunFinish.h"
#include "run/ServerErrorReasonCodes.h"
#include "server/ServerClient.h"
#include "server/ServerClientError.h"
#include "sources/ChannelProvider.h"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace kestrovel {

namespace {

using Blurbs = std::vector<MessagesSender::ComposeBlurb>;

// Token and cost figures of one stage, each optional; a stage that did not run or failed leaves
// all three empty, so the usage built from them carries nothing for it.
struct StageFigures {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<double> costUsd;
};

// Works for any response with inputTokens, outputTokens and costUsd members; it is used here for
// the sort, sort-deep and rank responses.
template <class Response> StageFigures figuresOf(const Response& r) {
    return {r.inputTokens, r.outputTokens, r.costUsd};
}

// Only test-mode runs show what a stage cost, and only when it said so.
void logUsage(const char* stage, const RunnerConfig& config, const StageFigures& figures) {
    // No line without an input count. Missing output and cost print as zero: input 1200, no
    // output, cost 0.0123 gives "1200 in, 0 out, $0.0123". snprintf cuts the line at 159
    // characters.
    if (!config.testMode || !figures.inputTokens) return;
    char line[160];
    std::snprintf(line, sizeof line, "[hb] %s usage: %lld in, %lld out, $%.4f (in test mode)", stage,
                  static_cast<long long>(*figures.inputTokens),
                  static_cast<long long>(figures.outputTokens.value_or(0)), figures.costUsd.value_or(0.0));
    Log::info(line);
}

void logFlaggedTotal(std::size_t count) {
    // Called before deduplication, so the count can include the same id more than once.
    Log::info("[hb] sort+deep result: " + std::to_string(count) + " flagged total");
}

// What the verdicts of the hosted sort leave for sort-deep and the brief.
struct VerdictOutcome {
    // Flags that already carry a blurb, ready for deduplication and ranking.
    std::vector<PendingFlag> pending;
    // Sort items sent to sort-deep, with the body they are sent with.
    std::vector<HeartbeatSortItem> deepItems;
    // Escalated items by id: sort-deep verdicts are matched against these, and they become
    // fallback flags when sort-deep fails.
    std::map<std::string, ChannelMetadataItem> escalated;
};

// One review verdict on an item whose body was cut: escalated, flagged with
// the item's own line, or (heartbeats paused meanwhile) gone without a trace.
void reviewTruncated(HeartbeatRunner& runner, const RankingHandOff& handOff, const ChannelMetadataItem& item,
                     const HeartbeatSortItem& sent, VerdictOutcome& out) {
    // The trimmed snippet is the first candidate; a non-blank body from the details reader
    // replaces it, untrimmed.
    std::string candidate = text::trimmed(item.snippet.value_or(""));
    std::optional<ChannelBodyDetails> details;
    // The rebuilt item takes whatever details were fetched, which is empty when no details reader
    // exists for the channel.
    const auto escalate = [&](std::string body) {
        out.deepItems.push_back(rundata::rebuiltSortItem(item, sent, std::move(body), details));
        out.escalated.insert_or_assign(item.id, item);
    };

    if (const auto reader = handOff.detailsProviders.find(item.channel); reader != handOff.detailsProviders.end()) {
        // A pause returns before the fetch with nothing added, so the verdict leaves the item
        // unanswered.
        if (runner.freshConfig().isPaused) return;
        try {
            details = reader->second->fetchBodyDetails(item.id, handOff.run.config.userIdentifiers());
            // A blank details body keeps the snippet; a failed fetch keeps it too and leaves
            // details empty.
            if (details->body && !text::trimmed(*details->body).empty()) candidate = *details->body;
        } catch (...) {
            // A reader that fails leaves the snippet and the plain body.
        }
    }
    // The plain body reader is asked only when both snippet and details body are empty.
    if (!candidate.empty()) {
        escalate(std::move(candidate));
        return;
    }
    if (const auto reader = handOff.bodyProviders.find(item.channel); reader != handOff.bodyProviders.end()) {
        if (runner.freshConfig().isPaused) return;
        std::optional<std::string> body;
        try {
            body = reader->second->fetchBody(item.id);
        } catch (...) {
        }
        if (body && !body->empty()) {
            escalate(std::move(*body));
            return;
        }
    }
    // With no text to send deeper, the item is flagged with its own clipped line rather than
    // dropped.
    out.pending.push_back({item.id, rundata::clippedBlurb(item), item});
}

VerdictOutcome handleSortVerdicts(HeartbeatRunner& runner, const RankingHandOff& handOff,
                                  const HeartbeatSortResponse& response) {
    // Verdicts are matched against the items actually sent to the sort, as well as against the
    // collected metadata.
    const auto sortItemsByID = rundata::tableByKey(handOff.sortItems, [](const auto& s) { return s.id; });
    VerdictOutcome out;
    // Items that already have a flag or went to sort-deep: a further verdict
    // would put them in the brief twice. A verdict that gave neither (a drop,
    // a flag without a blurb) leaves the item open to a later one, so the
    // item is not lost while its watermark moves past it.
    std::set<std::string> answered;
    for (const auto& verdict : response.verdicts) {
        const auto item = handOff.itemsByID.find(verdict.id);
        const auto sent = sortItemsByID.find(verdict.id);
        // A verdict must name an id present in both tables, or it is only logged.
        if (item == handOff.itemsByID.end() || sent == sortItemsByID.end()) {
            Log::warning("[hb] sort verdict references unknown id: " + verdict.id);
            Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatSort, "sort.verdictUnknownId");
            continue;
        }
        if (answered.count(verdict.id)) continue;
        // An item counts as answered only when its verdict added a flag or a sort-deep item. A
        // flag with a blurb adds one and closes the id; a drop, a flag without a blurb, or a
        // review interrupted by a pause adds nothing, so a later verdict for the same id still
        // counts.
        const auto takenBefore = out.pending.size() + out.deepItems.size();
        switch (verdict.decision) {
        case SortDecision::flag:
            if (verdict.blurb && !verdict.blurb->empty()) {
                out.pending.push_back({verdict.id, *verdict.blurb, item->second});
            } else {
                Log::warning("[hb] sort flag verdict missing blurb id=" + verdict.id);
                Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatSort, "sort.flagMissingBlurb");
            }
            break;
        case SortDecision::drop:
            break;
        case SortDecision::review:
            // An item sent in full goes to sort-deep unchanged; only a truncated one needs its
            // body fetched again.
            if (!sent->second.bodyTruncated) {
                Log::info("[hb] sort returned review on non-truncated item id=" + verdict.id +
                          " \u2014 escalating to sort-deep");
                out.deepItems.push_back(sent->second);
                out.escalated.insert_or_assign(verdict.id, item->second);
            } else {
                reviewTruncated(runner, handOff, item->second, sent->second, out);
            }
            break;
        }
        if (out.pending.size() + out.deepItems.size() > takenBefore) answered.insert(verdict.id);
    }
    return out;
}

// Folds the sort-deep answer, or its failure, into the pending flags.
StageFigures runSortDeep(HeartbeatRunner& runner, const RankingHandOff& handOff, VerdictOutcome& verdicts) {
    const auto& run = handOff.run;
    // The same stop check runs again after a failed request, before any fallback is logged.
    HeartbeatRunner::endIfStopping();
    const HeartbeatSortDeepRequest request{verdicts.deepItems, run.config.userInstructions, run.calendarEvents,
                                           std::nullopt};
    std::optional<HeartbeatSortDeepResponse> response;
    try {
        // Written as the request goes out, as the sort's line is.
        const ServerClient::Announcement announced("[hb] sort-deep \u2192 /heartbeat/sort-deep items=" +
                                                   std::to_string(verdicts.deepItems.size()));
        // The response is kept only on success; every exception takes the fallback below.
        response = AuditedModelCalls::auditedSortDeep(*runner.serverClient(), request,
                                                      AuditedModelCalls::hostedContext(run.runID, "sort-deep"),
                                                      runner.decisionJournal().get());
    } catch (const std::exception& e) {
        HeartbeatRunner::endIfStopping();
        const auto failure = HostedRankingSteps::sortDeepFailureText(e);
        Log::warning("[hb] sort-deep failed: " + failure + " \u2014 falling back to sort-only flags");
        Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatSortDeep, reasoncodes::sortDeepReasonCode(e),
                                             failure);
        // Nothing escalated is lost: each item is surfaced with its own line.
        for (const auto& [id, item] : verdicts.escalated)
            verdicts.pending.push_back({id, rundata::clippedBlurb(item), item});
        return {};
    }

    // Figures come only from a successful response.
    const auto figures = figuresOf(*response);
    logUsage("sort-deep", run.config, figures);
    std::set<std::string> answered;
    for (const auto& verdict : response->verdicts) {
        const auto item = verdicts.escalated.find(verdict.id);
        // Verdicts must name an item this run escalated.
        if (item == verdicts.escalated.end()) {
            Log::warning("[hb] sort-deep verdict references unknown id: " + verdict.id);
            Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatSortDeep, "sort_deep.verdictUnknownId");
            continue;
        }
        // As with the sort's verdicts: only a flag closes the item.
        if (answered.count(verdict.id)) continue;
        // On a successful answer an escalated item reaches the brief only through a flag with a
        // blurb; a drop or a blank blurb leaves it out.
        if (verdict.decision == SortDeepDecision::drop) continue;
        if (verdict.blurb && !verdict.blurb->empty()) {
            verdicts.pending.push_back({verdict.id, *verdict.blurb, item->second});
            answered.insert(verdict.id);
        } else {
            Log::warning("[hb] sort-deep flag verdict missing blurb id=" + verdict.id);
            Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatSortDeep, "sort_deep.flagMissingBlurb");
        }
    }
    return figures;
}

// Two or more flags are put in the service's order; a failed rank keeps theirs.
std::vector<PendingFlag> rankFlags(HeartbeatRunner& runner, const CollectedRun& run, std::vector<PendingFlag> kept,
                                   StageFigures& figures) {
    // With fewer than two flags no request is made and the figures stay empty.
    if (kept.size() < 2) return kept;
    const HeartbeatRankRequest request{rundata::rankItems(kept), run.config.userInstructions};
    try {
        const auto response = AuditedModelCalls::auditedRank(*runner.serverClient(), request,
                                                             AuditedModelCalls::hostedContext(run.runID, "rank"),
                                                             runner.decisionJournal().get());
        figures = figuresOf(response);
        logUsage("rank", run.config, figures);
        // The flags are reordered by the ids the service returned.
        return flagorder::ranked(kept, response.orderedIds);
    } catch (const std::exception& e) {
        // The stop check runs before the fallback; figures keep whatever they held, empty unless
        // the response had already arrived.
        HeartbeatRunner::endIfStopping();
        const auto description = localizedDescription(e);
        Log::warning("[hb] rank failed: " + description + " \u2014 using input order");
        Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatRank, reasoncodes::rankReasonCode(e),
                                             description);
        return kept;
    }
}

// The last point where a run can still end without a trace: once the
// watermarks have moved, the brief must go out, or its items are lost.
void skipOrAdvanceWatermarks(HeartbeatRunner& runner, const CollectedRun& run) {
    HeartbeatRunner::endIfStopping();
    // Test mode leaves every watermark where it was.
    if (run.config.testMode) {
        Log::info("[hb] test mode: skipping watermark advance");
        return;
    }
    // Only successful channel results are passed, so a failed channel keeps its watermark.
    runner.advanceWatermarks(run.successfulResults);
}

Blurbs calendarBlurbs(HeartbeatRunner& runner, const CollectedRun& run) {
    // Missing calendar events count as none; the blurbs are built against the runner's current
    // time.
    return rundata::deterministicBlurbs(run.calendarEvents.value_or(std::vector<CalendarEvent>{}),
                                        runner.currentTime());
}

void recordSelection(HeartbeatRunner& runner, const CollectedRun& run, const std::vector<HeartbeatSortItem>& sortItems,
                     const DecisionSelectionResponse& selection) {
    const auto& journal = runner.decisionJournal();
    // Without a decision journal the selection is not recorded.
    if (!journal) return;
    DecisionSelectionRequest request;
    request.itemIDs.reserve(sortItems.size());
    for (const auto& item : sortItems)
        request.itemIDs.push_back(item.id);
    journal->recordSuccess(AuditedModelCalls::selectionContext(run.runID), request, selection);
}

// What the surface selection hands to the finish.
struct Surfaced {
    std::size_t blurbCount = 0;
    std::optional<std::string> text;
    std::optional<std::string> surfaceModel;
    std::optional<std::string> localError;
    std::optional<std::string> hostedText;
    std::optional<std::string> shadowModel;
};

// Delivers a surfaced brief when there is one and records the run; nothing to
// send is recorded as "Nothing to report" without a report text.
void deliverAndFinish(HeartbeatRunner& runner, const CollectedRun& run, const Surfaced& surfaced) {
    // Notes gather failed channels, body fetch failures and the local pipeline's error.
    const auto notes = runfinish::failureNotes(run.failedChannelIDs, run.bodyFetchFailures, surfaced.localError);
    HeartbeatRunner::RunOutcome outcome;
    outcome.surfaceModel = surfaced.surfaceModel;
    outcome.shadowReportText = surfaced.hostedText;
    outcome.shadowModel = surfaced.shadowModel;
    // Any note turns an otherwise successful run into partial.
    const auto partialOrSuccess = notes.empty() ? HeartbeatRun::Status::success : HeartbeatRun::Status::partial;
    // No blurbs, or no or empty text, means no delivery and no report text.
    if (surfaced.blurbCount == 0 || !surfaced.text || surfaced.text->empty()) {
        outcome.status = partialOrSuccess;
        outcome.summary = "Nothing to report";
        outcome.errorMessage = runfinish::joinedNotes(notes);
    } else {
        const auto delivery = runner.deliverBrief(*surfaced.text, run.config, run.context);
        outcome.reportText = surfaced.text;
        // A row is returned when the delivery did not go through, and its status, summary and
        // error replace the defaults.
        if (const auto row = runfinish::undeliveredRow(delivery)) {
            outcome.status = row->status;
            outcome.summary = row->summary;
            outcome.errorMessage = row->error;
        } else {
            outcome.status = partialOrSuccess;
            // The summary counts surfaced blurbs, calendar ones included: three blurbs give
            // attentionCountText(3).
            outcome.summary = HeartbeatRun::attentionCountText(static_cast<std::int64_t>(surfaced.blurbCount));
            outcome.errorMessage = runfinish::joinedNotes(notes);
        }
    }
    runfinish::closeRun(runner, run, std::move(outcome));
}

} // namespace

std::string HostedRankingSteps::sortDeepFailureText(const std::exception& error) {
    // Two sort-deep server errors get fixed wording; every other error is prefixed with its
    // description.
    if (const auto* server = dynamic_cast<const ServerClientError*>(&error)) {
        if (server->errorKind() == ServerClientError::Kind::sortDeepUpstreamTimeout)
            return "Sort-deep upstream timeout";
        if (server->errorKind() == ServerClientError::Kind::sortDeepMalformedResponse)
            return "Sort-deep malformed response";
    }
    return "Sort-deep: " + localizedDescription(error);
}

HostedRankingSteps::HostedRankingSteps(std::shared_ptr<LocalPipelineSteps> local) : m_local(std::move(local)) {
    // Both local-only methods below forward to these steps, so they must exist.
    if (!m_local) throw std::invalid_argument("the hosted ranking steps need the local steps");
}

void HostedRankingSteps::finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) {
    m_local->finishWithDeterministicAlerts(runner, run);
}

ModelPipelineResult HostedRankingSteps::runLocalPipeline(HeartbeatRunner& runner,
                                                         HeartbeatInferenceClienting& localClient,
                                                         const std::string& label, const RankingHandOff& handOff) {
    return m_local->runLocalPipeline(runner, localClient, label, handOff);
}

void HostedRankingSteps::handleVerdicts(HeartbeatRunner& runner, const HostedSortOutcome& outcome) {
    const auto& handOff = outcome.handOff;
    const auto& run = handOff.run;
    const auto& config = run.config;
    const auto sortFigures = figuresOf(outcome.response);
    logUsage("sort", config, sortFigures);

    auto verdicts = handleSortVerdicts(runner, handOff, outcome.response);
    StageFigures deepFigures;
    // Sort-deep runs only when some verdict escalated an item.
    if (!verdicts.deepItems.empty()) deepFigures = runSortDeep(runner, handOff, verdicts);
    logFlaggedTotal(verdicts.pending.size());

    StageFigures rankFigures;
    // Duplicate ids are removed before ranking, so the service ranks each flag once.
    const auto finalFlags = rankFlags(runner, run, flagorder::deduplicated(verdicts.pending), rankFigures);

    const auto calendar = calendarBlurbs(runner, run);
    auto hostedBlurbs = rundata::composeBlurbs(finalFlags);
    // Calendar blurbs always follow the hosted flags.
    if (!calendar.empty()) {
        Log::info("[hb] appending " + std::to_string(calendar.size()) + " deterministic calendar blurb(s)");
        hostedBlurbs.insert(hostedBlurbs.end(), calendar.begin(), calendar.end());
    }
    const MessagesSender::HeartbeatUsage hostedUsage{
        sortFigures.inputTokens, sortFigures.outputTokens, sortFigures.costUsd,
        deepFigures.inputTokens, deepFigures.outputTokens, deepFigures.costUsd,
        rankFigures.inputTokens, rankFigures.outputTokens, rankFigures.costUsd};
    // The hosted text is composed whichever brief is surfaced, to be kept as the shadow report.
    const auto hostedText = runner.composeBriefText(hostedBlurbs, hostedUsage, config);

    const auto& local = outcome.localAttempt;
    // The hosted blurbs and usage are surfaced unless the local pipeline succeeded.
    Blurbs surfacedBlurbs = hostedBlurbs;
    MessagesSender::HeartbeatUsage surfacedUsage = hostedUsage;
    Surfaced surfaced;
    surfaced.hostedText = hostedText;
    // The hosted model is named as the run's shadow only when a local model client exists.
    if (runner.localModelClient()) surfaced.shadowModel = HeartbeatRunner::hostedModel;
    switch (local.kind) {
    case LocalPipelineAttempt::Kind::success:
        // The local blurbs get the same calendar blurbs appended.
        surfacedBlurbs = local.result->blurbs;
        surfacedBlurbs.insert(surfacedBlurbs.end(), calendar.begin(), calendar.end());
        surfacedUsage = local.result->usage;
        surfaced.surfaceModel = HostedSortStage::localSurfaceModel;
        break;
    case LocalPipelineAttempt::Kind::failed:
        // A failed local pipeline surfaces the hosted blurbs and keeps the local error for the
        // run's notes.
        surfaced.surfaceModel = fallbackSurfaceModel;
        surfaced.localError = local.error;
        break;
    case LocalPipelineAttempt::Kind::disabled:
        surfaced.surfaceModel = HeartbeatRunner::hostedModel;
        break;
    }
    // The count includes calendar blurbs and decides later whether anything is delivered.
    surfaced.blurbCount = surfacedBlurbs.size();

    // Watermarks move before delivery, whatever the delivery does.
    skipOrAdvanceWatermarks(runner, run);

    // An empty list composes no text, leaving surfaced.text empty.
    if (surfacedBlurbs.empty())
        Log::info("[hb] suppressed: nothing to report");
    else
        surfaced.text = runner.composeBriefText(surfacedBlurbs, surfacedUsage, config);

    // The journal entry records both the surfaced brief and the hosted one beside it.
    DecisionSelectionResponse selection;
    selection.surfaceModel = surfaced.surfaceModel;
    selection.surfaceReportText = surfaced.text;
    selection.shadowModel = HeartbeatRunner::hostedModel;
    selection.shadowReportText = hostedText;
    selection.localError = surfaced.localError;
    recordSelection(runner, run, handOff.sortItems, selection);

    // Blurbs that composed to no text are also treated as nothing to report.
    if (!surfacedBlurbs.empty() && (!surfaced.text || surfaced.text->empty()))
        Log::info("[hb] suppressed: nothing to report");
    deliverAndFinish(runner, run, surfaced);
}

void HostedRankingSteps::finishAfterSortFailure(HeartbeatRunner& runner, const ModelPipelineResult& local,
                                                const std::string& sortFailureText, const RankingHandOff& handOff,
                                                const std::vector<std::string>& itemIDs) {
    const auto& run = handOff.run;
    // The local blurbs are surfaced, followed by the calendar blurbs.
    auto lines = local.blurbs;
    const auto calendar = calendarBlurbs(runner, run);
    lines.insert(lines.end(), calendar.begin(), calendar.end());
    // Watermarks move before the text is composed and delivered.
    skipOrAdvanceWatermarks(runner, run);
    const auto text = runner.composeBriefText(lines, local.usage, run.config);

    if (const auto& journal = runner.decisionJournal()) {
        DecisionSelectionResponse selection;
        selection.surfaceModel = HostedSortStage::localSurfaceModel;
        selection.surfaceReportText = text;
        selection.shadowModel = HeartbeatRunner::hostedModel;
        selection.shadowError = sortFailureText;
        journal->recordSuccess(AuditedModelCalls::selectionContext(run.runID), DecisionSelectionRequest{itemIDs},
                               selection);
    }

    // The hosted failure leads the error lines, followed by the channel and body-fetch notes.
    std::vector<std::string> errorLines{"DeepSeek shadow: " + sortFailureText};
    const auto notes = runfinish::failureNotes(run.failedChannelIDs, run.bodyFetchFailures, std::nullopt);
    errorLines.insert(errorLines.end(), notes.begin(), notes.end());

    HeartbeatRunner::RunOutcome outcome;
    // Partial even without further notes, because the hosted sort failed; an undelivered row can
    // still override it.
    outcome.status = HeartbeatRun::Status::partial;
    // The summary counts local and calendar lines together.
    outcome.summary = lines.empty() ? std::string("Nothing to report")
                                    : HeartbeatRun::attentionCountText(static_cast<std::int64_t>(lines.size()));
    // The report text is stored even when it is missing or empty.
    outcome.reportText = text;
    // An empty text is no brief: nothing is sent for it.
    if (text && !text->empty()) {
        const auto delivery = runner.deliverBrief(*text, run.config, run.context);
        if (const auto row = runfinish::undeliveredRow(delivery)) {
            outcome.status = row->status;
            outcome.summary = row->summary;
            // A delivery error is put ahead of the other error lines.
            if (row->error) errorLines.insert(errorLines.begin(), *row->error);
        }
    }
    outcome.errorMessage = runfinish::joinedNotes(errorLines);
    outcome.surfaceModel = HostedSortStage::localSurfaceModel;
    outcome.shadowModel = HeartbeatRunner::hostedModel;
    outcome.shadowErrorMessage = sortFailureText;
    runfinish::closeRun(runner, run, std::move(outcome));
}

} // namespace kestrovel

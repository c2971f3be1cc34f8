/*
 * Runs the middle of the local pipeline on a sort outcome. sortDeep appends sort-deep's flags for
 * escalated items to the sort flags, deduplicated drops flags whose blurbs match one from a
 * higher-priority channel, and ranked asks the model to order the survivors. run calls them in
 * that order and gathers into a LocalRankOutcome the usage of each model call that answered. A
 * failed model call never leaves this file: sort-deep falls back to surfacing every escalated item
 * on its clipped blurb, rank falls back to the input order, and the matching usage stays empty.
 */
#include "run/LocalRankStages.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "inference/LocalModelError.h"
#include "run/AuditedModelCalls.h"
#include "run/HeartbeatRunner.h"
#include "run/RunDataHelpers.h"

#include <set>

namespace kestrovel {

namespace {

// Linear search of escalatedItems by id. It returns a pointer into sorted, valid only while sorted
// lives, or null for an id that was never escalated.
const ChannelMetadataItem* escalatedItem(const LocalSortOutcome& sorted, const std::string& id) {
    for (const auto& [itemID, item] : sorted.escalatedItems)
        if (itemID == id) return &item;
    return nullptr;
}

// Appends one flag per escalated item with the item's clipped subject as its blurb, so a
// 200-character subject becomes its first 120 characters.
void surfaceEveryEscalatedItem(const LocalSortOutcome& sorted, std::vector<ModelFlag>& flags) {
    for (const auto& entry : sorted.escalatedItems)
        flags.push_back({entry.first, rundata::clippedBlurb(entry.second), entry.second});
}

void warnDeepFailure(const LocalPipelineCall& call, const std::exception& error) {
    Log::warning("[hb] " + call.label + " sort-deep failed: " + localizedDescription(error) +
                 " \u2014 conservatively surfacing reviewed items");
}

} // namespace

std::vector<ModelFlag> LocalRankStages::sortDeep(const LocalPipelineCall& call, const LocalSortOutcome& sorted,
                                                 std::optional<LocalStageUsage>& deepUsage) {
    // The sort stage's flags come first and sort-deep's are appended after them, so merged holds
    // sort verdicts, then sort-deep verdicts.
    std::vector<ModelFlag> merged = sorted.flags;
    // Reset up front so that a skipped or failed call leaves usage absent instead of an earlier
    // value.
    deepUsage.reset();
    // Nothing was escalated, so no model call is made and deepUsage stays empty.
    if (sorted.escalated.empty()) return merged;

    HeartbeatSortDeepRequest request;
    request.items = sorted.escalated;
    request.userInstructions = call.config.userInstructions;
    request.events = call.events;
    std::optional<HeartbeatSortDeepResponse> response;
    try {
        response = AuditedModelCalls::auditedSortDeep(
            call.client, request, AuditedModelCalls::localContext(call.runID, call.label, "sort-deep"), call.journal);
    } catch (const std::exception& e) {
        warnDeepFailure(call, e);
        surfaceEveryEscalatedItem(sorted, merged);
        return merged;
    }
    // Usage is set as soon as the call returns, so the fallback after an invalid verdict below
    // still reports the tokens spent.
    deepUsage = LocalStageUsage::of(*response);
    for (const auto& verdict : response->verdicts) {
        const ChannelMetadataItem* item = escalatedItem(sorted, verdict.id);
        // A verdict whose id was never escalated is logged and skipped; it does not fail the
        // stage.
        if (!item) {
            Log::warning("[hb] " + call.label + " sort-deep referenced unknown id=" + verdict.id);
            continue;
        }
        // Any decision other than drop is handled as a flag and needs a non-blank blurb.
        if (verdict.decision == SortDeepDecision::drop) continue;
        const auto blurb = verdict.blurb ? text::trimmed(*verdict.blurb) : std::string();
        if (blurb.empty()) {
            // The flags of earlier verdicts stay; every escalated item is
            // surfaced as well, so nothing the model might have flagged is lost.
            warnDeepFailure(call, LocalModelError::invalidVerdicts("sort-deep flag missing blurb for " + verdict.id));
            surfaceEveryEscalatedItem(sorted, merged);
            return merged;
        }
        // The flag carries the escalated item's channel metadata, so the later channel-priority
        // de-duplication sees the item's own channel.
        merged.push_back({verdict.id, blurb, *item});
    }
    return merged;
}

// Walks the flags in brief order (channel priority, then merged position), so the first flag seen
// for each normalized blurb is from the highest-priority channel. For example, the same blurb from
// notifications (2) and imessage (0) keeps the imessage flag. The kept ids are then read back from
// merged, which keeps the survivors in merged order.
std::vector<ModelFlag> LocalRankStages::deduplicated(const std::vector<ModelFlag>& merged) {
    std::set<std::string> seenKeys;
    std::set<std::string> keptIDs;
    for (const auto& [position, flag] : rundata::sortModelFlags(merged))
        if (seenKeys.insert(rundata::dedupKey(flag.blurb)).second) keptIDs.insert(flag.id);
    std::vector<ModelFlag> survivors;
    for (const auto& flag : merged)
        if (keptIDs.count(flag.id)) survivors.push_back(flag);
    return survivors;
}

std::vector<ModelFlag> LocalRankStages::ranked(const LocalPipelineCall& call, const std::vector<ModelFlag>& merged,
                                               std::optional<LocalStageUsage>& rankUsage) {
    // Cleared first so that a skipped call (fewer than two survivors) or a failed call reports no
    // rank usage.
    rankUsage.reset();
    // An id named twice (a client that repeats a verdict, or the sort-deep
    // fallback after a partly used reply) keeps its first flag: one line per
    // item in the brief, and the rank's ids stay unambiguous.
    std::vector<ModelFlag> survivors;
    std::set<std::string> ids;
    for (const auto& flag : merged)
        if (ids.insert(flag.id).second) survivors.push_back(flag);
    // Zero or one flag needs no ordering, so no model call is made.
    if (survivors.size() < 2) return survivors;

    HeartbeatRankRequest request;
    for (const auto& flag : survivors)
        request.items.push_back({flag.id, flag.blurb, flag.item.channel});
    request.userInstructions = call.config.userInstructions;
    std::optional<HeartbeatRankResponse> response;
    try {
        response = AuditedModelCalls::auditedRank(
            call.client, request, AuditedModelCalls::localContext(call.runID, call.label, "rank"), call.journal);
    } catch (const std::exception& e) {
        Log::warning("[hb] " + call.label + " rank failed: " + localizedDescription(e) + " \u2014 using input order");
        // On failure the de-duplicated survivors come back in their input order.
        return survivors;
    }
    rankUsage = LocalStageUsage::of(*response);

    // Maps id to flag. The survivors already have unique ids, so each id maps to exactly one flag.
    const auto byID = rundata::tableByKey(survivors, [](const ModelFlag& f) { return f.id; });
    std::set<std::string> seen;
    std::vector<ModelFlag> ordered;
    // Follows the model's order and skips repeated ids and ids that are not among the survivors.
    // For example, orderedIds [b, x, b] with survivors [a, b, c] gives [b] here.
    for (const auto& id : response->orderedIds) {
        if (!seen.insert(id).second) continue;
        if (const auto found = byID.find(id); found != byID.end()) ordered.push_back(found->second);
    }
    // Survivors the model left out are appended in input order, so the [b] above becomes [b, a, c]
    // and no flag is lost.
    for (const auto& flag : survivors)
        if (!seen.count(flag.id)) ordered.push_back(flag);
    return ordered;
}

LocalRankOutcome LocalRankStages::run(const LocalPipelineCall& call, const LocalSortOutcome& sorted) {
    LocalRankOutcome out;
    // Both usages are written through out-parameters. Flags are de-duplicated by blurb before
    // ranked removes repeated ids.
    const auto merged = sortDeep(call, sorted, out.deepUsage);
    out.ordered = ranked(call, deduplicated(merged), out.rankUsage);
    return out;
}

} // namespace kestrovel

/*
 * Performs the local pipeline's first model call and turns its verdicts into flags and
 * escalations. run sends every sort item and indexes the items by id. For each verdict it keeps a
 * flag with its trimmed blurb, ignores a drop, and resolves a review. A review of a whole item
 * becomes a flag on the clipped subject. A review of a truncated item gets its full body from the
 * channel's providers and is rebuilt for sort-deep. Each rebuilt item replaces its entry in
 * sortItemsByID.
 */
#include "run/LocalSortStage.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "inference/LocalModelError.h"
#include "run/AuditedModelCalls.h"
#include "run/RunDataHelpers.h"
#include "sources/ChannelProvider.h"

namespace kestrovel {

namespace {

// Returns the provider registered for the channel, or null when the channel has none, so callers
// can test the result directly in an if.
template <class Map> auto providerFor(const Map& providers, const std::string& channel) {
    const auto found = providers.find(channel);
    return found == providers.end() ? nullptr : found->second;
}

// An absent text and a whitespace-only text both count as blank.
bool isBlank(const std::optional<std::string>& text) {
    return !text || text::trimmed(*text).empty();
}

// The full body of a reviewed item with a truncated body. Absent when the
// settings say paused before a fetch: the verdict is then abandoned.
struct SourcedBody {
    bool abandoned = false;
    std::optional<std::string> body;
    std::optional<ChannelBodyDetails> details;
};

SourcedBody sourceBody(const LocalPipelineCall& call, const LocalPipelineDriver::Inputs& inputs,
                       const ChannelMetadataItem& item) {
    SourcedBody out;
    if (const auto provider = providerFor(inputs.detailsProviders, item.channel)) {
        // The pause setting is read fresh right before the fetch. A pause abandons the review, so
        // the item is neither flagged nor escalated.
        if (call.freshConfig().isPaused) return {true, {}, {}};
        try {
            out.details = provider->fetchBodyDetails(item.id, call.config.userIdentifiers());
        } catch (...) {
            // Without details the snippet or the plain body may still do.
        }
    }
    // Sources are tried in order: the detailed body, then the item's trimmed snippet, then a plain
    // body fetch. The first one that is not blank wins.
    if (out.details && !isBlank(out.details->body)) {
        out.body = out.details->body;
        return out;
    }
    if (!isBlank(item.snippet)) {
        out.body = text::trimmed(*item.snippet);
        return out;
    }
    if (const auto provider = providerFor(inputs.bodyProviders, item.channel)) {
        // The pause is checked again right before this fetch as well.
        if (call.freshConfig().isPaused) return {true, {}, {}};
        try {
            auto body = provider->fetchBody(item.id);
            if (!isBlank(body)) out.body = std::move(body);
        } catch (...) {
            // No body: the item is surfaced on its subject line.
        }
    }
    // If body is still empty here, the caller falls back to a flag on the subject line; details
    // may still be set.
    return out;
}

} // namespace

LocalSortOutcome LocalSortStage::run(const LocalPipelineCall& call, const LocalPipelineDriver::Inputs& inputs) {
    HeartbeatSortRequest request;
    request.items = inputs.sortItems;
    request.userInstructions = call.config.userInstructions;
    request.events = call.events;
    // Not wrapped in a try, so a failed sort call propagates out of run.
    const auto response = AuditedModelCalls::auditedLocalSort(
        call.client, request, AuditedModelCalls::localContext(call.runID, call.label, "sort"), call.journal);

    LocalSortOutcome out;
    // A repeated id keeps its first item (the local client refuses such a
    // request before it asks the model).
    for (const auto& item : inputs.sortItems)
        out.sortItemsByID.emplace(item.id, item);
    out.usage = LocalStageUsage::of(response);

    for (const auto& verdict : response.verdicts) {
        const auto channelItem = inputs.itemsByID.find(verdict.id);
        const auto sortItem = out.sortItemsByID.find(verdict.id);
        // A verdict must name an item that both the run's items and this request know; otherwise
        // it is logged and skipped.
        if (channelItem == inputs.itemsByID.end() || sortItem == out.sortItemsByID.end()) {
            Log::warning("[hb] " + call.label + " sort referenced unknown id=" + verdict.id);
            continue;
        }
        const ChannelMetadataItem& item = channelItem->second;
        switch (verdict.decision) {
        case SortDecision::flag: {
            const auto blurb = verdict.blurb ? text::trimmed(*verdict.blurb) : std::string();
            // Unlike sort-deep, a flag without a blurb fails the whole stage instead of falling
            // back.
            if (blurb.empty()) throw LocalModelError::invalidVerdicts("flag missing blurb for " + verdict.id);
            out.flags.push_back({verdict.id, blurb, item});
            break;
        }
        case SortDecision::drop:
            break;
        case SortDecision::review: {
            // The model already saw the whole body, so the item is flagged on its clipped subject
            // instead of being escalated.
            if (!sortItem->second.bodyTruncated) {
                out.flags.push_back({verdict.id, rundata::clippedBlurb(item), item});
                break;
            }
            auto sourced = sourceBody(call, inputs, item);
            // A pause abandons the verdict: no flag and no escalation.
            if (sourced.abandoned) break;
            if (!sourced.body) {
                out.flags.push_back({verdict.id, rundata::clippedBlurb(item), item});
                break;
            }
            // The rebuilt item takes its mail headers from the fresh details where they exist,
            // else from what was sent the first time.
            auto full = rundata::rebuiltSortItem(item, sortItem->second, std::move(*sourced.body), sourced.details);
            out.escalated.push_back(full);
            // Storing the rebuilt item keeps sortItemsByID at the form sort-deep will see.
            // escalatedItems pairs the id with the channel item that sort-deep's flags use.
            sortItem->second = std::move(full);
            out.escalatedItems.emplace_back(verdict.id, item);
            break;
        }
        }
    }
    return out;
}

} // namespace kestrovel

/*
 * Finishes the local pipeline. translations asks a localizing client to localize the blurbs of
 * flags whose items qualify, and only for the local label. assemble turns the ordered flags into
 * brief lines, preferring a translated blurb where one exists, and copies each stage's token and
 * cost usage into the result.
 */
#include "run/LocalSurfaceTranslation.h"

#include "inference/HeartbeatBlurbLocalizing.h"
#include "run/AuditedModelCalls.h"
#include "run/HeartbeatRunner.h"

namespace kestrovel {

std::map<std::string, std::string>
LocalSurfaceTranslation::translations(const LocalPipelineCall& call, const std::vector<ModelFlag>& ordered,
                                      const std::unordered_map<std::string, HeartbeatSortItem>& sortItemsByID) {
    // Only the local label's run is localized; any other label gets no translations.
    if (call.label != HostedSortStage::localLabel) return {};
    // Localization is possible only when the client also implements HeartbeatBlurbLocalizing;
    // otherwise every blurb stays as written.
    auto* localizer = dynamic_cast<HeartbeatBlurbLocalizing*>(&call.client);
    if (!localizer) return {};
    // Whether a line is shown in Hebrew depends on the item's own text, never
    // on what the model wrote.
    std::vector<HeartbeatBlurbLocalizationItem> items;
    for (const auto& flag : ordered)
        if (auto item = HeartbeatRunner::localizationItem(flag, sortItemsByID)) items.push_back(std::move(*item));
    // When no item qualifies, no call is made.
    if (items.empty()) return {};
    return AuditedModelCalls::auditedLocalization(*localizer, items,
                                                  AuditedModelCalls::localizationContext(call.runID, call.label));
}

ModelPipelineResult LocalSurfaceTranslation::assemble(const std::vector<ModelFlag>& ordered,
                                                      const std::map<std::string, std::string>& translations,
                                                      const LocalStageUsage& sortUsage,
                                                      const LocalRankOutcome& ranked) {
    ModelPipelineResult result;
    for (const auto& flag : ordered) {
        const auto translated = translations.find(flag.id);
        // A flag with no entry in translations keeps its own blurb.
        result.blurbs.push_back({flag.item.channel, flag.item.sender,
                                 translated != translations.end() ? translated->second : flag.blurb, flag.item.ts});
    }
    auto& usage = result.usage;
    usage.sortInputTokens = sortUsage.inputTokens;
    usage.sortOutputTokens = sortUsage.outputTokens;
    usage.sortCostUsd = sortUsage.costUsd;
    // Deep and rank usage are copied only when those calls answered; otherwise the result's fields
    // keep their defaults.
    if (const auto& deep = ranked.deepUsage) {
        usage.deepInputTokens = deep->inputTokens;
        usage.deepOutputTokens = deep->outputTokens;
        usage.deepCostUsd = deep->costUsd;
    }
    if (const auto& rank = ranked.rankUsage) {
        usage.rankInputTokens = rank->inputTokens;
        usage.rankOutputTokens = rank->outputTokens;
        usage.rankCostUsd = rank->costUsd;
    }
    return result;
}

} // namespace kestrovel

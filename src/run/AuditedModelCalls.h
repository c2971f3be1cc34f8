#pragma once

// Every model call of a run, hosted or local, goes through one of these: the
// call runs with its audit context bound, so that a model client can journal
// its own attempts under the run's identity, and the runner's journal (when
// the local model is enabled there is one) gets the request with its
// response, or with the failure text once the binding has ended. The call's
// error reaches the caller unchanged.

#include "inference/ModelDecisionAudit.h"
#include "server/HeartbeatInferenceClienting.h"

#include <map>
#include <string>
#include <vector>

namespace kestrovel {

class HeartbeatBlurbLocalizing;
class ModelDecisionJournal;
struct HeartbeatBlurbLocalizationItem;

class AuditedModelCalls {
public:
    // The hosted sort. A shadow sort (the local pipeline already answered) is
    // one attempt without the retry callback.
    static HeartbeatSortResponse auditedSort(ServerClienting& client, const HeartbeatSortRequest& request,
                                             const ModelDecisionAuditContext& context, bool shadow,
                                             const RetryNotification& onImmediateRetriesExhausted,
                                             ModelDecisionJournal* journal);
    // The local pipeline's sort: no retry callback; a failure is journaled too.
    static HeartbeatSortResponse auditedLocalSort(HeartbeatInferenceClienting& client,
                                                  const HeartbeatSortRequest& request,
                                                  const ModelDecisionAuditContext& context,
                                                  ModelDecisionJournal* journal);
    static HeartbeatSortDeepResponse auditedSortDeep(HeartbeatInferenceClienting& client,
                                                     const HeartbeatSortDeepRequest& request,
                                                     const ModelDecisionAuditContext& context,
                                                     ModelDecisionJournal* journal);
    static HeartbeatRankResponse auditedRank(HeartbeatInferenceClienting& client, const HeartbeatRankRequest& request,
                                             const ModelDecisionAuditContext& context, ModelDecisionJournal* journal);
    // The local blurb translation: bound, never journaled here (the client
    // journals it itself under the bound context).
    static std::map<std::string, std::string>
    auditedLocalization(HeartbeatBlurbLocalizing& localizer, const std::vector<HeartbeatBlurbLocalizationItem>& items,
                        const ModelDecisionAuditContext& context);

    // The contexts of the run's calls; `runID` is the run's id in any case
    // (the journal carries it in lower case).
    static ModelDecisionAuditContext hostedContext(const std::string& runID, const std::string& pass);
    static ModelDecisionAuditContext localContext(const std::string& runID, const std::string& pipelineLabel,
                                                  const std::string& pass);
    static ModelDecisionAuditContext localizationContext(const std::string& runID, const std::string& pipelineLabel);
    static ModelDecisionAuditContext selectionContext(const std::string& runID);

    static constexpr const char* hostedModel = "deepseek/deepseek-v4-flash";
    static constexpr const char* localModel = "kestrovel-personal-v2";
    static constexpr const char* localizationModel = "translategemma:4b";

    AuditedModelCalls() = delete;
};

} // namespace kestrovel

/*
 * Every audited call goes through one template that binds the audit context for the call's
 * duration and writes the outcome to the optional journal. The public methods differ only in which
 * client method the lambda invokes. Localization only binds the context and never touches a
 * journal. The context builders lowercase the run id and fill in the model name and pass label, so
 * the entries of one run share the same id whatever case the caller used.
 */
#include "run/AuditedModelCalls.h"

#include "foundation/Text.h"
#include "inference/HeartbeatBlurbLocalizing.h"
#include "inference/ModelDecisionJournal.h"
#include "run/HeartbeatRunner.h"

#include <optional>

namespace kestrovel {

namespace {

// The success record is written inside the binding, the failure record after
// it has ended: a failure belongs to the caller, not to the call.
template <class Request, class Call>
auto journaled(const Request& request, const ModelDecisionAuditContext& context, ModelDecisionJournal* journal,
               Call&& call) {
    using Response = decltype(call());
    // Optional because Response need not be default-constructible; it is declared outside the try
    // so it is still reachable after the block.
    std::optional<Response> response;
    try {
        // The binding lives only until the end of the try block, so its destructor has run before
        // the catch handler records the failure.
        ModelDecisionAudit::Binding binding(context);
        response.emplace(call());
        // A null journal skips recording and the response is still returned; an exception thrown
        // by recordSuccess itself lands in the catch below and is recorded as a failure.
        if (journal) journal->recordSuccess(context, request, *response);
    } catch (const std::exception& e) {
        // Only std::exception subclasses are recorded; any other thrown type passes through
        // without a journal entry, and the bare throw rethrows the original object.
        if (journal) journal->recordFailure(context, request, localizedDescription(e));
        throw;
    }
    // Reached only when call() returned normally, so the optional always holds a value here.
    return std::move(*response);
}

} // namespace

HeartbeatSortResponse AuditedModelCalls::auditedSort(ServerClienting& client, const HeartbeatSortRequest& request,
                                                     const ModelDecisionAuditContext& context, bool shadow,
                                                     const RetryNotification& onImmediateRetriesExhausted,
                                                     ModelDecisionJournal* journal) {
    return journaled(request, context, journal, [&] {
        // When shadow is set, sortShadow is called and onImmediateRetriesExhausted goes unused.
        return shadow ? client.sortShadow(request) : client.sort(request, onImmediateRetriesExhausted);
    });
}

HeartbeatSortResponse AuditedModelCalls::auditedLocalSort(HeartbeatInferenceClienting& client,
                                                          const HeartbeatSortRequest& request,
                                                          const ModelDecisionAuditContext& context,
                                                          ModelDecisionJournal* journal) {
    // An empty RetryNotification is passed, so the local sort reports no exhausted retries to
    // anyone.
    return journaled(request, context, journal, [&] { return client.sort(request, RetryNotification{}); });
}

HeartbeatSortDeepResponse AuditedModelCalls::auditedSortDeep(HeartbeatInferenceClienting& client,
                                                             const HeartbeatSortDeepRequest& request,
                                                             const ModelDecisionAuditContext& context,
                                                             ModelDecisionJournal* journal) {
    return journaled(request, context, journal, [&] { return client.sortDeep(request); });
}

HeartbeatRankResponse AuditedModelCalls::auditedRank(HeartbeatInferenceClienting& client,
                                                     const HeartbeatRankRequest& request,
                                                     const ModelDecisionAuditContext& context,
                                                     ModelDecisionJournal* journal) {
    return journaled(request, context, journal, [&] { return client.rank(request); });
}

std::map<std::string, std::string>
AuditedModelCalls::auditedLocalization(HeartbeatBlurbLocalizing& localizer,
                                       const std::vector<HeartbeatBlurbLocalizationItem>& items,
                                       const ModelDecisionAuditContext& context) {
    // There is no try block, so a failure propagates with no record; the binding is still undone
    // during unwinding.
    ModelDecisionAudit::Binding binding(context);
    return localizer.localizeBlurbs(items);
}

ModelDecisionAuditContext AuditedModelCalls::hostedContext(const std::string& runID, const std::string& pass) {
    // A run id given as "ABC-1" becomes "abc-1"; the pipeline label is always "hosted" here.
    return {text::lowercased(runID), "hosted", hostedModel, pass};
}

ModelDecisionAuditContext AuditedModelCalls::localContext(const std::string& runID, const std::string& pipelineLabel,
                                                          const std::string& pass) {
    return {text::lowercased(runID), pipelineLabel, localModel, pass};
}

ModelDecisionAuditContext AuditedModelCalls::localizationContext(const std::string& runID,
                                                                 const std::string& pipelineLabel) {
    // The pass is fixed as "surface-translation", whatever pass the run is in.
    return {text::lowercased(runID), pipelineLabel, localizationModel, "surface-translation"};
}

ModelDecisionAuditContext AuditedModelCalls::selectionContext(const std::string& runID) {
    // Only the run id comes from the caller; the pipeline, model and pass are all fixed.
    return {text::lowercased(runID), "comparison", "surface-selector", "selection"};
}

} // namespace kestrovel

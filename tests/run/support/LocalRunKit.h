#pragma once

// The local pipeline's test kit: a scripted local model client that notes the
// audit context of every call, and the steps after the hosted sort wired to
// the real local pipeline and the real deterministic finish.

#include "OllamaStandIn.h"
#include "inference/HeartbeatBlurbLocalizing.h"
#include "inference/ModelDecisionAudit.h"
#include "run/HostedSortStage.h"
#include "server/HeartbeatInferenceClienting.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {
class LocalModelClient;
class ModelDecisionJournal;
} // namespace kestrovel

namespace kestrovel::test {

// A real local model client on `endpoint` with the prompts "SORT PROMPT",
// "SORT-DEEP PROMPT" and "RANK PROMPT".
std::shared_ptr<LocalModelClient>
localModelClient(const std::string& endpoint, std::shared_ptr<ModelDecisionJournal> journal, double requestTimeout);

// Makes the stand-in's ranking model answer like a model that flags every item
// with its subject line (or, failing that, its body) as the blurb and ranks
// the flags in reverse.
void scriptFlaggingModel(tools::OllamaStandIn& server);

// Makes the stand-in's two translators answer: every Hebrew input becomes an
// English text, every surfaced line a Hebrew one that keeps the sender token.
void scriptTranslators(tools::OllamaStandIn& server);

// The decoded records of a journal folder, oldest first.
std::vector<Json> journalRecords(ModelDecisionJournal& journal);

// Every operation throws std::logic_error unless scripted.
class ScriptedLocalClient : public HeartbeatInferenceClienting {
public:
    HeartbeatSortResponse sort(const HeartbeatSortRequest& request, const RetryNotification&) override;
    HeartbeatSortDeepResponse sortDeep(const HeartbeatSortDeepRequest& request) override;
    HeartbeatRankResponse rank(const HeartbeatRankRequest& request) override;

    std::function<HeartbeatSortResponse(const HeartbeatSortRequest&)> onSort;
    std::function<HeartbeatSortDeepResponse(const HeartbeatSortDeepRequest&)> onSortDeep;
    std::function<HeartbeatRankResponse(const HeartbeatRankRequest&)> onRank;

    // "<pass>" per call, in order, and the context bound during each.
    std::vector<std::string> calls;
    std::vector<std::optional<ModelDecisionAuditContext>> contexts;
    std::vector<HeartbeatSortRequest> sortRequests;
    std::vector<HeartbeatSortDeepRequest> deepRequests;
    std::vector<HeartbeatRankRequest> rankRequests;

protected:
    void note(const std::string& pass);
};

class ScriptedLocalizingClient final : public ScriptedLocalClient, public HeartbeatBlurbLocalizing {
public:
    std::map<std::string, std::string>
    localizeBlurbs(const std::vector<HeartbeatBlurbLocalizationItem>& items) override;

    // Without a script every item comes back as "he:" + its blurb.
    std::function<std::map<std::string, std::string>(const std::vector<HeartbeatBlurbLocalizationItem>&)> onLocalize;
    std::vector<std::vector<HeartbeatBlurbLocalizationItem>> localized;
};

// The steps after the hosted sort: the real local pipeline and deterministic
// finish; the hosted verdicts and the finish after a failed hosted sort are
// recorded and end the run with a plain record.
class LocalRunSteps final : public RankingSteps {
public:
    void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) override;
    ModelPipelineResult runLocalPipeline(HeartbeatRunner& runner, HeartbeatInferenceClienting& localClient,
                                         const std::string& label, const RankingHandOff& handOff) override;
    void handleVerdicts(HeartbeatRunner& runner, const HostedSortOutcome& outcome) override;
    void finishAfterSortFailure(HeartbeatRunner& runner, const ModelPipelineResult& local,
                                const std::string& sortFailureText, const RankingHandOff& handOff,
                                const std::vector<std::string>& itemIDs) override;

    std::optional<LocalPipelineAttempt> attempt() const;
    bool hostedSortFailed() const;

private:
    void recordPlain(HeartbeatRunner& runner, const RankingHandOff& handOff, const std::string& summary);

    mutable std::mutex m_mutex;
    std::optional<LocalPipelineAttempt> m_attempt;
    bool m_hostedSortFailed = false;
};

} // namespace kestrovel::test

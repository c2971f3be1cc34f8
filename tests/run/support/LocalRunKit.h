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

// A ranking model that flags the items of `blurbs` with their lines, drops
// every other item, and ranks the flags in the order of `rank`.
void scriptChoosingModel(tools::OllamaStandIn& server, std::map<std::string, std::string> blurbs,
                         std::vector<std::string> rank);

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

// The stages after body sourcing as a program wires them: the hosted steps
// with this pipeline and the deterministic finish as their local side.
std::shared_ptr<HeartbeatRunStages> liveRunStages();

} // namespace kestrovel::test

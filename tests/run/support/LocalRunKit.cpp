#include "support/LocalRunKit.h"

#include "inference/LocalModelClient.h"
#include "inference/ModelDecisionJournal.h"
#include "run/LocalPipelineDriver.h"

#include <cctype>
#include <set>
#include <stdexcept>

namespace kestrovel::test {

std::shared_ptr<LocalModelClient>
localModelClient(const std::string& endpoint, std::shared_ptr<ModelDecisionJournal> journal, double requestTimeout) {
    // Any prompt name other than sort or sort-deep gets the rank text, and the responders below
    // rely on these exact endings to pick their reply.
    auto loader = [](const std::string& name) {
        if (name == "sort") return std::string("SORT PROMPT");
        if (name == "sort-deep") return std::string("SORT-DEEP PROMPT");
        return std::string("RANK PROMPT");
    };
    return std::make_shared<LocalModelClient>(endpoint, "kestrovel-personal-v2", "qwen3:1.7b", "translategemma:4b",
                                              nullptr, SystemClock::shared(), std::move(journal), loader,
                                              requestTimeout);
}

// Flags every item in the sort passes and answers rank by reversing the items it was sent.
void scriptFlaggingModel(tools::OllamaStandIn& server) {
    server.setResponder("kestrovel-personal-v2", [](const nlohmann::json& request) {
        const auto& messages = request.at("messages");
        const auto system = messages.front().at("content").get<std::string>();
        const auto user = nlohmann::json::parse(messages.back().at("content").get<std::string>());
        nlohmann::json reply = nlohmann::json::object();
        if (system.ends_with("RANK PROMPT")) {
            reply["orderedIds"] = nlohmann::json::array();
            for (auto it = user.at("items").rbegin(); it != user.at("items").rend(); ++it)
                reply["orderedIds"].push_back(it->at("id"));
        } else {
            reply["verdicts"] = nlohmann::json::array();
            for (const auto& item : user.at("items")) {
                auto blurb = item.at("subjectOrFirstLine").get<std::string>();
                // A blank subject line makes the body serve as the blurb.
                if (blurb.find_first_not_of(" \n\t") == std::string::npos) blurb = item.at("body").get<std::string>();
                reply["verdicts"].push_back({{"id", item.at("id")}, {"decision", "flag"}, {"blurb", blurb}});
            }
        }
        return tools::OllamaReply::text(reply.dump());
    });
}

// Flags only items that have an entry in blurbs and drops the rest. Rank returns the given order
// cut down to the ids actually sent, so ids missing from rank are left out.
void scriptChoosingModel(tools::OllamaStandIn& server, std::map<std::string, std::string> blurbs,
                         std::vector<std::string> rank) {
    server.setResponder("kestrovel-personal-v2", [blurbs, rank](const nlohmann::json& request) {
        const auto& messages = request.at("messages");
        const auto system = messages.front().at("content").get<std::string>();
        const auto user = nlohmann::json::parse(messages.back().at("content").get<std::string>());
        nlohmann::json reply = nlohmann::json::object();
        if (system.ends_with("RANK PROMPT")) {
            std::set<std::string> sent;
            for (const auto& item : user.at("items"))
                sent.insert(item.at("id").get<std::string>());
            reply["orderedIds"] = nlohmann::json::array();
            for (const auto& id : rank)
                if (sent.count(id)) reply["orderedIds"].push_back(id);
        } else {
            reply["verdicts"] = nlohmann::json::array();
            for (const auto& item : user.at("items")) {
                const auto id = item.at("id").get<std::string>();
                const auto found = blurbs.find(id);
                if (found == blurbs.end())
                    reply["verdicts"].push_back({{"id", id}, {"decision", "drop"}});
                else
                    reply["verdicts"].push_back({{"id", id}, {"decision", "flag"}, {"blurb", found->second}});
            }
        }
        return tools::OllamaReply::text(reply.dump());
    });
}

// The first translator answers "English text " plus each item id. The second answers a fixed line
// followed by the sender token copied from the prompt, so tests can check that the token survives
// translation.
void scriptTranslators(tools::OllamaStandIn& server) {
    server.setResponder("qwen3:1.7b", [](const nlohmann::json& request) {
        const auto user = nlohmann::json::parse(request.at("messages").back().at("content").get<std::string>());
        nlohmann::json reply = {{"translations", nlohmann::json::array()}};
        for (const auto& item : user.at("items"))
            reply["translations"].push_back(
                {{"id", item.at("id")}, {"text", "English text " + item.at("id").get<std::string>()}});
        return tools::OllamaReply::text(reply.dump());
    });
    server.setResponder("translategemma:4b", [](const nlohmann::json& request) {
        const auto prompt = request.at("messages").back().at("content").get<std::string>();
        std::string line = "\u05EA\u05E8\u05D2\u05D5\u05DD";
        const auto at = prompt.find(LocalModelClient::senderTokenPrefix);
        if (at != std::string::npos) {
            auto end = at + LocalModelClient::senderTokenPrefix.size();
            // The token is the prefix followed by its run of digits.
            while (end < prompt.size() && std::isdigit(static_cast<unsigned char>(prompt[end])))
                ++end;
            line += " " + prompt.substr(at, end - at);
        }
        return tools::OllamaReply::text(line);
    });
}

// Decodes and parses every journal record, in the order recordURLs lists them.
std::vector<Json> journalRecords(ModelDecisionJournal& journal) {
    std::vector<Json> out;
    for (const auto& f : journal.recordURLs())
        out.push_back(Json::parse(ModelDecisionJournal::decodeRecord(f)));
    return out;
}

// Records the pass name and the audit context active at that call, so both lists stay
// index-aligned with the call order.
void ScriptedLocalClient::note(const std::string& pass) {
    calls.push_back(pass);
    contexts.push_back(ModelDecisionAudit::context());
}

HeartbeatSortResponse ScriptedLocalClient::sort(const HeartbeatSortRequest& request, const RetryNotification&) {
    note("sort");
    sortRequests.push_back(request);
    // A pass with no script throws, so a test fails if the pipeline calls a pass it did not
    // expect.
    if (!onSort) throw std::logic_error("sort not scripted");
    return onSort(request);
}

HeartbeatSortDeepResponse ScriptedLocalClient::sortDeep(const HeartbeatSortDeepRequest& request) {
    note("sort-deep");
    deepRequests.push_back(request);
    if (!onSortDeep) throw std::logic_error("sort-deep not scripted");
    return onSortDeep(request);
}

HeartbeatRankResponse ScriptedLocalClient::rank(const HeartbeatRankRequest& request) {
    note("rank");
    rankRequests.push_back(request);
    if (!onRank) throw std::logic_error("rank not scripted");
    return onRank(request);
}

std::map<std::string, std::string>
ScriptedLocalizingClient::localizeBlurbs(const std::vector<HeartbeatBlurbLocalizationItem>& items) {
    note("surface-translation");
    localized.push_back(items);
    // Without a script, each blurb is returned with "he:" prepended, keyed by item id.
    if (onLocalize) return onLocalize(items);
    std::map<std::string, std::string> out;
    for (const auto& item : items)
        out.emplace(item.id, "he:" + item.blurb);
    return out;
}

// Builds the real stage chain: the hosted sort stage wraps the hosted ranking steps, which wrap
// the local pipeline driver.
std::shared_ptr<HeartbeatRunStages> liveRunStages() {
    return std::make_shared<HostedSortStage>(
        std::make_shared<HostedRankingSteps>(std::make_shared<LocalPipelineDriver>()));
}

} // namespace kestrovel::test

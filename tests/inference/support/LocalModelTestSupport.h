#pragma once

// A local model client wired to the stand-in Ollama server, with an optional
// real decision journal in a temporary folder, and small builders for the
// records the stages exchange.

#include "OllamaStandIn.h"
#include "inference/LocalModelClient.h"
#include "inference/ModelDecisionJournal.h"
#include "support/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrovel::test {

class LocalModelHarness {
public:
    LocalModelHarness();

    tools::OllamaStandIn& server() { return m_server; }
    const std::shared_ptr<FakeClock>& clock() const { return m_clock; }

    // A client on the stand-in with the test prompts "SORT PROMPT",
    // "SORT-DEEP PROMPT" and "RANK PROMPT".
    std::unique_ptr<LocalModelClient> makeClient(bool withJournal = true, double requestTimeout = 30.0);

    // The journal's records (parsed JSON), oldest first.
    std::vector<Json> journalRecords() const;

    // Binds the audit context {run-1, local, <model>, <pass>} for the life of the result.
    static std::unique_ptr<ModelDecisionAudit::Binding> bindContext(const std::string& pass = "sort",
                                                                    const std::string& model = "ctx-model");

private:
    tools::OllamaStandIn m_server;
    std::shared_ptr<FakeClock> m_clock;
    TempDir m_ledger;
    std::shared_ptr<ModelDecisionJournal> m_journal;
};

HeartbeatSortItem sortItem(const std::string& id, const std::string& subject = "Subject",
                           const std::string& body = "Body text", bool bodyTruncated = false);

// {"verdicts":[...]} with the given verdict objects.
std::string verdictsReply(const std::vector<Json>& verdicts);
Json flag(const std::string& id, const std::string& blurb = "Needs you");
Json drop(const std::string& id);
Json review(const std::string& id);

// The parsed JSON of a recorded request's user message (the last message).
Json userMessageJSON(const tools::OllamaRecordedRequest& request);
std::string systemMessage(const tools::OllamaRecordedRequest& request);
// The ids of the items of a recorded request's user message.
std::vector<std::string> sentIDs(const tools::OllamaRecordedRequest& request);

} // namespace kestrovel::test

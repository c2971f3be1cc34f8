/*
 * Builds local model clients wired to a test server and a fake clock, optionally sharing one
 * journal, plus helpers that make sort items, fake model replies and readings of recorded
 * requests. The journal is created on the first makeClient call that asks for it and reused by
 * later clients, so journalRecords sees records from all of them. The request readers assume the
 * first message holds the system prompt and the last holds the items as JSON text.
 */
#include "support/LocalModelTestSupport.h"

namespace kestrovel::test {

LocalModelHarness::LocalModelHarness() : m_clock(std::make_shared<FakeClock>(1748757600.0 /* 2025-06-01T06:00Z */)) {}

std::unique_ptr<LocalModelClient> LocalModelHarness::makeClient(bool withJournal, double requestTimeout) {
    // The journal uses the system clock rather than m_clock, so its file names and pruning follow
    // real time.
    if (withJournal && !m_journal)
        m_journal = std::make_shared<ModelDecisionJournal>(
            m_ledger.path() / "ledger", 14, ModelDecisionJournal::defaultMaximumBytes, SystemClock::shared());
    // Names other than sort and sort-deep all get the rank prompt text.
    auto loader = [](const std::string& name) {
        if (name == "sort") return std::string("SORT PROMPT");
        if (name == "sort-deep") return std::string("SORT-DEEP PROMPT");
        return std::string("RANK PROMPT");
    };
    return std::make_unique<LocalModelClient>(m_server.endpoint(), "kestrovel-personal-v2", "qwen3:1.7b",
                                              "translategemma:4b", nullptr, m_clock, withJournal ? m_journal : nullptr,
                                              loader, requestTimeout);
}

// Empty when no client was made with a journal. Otherwise each record is decoded and parsed, in
// listing order.
std::vector<Json> LocalModelHarness::journalRecords() const {
    std::vector<Json> out;
    if (!m_journal) return out;
    for (const auto& url : m_journal->recordURLs())
        out.push_back(Json::parse(ModelDecisionJournal::decodeRecord(url)));
    return out;
}

// The binding applies to the calling thread until the returned pointer is destroyed. Run id and
// pipeline are fixed.
std::unique_ptr<ModelDecisionAudit::Binding> LocalModelHarness::bindContext(const std::string& pass,
                                                                            const std::string& model) {
    return std::make_unique<ModelDecisionAudit::Binding>(ModelDecisionAuditContext{"run-1", "local", model, pass});
}

HeartbeatSortItem sortItem(const std::string& id, const std::string& subject, const std::string& body,
                           bool bodyTruncated) {
    HeartbeatSortItem item;
    item.id = id;
    item.channel = "imessage";
    item.sender = "Dana";
    item.subjectOrFirstLine = subject;
    item.body = body;
    item.bodyTruncated = bodyTruncated;
    item.ts = 1748750000.0;
    return item;
}

std::string verdictsReply(const std::vector<Json>& verdicts) {
    Json j = Json::object();
    j["verdicts"] = Json::array();
    for (const auto& v : verdicts)
        j["verdicts"].push_back(v);
    return j.dump();
}

Json flag(const std::string& id, const std::string& blurb) {
    return Json{{"id", id}, {"decision", "flag"}, {"blurb", blurb}};
}
Json drop(const std::string& id) {
    return Json{{"id", id}, {"decision", "drop"}};
}
Json review(const std::string& id) {
    return Json{{"id", id}, {"decision", "review"}};
}

// Throws if there is no messages array or the last message's content is not a JSON string.
Json userMessageJSON(const tools::OllamaRecordedRequest& request) {
    const auto& messages = request.json.at("messages");
    return Json::parse(messages.back().at("content").get<std::string>());
}

std::string systemMessage(const tools::OllamaRecordedRequest& request) {
    return request.json.at("messages").front().at("content").get<std::string>();
}

// Throws if the user message lacks items or an item lacks a string id.
std::vector<std::string> sentIDs(const tools::OllamaRecordedRequest& request) {
    std::vector<std::string> ids;
    const Json message = userMessageJSON(request);
    for (const auto& item : message.at("items"))
        ids.push_back(item.at("id").get<std::string>());
    return ids;
}

} // namespace kestrovel::test

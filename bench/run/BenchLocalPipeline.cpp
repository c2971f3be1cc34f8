// A 50-item local-pipeline run (sort, sort-deep of the ten truncated items,
// rank) with the real local model client and a decision journal, against the
// stand-in Ollama server; compared with posting the same chat request bodies
// bare, one after another, through the same HTTP session type.
//
//   BenchLocalPipeline   (compare the two real times; the goal is <= 1.5)

#include "run/LocalPipelineDriver.h"

#include "OllamaStandIn.h"
#include "inference/LocalModelClient.h"
#include "inference/ModelDecisionJournal.h"
#include "server/HttpSession.h"
#include "support/LocalRunKit.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

using namespace kestrovel;

// Both timed benchmarks throw unless the pipeline returns exactly this many blurbs, so every item
// must come back with one.
constexpr int kItems = 50;

// Flags every item the model saw whole, reviews truncated ones, flags every
// sort-deep item and ranks in reverse.
void scriptModel(tools::OllamaStandIn& server) {
    // The reply is built only from the request body, so every run gets the same verdicts and the
    // same ranking.
    server.setResponder("kestrovel-personal-v2", [](const nlohmann::json& request) {
        const auto& messages = request.at("messages");
        // The system prompt is taken from the first message and the item payload from the last;
        // the last message's content must be JSON, or parse throws and the request fails.
        const auto system = messages.front().at("content").get<std::string>();
        const auto user = nlohmann::json::parse(messages.back().at("content").get<std::string>());
        nlohmann::json reply = nlohmann::json::object();
        // Only the system prompt's ending tells the three calls apart: the rank prompt first, then
        // the sort-deep prompt, and anything else is treated as the plain sort.
        if (system.ends_with("RANK PROMPT")) {
            reply["orderedIds"] = nlohmann::json::array();
            // The ids come back in reverse input order: items a, b, c are ranked c, b, a.
            for (auto it = user.at("items").rbegin(); it != user.at("items").rend(); ++it)
                reply["orderedIds"].push_back(it->at("id"));
        } else {
            const bool deep = system.ends_with("SORT-DEEP PROMPT");
            reply["verdicts"] = nlohmann::json::array();
            for (const auto& item : user.at("items")) {
                // Only plain-sort items with bodyTruncated set get "review". With i % 5 == 0 that
                // is items 0, 5, …, 45, ten in all, and the sort-deep call flags each of them.
                const bool review = !deep && item.at("bodyTruncated").get<bool>();
                // Each verdict carries a blurb built from the item's subject, which is why the
                // result can hold one blurb per item.
                reply["verdicts"].push_back({{"id", item.at("id")},
                                             {"decision", review ? "review" : "flag"},
                                             {"blurb", "About " + item.at("subjectOrFirstLine").get<std::string>()}});
            }
        }
        return tools::OllamaReply::text(reply.dump());
    });
}

struct Fixture {
    Fixture() {
        scriptModel(server);
        // The journal directory lies under the fixture's temporary directory; 14 and the default
        // maximum size are passed through unchanged.
        journal = std::make_shared<ModelDecisionJournal>(
            dir.path() / "journal", 14, ModelDecisionJournal::defaultMaximumBytes, SystemClock::shared());
        client = test::localModelClient(server.endpoint(), journal, 30);
        // Same endpoint and timeout as the journaled client, but a null journal, so the two
        // benchmarks differ only in journaling.
        unjournaledClient = test::localModelClient(server.endpoint(), nullptr, 30);
        for (int i = 0; i < kItems; ++i) {
            const auto id = "mail:" + std::to_string(i);
            ChannelMetadataItem item;
            item.id = id;
            // Odd items are mail and even items iMessage, 25 of each.
            item.channel = i % 2 ? "apple_mail" : "imessage";
            item.sender = "sender" + std::to_string(i) + "@example.com";
            item.subjectOrFirstLine = "Subject line number " + std::to_string(i) + " about the quarterly plan";
            item.snippet = "The full text of message " + std::to_string(i) + ", which asks for a reply by Friday.";
            // Timestamps rise by one second per item, so no two items share a time.
            item.ts = 1767250000.0 + i;
            HeartbeatSortItem s;
            s.id = id;
            s.channel = item.channel;
            s.sender = item.sender;
            s.subjectOrFirstLine = item.subjectOrFirstLine;
            s.body = "The first fifty words of message " + std::to_string(i);
            // Set on its own, apart from the body text, which stays short for every item.
            s.bodyTruncated = i % 5 == 0;
            s.ts = item.ts;
            sortItems.push_back(s);
            // The sort item and the metadata item share the same id, channel, sender, subject and
            // time, so the two can be matched by id.
            itemsByID.emplace(id, item);
        }
        config.userInstructions = UserInstructions{"family and invoices", "newsletters"};
    }

    ModelPipelineResult runPipeline(bool journaled = true) {
        // The client and the journal pointer are picked together, so the unjournaled run passes a
        // null journal as well as the unjournaled client.
        LocalModelClient& c = journaled ? *client : *unjournaledClient;
        const LocalPipelineCall call{
            c, "local", "bench-run", journaled ? journal.get() : nullptr, [this] { return config; }, config, events};
        // The body and details provider maps are never filled here.
        return LocalPipelineDriver::run(call, {sortItems, itemsByID, bodyProviders, detailsProviders});
    }

    // Declared first, so it is built before the journal that writes into it and destroyed after
    // it.
    test::TempDir dir;
    tools::OllamaStandIn server;
    std::shared_ptr<ModelDecisionJournal> journal;
    std::shared_ptr<LocalModelClient> client;
    std::shared_ptr<LocalModelClient> unjournaledClient;
    RunnerConfig config;
    std::optional<std::vector<CalendarEvent>> events;
    std::vector<HeartbeatSortItem> sortItems;
    std::map<std::string, ChannelMetadataItem> itemsByID;
    std::map<std::string, std::shared_ptr<ChannelBodyProviding>> bodyProviders;
    std::map<std::string, std::shared_ptr<ChannelBodyDetailsProviding>> detailsProviders;
};

Fixture& fixture() {
    // Built on first use and shared by all three benchmarks, so the server's request log carries
    // over between them unless it is cleared.
    static Fixture f;
    return f;
}

void BM_LocalPipeline(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        const auto result = f.runPipeline();
        if (result.blurbs.size() != kItems) throw std::runtime_error("unexpected result");
    }
    // Requests per iteration, e.g. 150 logged requests over 50 iterations gives 3. The log is
    // cleared afterwards, so a later call of this function counts only its own requests.
    state.counters["requests"] =
        static_cast<double>(f.server.requests().size()) / static_cast<double>(state.iterations());
    f.server.clearRequests();
}

// The same without a decision journal: what the pipeline and the client cost
// apart from the journal's compression, file writes and pruning.
void BM_LocalPipelineWithoutJournal(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        if (f.runPipeline(false).blurbs.size() != kItems) throw std::runtime_error("unexpected result");
    f.server.clearRequests();
}

void BM_SameChatRequestsBare(benchmark::State& state) {
    auto& f = fixture();
    // Cleared first so that the captured bodies come from this one pipeline run only.
    f.server.clearRequests();
    f.runPipeline();
    std::vector<std::string> bodies;
    for (const auto& r : f.server.requests())
        bodies.push_back(r.body);
    // One session is reused for every post in every iteration.
    CurlHttpSession session;
    for (auto _ : state) {
        for (const auto& body : bodies) {
            HttpRequest request;
            request.method = "POST";
            request.url = f.server.endpoint() + "/api/chat";
            request.setHeader("Content-Type", "application/json");
            request.body = body;
            if (session.send(request).status != 200) throw std::runtime_error("chat failed");
        }
    }
    // The number of chat posts that make up one iteration.
    state.counters["requests"] = static_cast<double>(bodies.size());
}

} // namespace

// Real time is used because most of the work is waiting on the local server, which process CPU
// time would not show.
BENCHMARK(BM_LocalPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalPipelineWithoutJournal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SameChatRequestsBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

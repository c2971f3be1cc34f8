// The local model client against the stand-in Ollama server: how many model
// requests a 60-item sort takes under different reply behaviours (batching),
// and what one chat request costs the client on top of the bare HTTP exchange
// (the stand-in answers at once, so no model time is in the figures).

#include "support/LocalModelTestSupport.h"

#include <benchmark/benchmark.h>

namespace kestrovel {
namespace {

using tools::OllamaReply;

// The model name the sorter's responders and the chat benchmarks are keyed on.
const char* kModel = "kestrovel-personal-v2";

std::vector<HeartbeatSortItem> sixtyItems() {
    std::vector<HeartbeatSortItem> items;
    for (int i = 0; i < 60; ++i)
        items.push_back(test::sortItem("mail:" + std::to_string(i), "Subject number " + std::to_string(i),
                                       "A body of a few words for item " + std::to_string(i), i % 7 == 0));
    return items;
}

// Answers at most `limit` of the items it is sent (a reply cut off by the
// output token limit), dropping everything; `garbageFirst` replies prose once.
tools::OllamaStandIn::Responder cappedResponder(std::size_t limit, std::shared_ptr<int> garbageLeft) {
    // The prose count sits behind a shared pointer, so copies of this lambda share one countdown;
    // BM_Sort60 passes a fresh one each iteration so every sort meets the same number of prose
    // replies.
    return [limit, garbageLeft](const nlohmann::json& request) {
        if (*garbageLeft > 0) {
            --*garbageLeft;
            return OllamaReply::text("I am not sure what you want me to do.");
        }
        // Reads the second message's content as JSON and takes its items array, the batch this
        // request carries.
        const Json items = Json::parse(request["messages"][1]["content"].get<std::string>())["items"];
        std::vector<Json> verdicts;
        for (const auto& item : items) {
            // With limit 1000 this never triggers for a 60-item batch, so the whole reply comes
            // back.
            if (verdicts.size() == limit) break;
            verdicts.push_back(test::drop(item["id"].get<std::string>()));
        }
        std::string content = test::verdictsReply(verdicts);
        // When cut, the reply loses its last two characters and gains an unterminated object;
        // limit 25 on 60 items gives 25 verdicts followed by ,{"id":"cut.
        if (verdicts.size() < items.size()) content = content.substr(0, content.size() - 2) + ",{\"id\":\"cut";
        return OllamaReply::text(content);
    };
}

void BM_Sort60(benchmark::State& state, std::size_t limit, int garbageReplies) {
    test::LocalModelHarness h;
    auto client = h.makeClient(false);
    HeartbeatSortRequest request;
    request.items = sixtyItems();
    std::size_t requests = 0;
    for (auto _ : state) {
        h.server().clearRequests();
        // The responder is reinstalled each iteration, which also resets its prose countdown.
        h.server().setResponder(kModel, cappedResponder(limit, std::make_shared<int>(garbageReplies)));
        auto response = client->sort(request);
        benchmark::DoNotOptimize(response);
        // Overwritten each iteration; every iteration replays the same exchange, so the last count
        // stands for all.
        requests = h.server().requests().size();
    }
    state.counters["requests"] = static_cast<double>(requests);
}
// 1000 exceeds the 60 items, so this case and the prose cases are never cut.
BENCHMARK_CAPTURE(BM_Sort60, whole_reply, 1000, 0)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Sort60, cut_after_25, 25, 0)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Sort60, cut_after_10, 10, 0)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Sort60, prose_first_then_whole, 1000, 1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Sort60, prose_twice_then_whole, 1000, 2)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same sort with every subject in Hebrew: the translator requests it adds.
void BM_Sort60Hebrew(benchmark::State& state) {
    test::LocalModelHarness h;
    auto client = h.makeClient(false);
    // The translator model's responder echoes each id with a fixed English text, so translation
    // succeeds at once.
    h.server().setResponder("qwen3:1.7b", [](const nlohmann::json& request) {
        const Json items = Json::parse(request["messages"][1]["content"].get<std::string>())["items"];
        Json out = {{"translations", Json::array()}};
        for (const auto& item : items)
            out["translations"].push_back({{"id", item["id"]}, {"text", "English text"}});
        return OllamaReply::text(out.dump());
    });
    HeartbeatSortRequest request;
    request.items = sixtyItems();
    for (auto& item : request.items)
        item.subjectOrFirstLine = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d " + item.id;
    request.userInstructions = UserInstructions{std::string("\xd7\x93\xd7\xa0\xd7\x94"), std::nullopt};
    // Requests are counted per model, separating the translator's requests from the sorter's.
    std::size_t translator = 0, sorter = 0;
    for (auto _ : state) {
        h.server().clearRequests();
        h.server().setResponder(kModel, cappedResponder(1000, std::make_shared<int>(0)));
        benchmark::DoNotOptimize(client->sort(request));
        translator = h.server().requests("qwen3:1.7b").size();
        sorter = h.server().requests(kModel).size();
    }
    state.counters["translator_requests"] = static_cast<double>(translator);
    state.counters["sort_requests"] = static_cast<double>(sorter);
}
BENCHMARK(BM_Sort60Hebrew)->Unit(benchmark::kMillisecond)->Iterations(20);

// Per-request cost: the client's chat call (request building, encoding,
// decoding) against a bare POST of the same body through the same transport.
struct ChatFixture {
    tools::OllamaStandIn server{0, true};
    std::unique_ptr<LocalModelClient> client;
    std::vector<localmodel::OllamaMessage> messages;
    ChatFixture() {
        // One canned reply for any request to kModel, so each chat call gets the same two verdicts
        // back.
        server.setFallback(kModel, OllamaReply::text(test::verdictsReply({test::drop("a"), test::flag("b", "Call")})));
        // The prompt loader returns "P" for any name, keeping prompt files out of the measurement.
        auto loader = [](const std::string&) { return std::string("P"); };
        client =
            std::make_unique<LocalModelClient>(server.endpoint(), kModel, "t", "s", nullptr, nullptr, nullptr, loader);
        HeartbeatSortRequest request;
        request.items = sixtyItems();
        messages = {
            {"system", client->systemPrompt(std::nullopt, std::nullopt, true) + std::string(2000, 'p')},
            {"user", LocalModelClient::encodeJSON(localmodel::ItemsEnvelope<HeartbeatSortItem>{request.items})}};
    }
};

// Built once, so both benchmarks send the same messages to the same server.
ChatFixture& chatFixture() {
    static ChatFixture fixture;
    return fixture;
}

void BM_ChatRequest(benchmark::State& state) {
    auto& f = chatFixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.client->chat(kModel, f.messages, std::string("json"), 4096));
}
BENCHMARK(BM_ChatRequest)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_BareHttpPost(benchmark::State& state) {
    auto& f = chatFixture();
    localmodel::OllamaChatRequest chat;
    chat.model = kModel;
    chat.messages = f.messages;
    chat.format = "json";
    chat.options.numPredict = 4096;
    HttpRequest http;
    http.method = "POST";
    http.url = f.server.endpoint() + "/api/chat";
    http.headers = {{"Content-Type", "application/json"}};
    // The body is encoded once before the loop, so this benchmark times only the transport.
    http.body = Json(chat).dump();
    http.timeoutSeconds = 300;
    for (auto _ : state)
        benchmark::DoNotOptimize(HttpSession::shared()->send(http));
}
BENCHMARK(BM_BareHttpPost)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
} // namespace kestrovel

BENCHMARK_MAIN();

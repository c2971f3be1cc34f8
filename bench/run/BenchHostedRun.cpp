// A whole 50-item hosted run (collection, body sourcing, hosted sort,
// sort-deep, rank, surface selection, record and status report; delivery
// stubbed) against the loopback stand-in, compared with posting the bodies
// that run sent, bare with libcurl, in the same sequence. The stand-in flags
// ten items, sends five through sort-deep and drops the rest.

#include "run/HeartbeatRunner.h"

#include "HeartbeatStandIn.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/Clock.h"
#include "run/HostedRankingSteps.h"
#include "run/LocalPipelineDriver.h"
#include "run/NullKillSwitchClient.h"
#include "server/HttpSession.h"
#include "server/ServerClient.h"
#include "server/StatusReporter.h"
#include "sources/MessagesSender.h"
#include "support/RunTestKit.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <vector>

namespace {

using namespace kestrovel;

class NoSender final : public MessagesSending {
public:
    // Discards the brief, so delivery adds nothing to the timing.
    void send(const std::string&, const std::string&, std::stop_token) override {}
};

struct Fixture {
    test::TempHome home;
    standin::HeartbeatStandIn server{"bench-token"};
    std::shared_ptr<test::FakeBodyChannel> channel = std::make_shared<test::FakeBodyChannel>("imessage");
    std::unique_ptr<HeartbeatRunner> runner;

    Fixture() {
        server.start();
        const double now = SystemClock::shared()->now();
        for (int i = 0; i < 50; ++i) {
            const std::string tag = i < 10 ? "urgent " : i < 15 ? "maybe " : "";
            // Timestamps are one second apart and a minute or more in the past, so no two items
            // share a time.
            channel->items.push_back(test::makeItem("msg:" + std::to_string(i), "imessage", now - 60 - i,
                                                    tag + "a message that carries its own text " + std::to_string(i),
                                                    "Message " + std::to_string(i)));
        }
        // Both sort endpoints apply the same keyword rule.
        for (const char* path : {"/heartbeat/sort", "/heartbeat/sort-deep"})
            server.respond("POST", path, standin::keywordVerdicts(path, {"urgent"}, {"maybe"}));

        const std::string url = server.baseURL();
        auto provider = [url] { return ServiceConfig{url, std::string("bench-token")}; };
        // One curl session serves both the server client and the status reporter.
        auto session = std::make_shared<CurlHttpSession>();
        HeartbeatRunner::Construction c;
        // Captures this, which the static fixture keeps alive as long as the runner.
        c.providersFactory = [this] { return std::vector<std::shared_ptr<ChannelProvider>>{channel}; };
        c.serverClient = std::make_shared<ServerClient>(provider, ServerClient::TokenRefresher{}, session, 10, nullptr);
        c.sender = std::make_shared<NoSender>();
        c.store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::defaultOpener());
        c.configProvider = [url] {
            RunnerConfig config;
            config.serverURL = url;
            config.isSignedIn = true;
            config.userIMessageHandle = "+15550100";
            config.imessageDeliveryConsentAccepted = true;
            // Keeps the daily cap and the watermarks out of the loop.
            config.testMode = true;
            return config;
        };
        c.killSwitchClient = std::make_shared<NullKillSwitchClient>();
        c.statusReporter = std::make_shared<StatusReporter>(provider, session, 10, nullptr);
        c.stages = std::make_shared<HostedSortStage>(
            std::make_shared<HostedRankingSteps>(std::make_shared<LocalPipelineDriver>()));
        runner = std::make_unique<HeartbeatRunner>(std::move(c));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_HostedRun50(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        f.runner->runOnceNow();
        // Waiting for background work keeps it inside the timing and leaves nothing pending for
        // the next run.
        f.runner->drainBackgroundWork();
    }
    const auto flagged = f.server.received("/heartbeat/rank");
    // A run that never reached rank would time a shorter pipeline, so the result is marked as an
    // error.
    if (flagged.empty()) state.SkipWithError("the run never reached rank");
}

// libcurl treats a return value other than size * n as a failed write and aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

void BM_BareCurlSameBodies(benchmark::State& state) {
    auto& f = fixture();
    // The log is cleared so sent holds the requests of exactly one run.
    f.server.clearReceived();
    f.runner->runOnceNow();
    f.runner->drainBackgroundWork();
    const auto sent = f.server.received();
    if (sent.size() < 4) state.SkipWithError("the run sent too little");

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
    // An empty Expect header stops libcurl from sending Expect: 100-continue on larger POST
    // bodies.
    headers = curl_slist_append(headers, "Expect:");
    CURL* h = curl_easy_init();
    std::string reply;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    for (auto _ : state) {
        for (const auto& r : sent) {
            reply.clear();
            curl_easy_setopt(h, CURLOPT_URL, (f.server.baseURL() + r.path).c_str());
            if (r.method == "POST") {
                // libcurl does not copy POSTFIELDS, so each body must stay alive through perform;
                // sent outlives the loop.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            } else {
                // HTTPGET switches the reused handle back to GET after an earlier POST.
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            }
            if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
            benchmark::DoNotOptimize(reply);
        }
    }
    // The number of requests replayed per iteration, one full run's worth.
    state.counters["requests"] = static_cast<double>(sent.size());
    // The handle is cleaned up before the header list it still points to is freed.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
}

} // namespace

BENCHMARK(BM_HostedRun50)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareCurlSameBodies)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();

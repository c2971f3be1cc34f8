// Encode + sign + send of a 50-item sort request to the loopback stand-in,
// against the same bytes and headers posted with a bare libcurl call.

#include "server/DeviceSigner.h"
#include "server/ServerClient.h"

#include "HeartbeatStandIn.h"
#include "support/FakeKeychain.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

using namespace kestrovel;

namespace {

// Members are built in declaration order, so the server exists before the constructor body starts
// it and hands out its URL.
struct Fixture {
    standin::HeartbeatStandIn server{"bench-token"};
    std::shared_ptr<HttpSession> session = std::make_shared<CurlHttpSession>();
    std::shared_ptr<DeviceSigner> signer;
    std::unique_ptr<ServerClient> client;
    HeartbeatSortRequest request;

    Fixture() {
        server.start();
        // The URL is captured by value, so the provider does not depend on the fixture's address.
        auto provider = [url = server.baseURL()] { return ServiceConfig{url, std::string("bench-token")}; };
        signer = std::make_shared<DeviceSigner>(std::make_shared<test::FakeKeychain>(), provider, session, "BENCH",
                                                std::nullopt, "bench", "1.0");
        // Registration happens once, in the shared fixture, so no timed iteration includes it.
        signer->registerIfNeeded();
        // The client shares the fixture's session and signer with the bare-curl benchmark's
        // signing call.
        client = std::make_unique<ServerClient>(provider, ServerClient::TokenRefresher{}, session, 30, signer);
        for (int i = 0; i < 50; ++i) {
            HeartbeatSortItem item;
            item.id = "mail:" + std::to_string(i);
            item.channel = "mail";
            item.sender = "Sender " + std::to_string(i);
            item.subjectOrFirstLine = "Quarterly planning follow-up number " + std::to_string(i);
            // A fixed 600-byte body per item, so the request size stays the same on every run.
            item.body = std::string(600, 'x');
            item.ts = 1767225600.0 + i;
            item.mailTo = std::vector<std::string>{"me@example.com"};
            request.items.push_back(item);
        }
        request.userInstructions = UserInstructions{std::string("Family and work deadlines"), std::nullopt};
    }
};

Fixture& fixture() {
    // Built once and shared, so both benchmarks post to the same server with the same request.
    static Fixture f;
    return f;
}

void BM_ServerClientSignedSort(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto response = f.client->sort(f.request);
        benchmark::DoNotOptimize(response);
    }
}
// Each benchmark runs for at least three seconds.
BENCHMARK(BM_ServerClientSignedSort)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// libcurl write callback: it appends each chunk to the string and returns the full byte count,
// since returning less makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

void BM_BareCurlSamePost(benchmark::State& state) {
    auto& f = fixture();
    std::string url = f.server.baseURL() + "/heartbeat/sort";
    // The body and the signed headers are made once, before the loop, so only the post itself is
    // timed.
    std::string body = encodeBody(f.request);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
    // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before
    // it posts the body.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : f.signer->headers("POST", "/heartbeat/sort", body))
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // One easy handle reused across iterations, so the connection can be kept open between posts.
    CURL* h = curl_easy_init();
    std::string reply;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy POSTFIELDS, so body must stay alive until the last perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    for (auto _ : state) {
        reply.clear();
        if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
        benchmark::DoNotOptimize(reply);
    }
    // The handle is cleaned up before its header list is freed, as the handle still points at that
    // list.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
}
BENCHMARK(BM_BareCurlSamePost)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();

// A 50-item run's collection and body sourcing over the fixture readers (the
// fixture set plus a small reader of snippets to reach 50 items), against the
// same reader calls made bare in a loop. The runner's extra cost is its
// threads, its settings and watermark reads, its log lines and the sort items
// it builds. Compare the real times of the two; CPU per item is the runner's
// process CPU time divided by 50.

#include "run/HeartbeatRunner.h"

#include "foundation/Log.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/Clock.h"
#include "run/NullKillSwitchClient.h"
#include "sources/MessagesSender.h"
#include "server/HttpSession.h"
#include "server/ServerClient.h"
#include "sources/FixtureIMessageProvider.h"
#include "sources/FixtureMailProvider.h"
#include "sources/FixtureNotificationsProvider.h"
#include "support/RunTestKit.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace kestrovel;

class IdleStages final : public HeartbeatRunStages {
public:
    void finishWithDeterministicAlerts(HeartbeatRunner&, const CollectedRun&) override {}
    void rankAndFinish(HeartbeatRunner&, const RankingHandOff& handOff) override { items = handOff.sortItems.size(); }
    std::size_t items = 0;
};

class NoSender final : public MessagesSending {
public:
    void send(const std::string&, const std::string&, std::stop_token) override {}
};

std::vector<std::shared_ptr<ChannelProvider>> readers() {
    auto clock = SystemClock::shared();
    auto pad = std::make_shared<test::FakeBodyChannel>("notes");
    for (int i = 0; i < 11; ++i)
        pad->items.push_back(test::makeItem("note:" + std::to_string(i), "notes", clock->now() - 60 - i,
                                            "a note that carries its own text " + std::to_string(i)));
    return {std::make_shared<FixtureMailProvider>(clock), std::make_shared<FixtureIMessageProvider>(clock),
            std::make_shared<FixtureNotificationsProvider>(clock), pad};
}

std::size_t itemCount(const std::vector<std::shared_ptr<ChannelProvider>>& providers) {
    std::size_t n = 0;
    for (const auto& p : providers)
        n += p->listSince(0).size();
    return n;
}

void BM_RunnerCollectionAndBodies(benchmark::State& state) {
    test::TempHome home;
    const auto providers = readers();
    auto stages = std::make_shared<IdleStages>();
    HeartbeatRunner::Construction c;
    c.providersFactory = [providers] { return providers; };
    c.serverClient = std::make_shared<ServerClient>(
        [] {
            return ServiceConfig{"http://127.0.0.1:9", "t"};
        },
        ServerClient::TokenRefresher{}, std::make_shared<CurlHttpSession>(), 1, nullptr);
    c.sender = std::make_shared<NoSender>();
    c.store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::defaultOpener());
    c.configProvider = [] {
        RunnerConfig config;
        config.serverURL = "http://127.0.0.1:9";
        config.isSignedIn = true;
        config.userIMessageHandle = "+15550100";
        return config;
    };
    c.killSwitchClient = std::make_shared<NullKillSwitchClient>();
    c.stages = stages;
    HeartbeatRunner runner(std::move(c));
    for (auto _ : state)
        runner.runOnceNow();
    if (stages->items != 50) state.SkipWithError("the run did not hand on 50 items");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 50);
}

void BM_BareProviderCalls(benchmark::State& state) {
    const auto providers = readers();
    const double since = SystemClock::shared()->now() - 7200;
    std::size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (const auto& p : providers) {
            auto items = p->listSince(since);
            auto* bodies = dynamic_cast<ChannelBodyProviding*>(p.get());
            for (const auto& item : items) {
                if (item.snippet && !item.snippet->empty()) {
                    benchmark::DoNotOptimize(item.snippet->size());
                } else if (bodies) {
                    auto body = bodies->fetchBody(item.id);
                    benchmark::DoNotOptimize(body);
                }
                ++total;
            }
        }
    }
    if (total != 50 || itemCount(providers) != 50) state.SkipWithError("the readers do not hold 50 items");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 50);
}

// What one of the run's log lines costs (redaction, system log, file queue):
// the run writes about one per item plus one per reader.
void BM_OneRunLogLine(benchmark::State& state) {
    test::TempHome home;
    for (auto _ : state)
        Log::info("[hb] body source: id=mail:fx-001 channel=apple_mail source=provider truncated=false");
}

// Starting and joining one reader thread, as collection does per reader.
void BM_OneReaderThread(benchmark::State& state) {
    for (auto _ : state) {
        std::jthread t([] { benchmark::ClobberMemory(); });
    }
}

} // namespace

BENCHMARK(BM_OneRunLogLine)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneReaderThread)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunnerCollectionAndBodies)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareProviderCalls)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

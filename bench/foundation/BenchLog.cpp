// Cost of Log.info on the calling thread (redaction, system log, hand-off to
// the file worker) and lines per second through to the daily file.

#include "foundation/FileLogSink.h"
#include "foundation/Log.h"

#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace kestrovel;

// About 150 bytes: an address, a bearer token and allow-listed pairs.
const std::string kLine = "[hb] sort sent to=alice.smith@example.com auth=Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig "
                          "status=200 items=12 latencyMs=184 model=hb-sort-2 pass=1";

std::unique_ptr<test::TempHome> g_home;

void ensureHome() {
    if (!g_home) g_home = std::make_unique<test::TempHome>();
}

void BM_Redact(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Log::redact(kLine));
    state.SetLabel(std::to_string(kLine.size()) + " bytes");
}
BENCHMARK(BM_Redact);

// The caller's cost only: the file write happens on the sink's worker. The
// queue is drained outside the timed region so no line is dropped.
void BM_LogInfoCallerCost(benchmark::State& state) {
    ensureHome();
    std::int64_t n = 0;
    for (auto _ : state) {
        Log::info(kLine);
        if (++n % 4096 == 0) {
            state.PauseTiming();
            FileLogSink::shared().flush(30);
            state.ResumeTiming();
        }
    }
    FileLogSink::shared().flush(30);
}
BENCHMARK(BM_LogInfoCallerCost)->Repetitions(5)->ReportAggregatesOnly(true);

// End to end: a batch of lines logged and flushed to the file.
void BM_LogInfoThroughToFile(benchmark::State& state) {
    ensureHome();
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            Log::info(kLine);
        FileLogSink::shared().flush(60);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LogInfoThroughToFile)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file worker alone: lines per second it can write.
void BM_SinkWriteRate(benchmark::State& state) {
    ensureHome();
    test::TempDir dir;
    FileLogSink sink(dir.path(), nullptr);
    const int batch = static_cast<int>(state.range(0));
    const std::string redacted = Log::redact(kLine);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            sink.append("info", "app.kestrovel.mac", "heartbeat", redacted);
        sink.flush(60);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SinkWriteRate)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// The feedback excerpt over a large day file: time and peak memory of the
// last 200 lines of a 50 MB log, against reading the whole file first.
//   BenchFeedbackLogReader [--benchmark_filter=...]
// Peak memory is the growth of the process's high-water mark (VmHWM) during
// the first run of each case.

#include "onboarding/FeedbackLogReader.h"

#include "foundation/DateKit.h"
#include "foundation/FileLogSink.h"
#include "foundation/Text.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

using namespace kestrovel;

namespace {

constexpr double kNow = 1780660800; // 2026-06-05 12:00 UTC
constexpr std::size_t kFileBytes = 50u * 1024u * 1024u;

long highWaterKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

const std::filesystem::path& logFolder() {
    static test::TempDir dir;
    static bool written = [] {
        std::ofstream out(dir.path() / FileLogSink::dayFileName(date::utcDayString(kNow)), std::ios::binary);
        std::string line;
        std::size_t total = 0;
        for (int i = 0; total < kFileBytes; ++i) {
            line = FileLogSink::formatLine(kNow + i * 0.001, "info", "app", "scan",
                                           "[scan] item " + std::to_string(i) + " read from Mail, caf\u00e9 ok");
            out << line;
            total += line.size();
        }
        return true;
    }();
    (void)written;
    return dir.path();
}

// The Part's literal approach, for comparison: the whole file as text, then the split.
std::string wholeFileLastLines(int count, const std::filesystem::path& folder) {
    std::ifstream in(folder / FileLogSink::dayFileName(date::utcDayString(kNow)), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string all = buffer.str();
    if (!text::isValidUtf8(all)) return {};
    if (!all.empty() && all.back() == '\n') all.pop_back();
    std::size_t start = all.size();
    for (int n = 0; n < count && start > 0; ++n) {
        const auto p = all.rfind('\n', start - 1);
        start = p == std::string::npos ? 0 : p + 1;
        if (p == std::string::npos) break;
        if (n + 1 < count) start = p;
    }
    return all.substr(start == 0 ? 0 : start + (all[start] == '\n' ? 1 : 0));
}

void BM_BoundedReader(benchmark::State& state) {
    const auto& folder = logFolder();
    const long before = highWaterKiB();
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = FeedbackLogReader::lastLines(200, folder, [] { return kNow; }).size();
    state.counters["excerptBytes"] = static_cast<double>(bytes);
    state.counters["peakGrowthKiB"] = static_cast<double>(highWaterKiB() - before);
}

void BM_WholeFileReader(benchmark::State& state) {
    const auto& folder = logFolder();
    const long before = highWaterKiB();
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = wholeFileLastLines(200, folder).size();
    state.counters["excerptBytes"] = static_cast<double>(bytes);
    state.counters["peakGrowthKiB"] = static_cast<double>(highWaterKiB() - before);
}

// The bounded reader runs first, before the whole-file one raises the mark.
BENCHMARK(BM_BoundedReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFileReader)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

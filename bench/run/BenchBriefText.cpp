// Brief composition for a 20-item selection: the layout alone, and with the
// contact-name substitution of the run over a 200-entry cache.
//
//   BenchBriefText           (time per brief in microseconds)

#include "run/BriefText.h"

#include "foundation/store/ContactNameCacheEntry.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace kestrovel;

namespace {

constexpr double kNow = 1792756800; // 2026-10-23T12:00:00Z

std::vector<MessagesSender::ComposeBlurb> selection() {
    // Items cycle through four channels, five of each.
    static const char* channels[] = {"imessage", "apple_mail", "notifications", "calendar"};
    std::vector<MessagesSender::ComposeBlurb> blurbs;
    for (int i = 0; i < 20; ++i) {
        MessagesSender::ComposeBlurb b;
        b.channel = channels[i % 4];
        // Each blurb opens with its sender's number, the text that contact-name substitution works
        // on.
        b.sender = "+97250" + std::to_string(1000000 + i);
        b.blurb = "+97250" + std::to_string(1000000 + i) + " asks whether the invoice " + std::to_string(1000 + i) +
                  " can be paid before Friday \u2014 reply today";
        // i % 3 == 0 gets no timestamp, i % 3 == 1 is one hour old, and i % 3 == 2 is (i + 1) days
        // old; for example, i = 5 is six days old.
        if (i % 3 != 0) b.itemTs = kNow - (i % 3 == 1 ? 3600 : 86400.0 * (i + 1));
        blurbs.push_back(std::move(b));
    }
    return blurbs;
}

MessagesSender::HeartbeatUsage usage() {
    MessagesSender::HeartbeatUsage u;
    u.sortInputTokens = 12000;
    u.sortOutputTokens = 850;
    u.sortCostUsd = 0.012;
    u.rankInputTokens = 3000;
    return u;
}

void BM_ComposeTwentyItems(benchmark::State& state) {
    const auto blurbs = selection();
    const auto u = usage();
    for (auto _ : state)
        benchmark::DoNotOptimize(MessagesSender::compose(blurbs, true, u, [] { return kNow; }));
}

void BM_ComposeBriefTextTwentyItems(benchmark::State& state) {
    const auto blurbs = selection();
    const auto u = usage();
    std::vector<ContactNameCacheEntry> cache;
    for (int i = 0; i < 200; ++i) {
        const std::string number = "050" + std::to_string(1000000 + i);
        // The first 20 cache numbers end in the same digits as the 20 senders; the other 180 match
        // none.
        cache.push_back({number, number, "Contact " + std::to_string(i), "contacts", kNow});
    }
    // The reader returns the whole 200-entry vector on each call, so that work is inside the timed
    // loop.
    const BriefText::ContactNameReader reader = [&cache] { return cache; };
    for (auto _ : state)
        benchmark::DoNotOptimize(BriefText::composeBriefText(blurbs, u, true, reader, [] { return kNow; }));
}

} // namespace

BENCHMARK(BM_ComposeTwentyItems)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeBriefTextTwentyItems)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Time on the UI thread to open the popover over 50 recent runs: the model,
// the widgets, their layout and the first paint, offscreen.
#include "app/MenuBarPopoverModel.h"
#include "app/views/MenuBarPopoverView.h"

#include <QApplication>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace kestrovel;

MenuBarPopoverInputs fiftyRuns() {
    MenuBarPopoverInputs in;
    in.isSignedIn = true;
    in.nextScanAt = 1781596800;
    for (int i = 0; i < 50; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
        const double t = 1781510462 - i * 43200.0;
        in.recentRuns.emplace_back(
            id, t - 60, t, HeartbeatRun::Status::success, "Brief delivered",
            std::string("1. Reply to Dana about the lease before Friday."), std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, 0, 0, 0, std::nullopt, std::nullopt, HeartbeatTriggerSource::scheduled, false, std::nullopt,
            std::vector<std::string>{"apple_mail", "imessage"}, std::vector<std::string>{}, t - 86400, t - 30, t);
    }
    return in;
}

// Builds, lays out, shows and draws the popover once per iteration.
void openPopoverEachIteration(benchmark::State& state, const MenuBarPopoverInputs& inputs,
                              const ChannelNaming& naming) {
    for (auto _ : state) {
        MenuBarPopoverView view;
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.setModel(MenuBarPopoverModel::make(inputs, naming));
        view.setRecentActivityExpanded(true);
        view.adjustSize();
        view.show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(view.grab());
    }
}

// The same popover with no run at all: the floor the 50 runs are held against.
void BM_PopoverOpenNoRuns(benchmark::State& state) {
    MenuBarPopoverInputs inputs;
    inputs.isSignedIn = true;
    inputs.nextScanAt = 1781596800;
    const auto naming = ChannelNaming::catalogue();
    openPopoverEachIteration(state, inputs, naming);
}
BENCHMARK(BM_PopoverOpenNoRuns)->Unit(benchmark::kMillisecond);

void BM_PopoverOpenFiftyRuns(benchmark::State& state) {
    const auto inputs = fiftyRuns();
    const auto naming = ChannelNaming::catalogue();
    openPopoverEachIteration(state, inputs, naming);
}
BENCHMARK(BM_PopoverOpenFiftyRuns)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

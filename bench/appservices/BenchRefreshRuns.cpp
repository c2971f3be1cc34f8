// The container's reload of the stored state over a store with a long
// history, against the same six reads and the marker probe made bare on the
// calling thread. The container's counter ui_us is the time its UI thread
// spends per refresh: the publication alone.

#include "appservices/AppServices.h"
#include "appservices/UiExecutor.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "scan/ScanRunLock.h"

#include "support/TestSupport.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace {

using namespace kestrovel;

// Base instant for the synthetic history: the slot of run i is kT0 + 3600 * i, so runs sit one
// hour apart.
constexpr double kT0 = 1'767'225'600;
// Ten thousand rows in heartbeat_run, the long history that each refresh reads from.
constexpr int kRuns = 10000;

// Runs posted work on the calling thread and adds up the time it took there.
class TimedUiExecutor final : public UiExecutor {
public:
    // Every posted task is wrapped before it reaches the manual executor, so only time spent
    // inside tasks counts toward uiSeconds, not time spent waiting in the queue.
    void post(std::function<void()> task) override { m_inner.post(timed(std::move(task))); }
    void postAfter(double seconds, std::function<void()> task) override {
        m_inner.postAfter(seconds, timed(std::move(task)));
    }
    // Drives the inner manual executor on the calling thread until done returns true; queued tasks
    // run here, which is where their time is measured.
    bool runUntil(const std::function<bool()>& done) { return m_inner.runUntil(done, 30); }
    // Running total of task time in seconds; the container benchmark zeroes it after its warm-up
    // refresh.
    double uiSeconds = 0;

private:
    std::function<void()> timed(std::function<void()> task) {
        // Captures this, so the executor must outlive every task it has wrapped.
        return [this, task = std::move(task)] {
            const auto start = std::chrono::steady_clock::now();
            task();
            uiSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
    }
    ManualUiExecutor m_inner;
};

struct Fixture {
    test::TempHome home;
    std::shared_ptr<HeartbeatStateStore> store;
    std::filesystem::path lockPath;

    Fixture() {
        // The store is built before the raw connection below, and that connection opens without
        // OPEN_CREATE, so it throws if the database file is not already at that path.
        store = std::make_shared<HeartbeatStateStore>(HeartbeatStateStore::defaultOpener());
        const auto file = home.library() / "Application Support" / "app.kestrovel.mac" / "heartbeat.sqlite";
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        // One transaction for all inserts, so the 10000 rows go in with a single commit rather
        // than one per row.
        SQLite::Transaction tx(db);
        SQLite::Statement run(db, "INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, "
                                  "scheduled_slot_at, trigger_source, schedule_kind, channels_read, "
                                  "failed_channel_ids) VALUES (?, ?, ?, ?, 'Nothing to report', ?, ?, "
                                  "'production', '[\"apple_mail\",\"imessage\"]', '[]')");
        for (int i = 0; i < kRuns; ++i) {
            // For i = 2, slot is kT0 + 7200; the run started 30 s after its slot and finished at
            // 90 s, a one-minute run.
            const double slot = kT0 + 3600.0 * i;
            run.bind(1, DeviceIdentity::newUUID());
            run.bind(2, slot + 30);
            run.bind(3, slot + 90);
            // Every fifth run failed: i = 0, 5, ..., 9995 gives 2000 failed rows out of 10000.
            run.bind(4, i % 5 == 0 ? "failed" : "success");
            run.bind(5, slot);
            // Multiples of three are manual: 0, 3, ..., 9999 gives 3334 manual and 6666 scheduled
            // rows.
            run.bind(6, i % 3 == 0 ? "manual" : "scheduled");
            run.exec();
            // reset lets the same prepared statement take the next row's bindings.
            run.reset();
        }
        tx.commit();
        lockPath = home.path() / "scheduler.lock";
    }
};

// CPU time of the whole process (every thread), in seconds.
double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Seconds plus nanoseconds scaled to seconds, so the counters below can take differences in
    // microseconds.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Fixture& fixture() {
    // Built once on first use and shared by both benchmarks, so the 10000-row insert is not timed
    // and both read the same database.
    static Fixture f;
    return f;
}

void BM_RefreshRunsBare(benchmark::State& state) {
    auto& f = fixture();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        // One hour past the last slot, which is kT0 + 3600 * 9999.
        const double now = kT0 + 3600.0 * kRuns;
        // The six calls repeat, bare on this thread, the reads that the container's refresh makes.
        benchmark::DoNotOptimize(ScanRunLock::isRunInFlight(f.lockPath, now));
        benchmark::DoNotOptimize(f.store->recentRuns(AppServices::recentRunsLimit));
        benchmark::DoNotOptimize(f.store->recentSchedulerFires(AppServices::recentSchedulerFiresLimit));
        benchmark::DoNotOptimize(f.store->lastCompletedScheduledSlot(HeartbeatScheduleKind::production));
        benchmark::DoNotOptimize(f.store->contactNameCacheStats());
        benchmark::DoNotOptimize(f.store->dailyBriefLedger(now));
    }
    // Counts CPU on every thread of the process, so it stays comparable with the container run,
    // whose work may run off this thread.
    state.counters["process_cpu_us"] =
        benchmark::Counter((processCpuSeconds() - cpuStart) * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RefreshRunsBare)->Unit(benchmark::kMicrosecond);

void BM_RefreshRunsContainer(benchmark::State& state) {
    auto& f = fixture();
    // The timed executor doubles as the container's UI executor, so ui_us counts only the work the
    // refresh posts to it.
    auto ui = std::make_shared<TimedUiExecutor>();
    AppServices::Dependencies deps;
    deps.environment.store = f.store;
    deps.ui = ui;
    deps.isRunningTests = true;
    deps.bundle = AppServices::BundleIdentity{f.home.path() / "Kestrovel.app", "1", "1"};
    deps.scanLockPath = f.lockPath;
    auto services = AppServices::create(std::move(deps));
    // A warm-up refresh, drained to completion, keeps first-call costs out of both counters;
    // uiSeconds and the CPU clock are reset after it.
    bool first = false;
    services->refreshRuns([&] { first = true; });
    ui->runUntil([&] { return first; });
    ui->uiSeconds = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        bool done = false;
        services->refreshRuns([&] { done = true; });
        // Each iteration waits for its own completion callback, so refreshes never overlap.
        ui->runUntil([&] { return done; });
    }
    state.counters["process_cpu_us"] =
        benchmark::Counter((processCpuSeconds() - cpuStart) * 1e6 / static_cast<double>(state.iterations()));
    // Divides the summed UI-thread time by the iteration count, giving microseconds per refresh.
    state.counters["ui_us"] = benchmark::Counter(ui->uiSeconds * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RefreshRunsContainer)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

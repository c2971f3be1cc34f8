// How the store's hot reads scale with history size, and what a first open
// (all migrations on an empty file) costs. The history is planted directly,
// past the store's own 50/100-row bounds, to show the reads stay indexed.

#include "foundation/store/HeartbeatStateStore.h"

#include "support/StoreFixtures.h"
#include "support/TestSupport.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

namespace {

using namespace kestrovel;

// Base time for the planted history: row i sits at slot kT0 + 86400 * i, one day apart.
constexpr double kT0 = 1'767'225'600;

// The TempDir is held alongside the store so the database file lives as long as the store that
// reads it.
struct PlantedStore {
    std::unique_ptr<test::TempDir> dir;
    std::unique_ptr<HeartbeatStateStore> store;
    double middleSlot = 0;
};

// Plants a history once per row count and caches it in a static map, so every benchmark and
// repetition with the same argument reuses the same file and store; the returned reference stays
// valid because std::map never moves its nodes.
PlantedStore& planted(int64_t rows) {
    static std::map<int64_t, PlantedStore> cache;
    auto it = cache.find(rows);
    if (it != cache.end()) return it->second;

    PlantedStore p;
    p.dir = std::make_unique<test::TempDir>();
    const auto file = p.dir->path() / "heartbeat.sqlite";
    { HeartbeatStateStore init(test::fastFileOpener(file)); }
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        // One transaction around every insert keeps planting 100,000 rows from committing each row
        // on its own.
        SQLite::Transaction tx(db);
        SQLite::Statement run(db, "INSERT INTO heartbeat_run (id, started_at, finished_at, status, summary, "
                                  "scheduled_slot_at, trigger_source, schedule_kind, channels_read, "
                                  "failed_channel_ids) VALUES (?, ?, ?, ?, 'Nothing to report', ?, ?, ?, "
                                  "'[\"apple_mail\",\"imessage\",\"notifications\"]', '[]')");
        SQLite::Statement fire(db, "INSERT INTO scheduler_fire (id, fired_at, schedule_kind, plist_name, "
                                   "selected_slot_at, outcome) VALUES (?, ?, 'production', "
                                   "'app.kestrovel.mac.scheduler.plist', ?, 'scan_finished')");
        // Each row gets a run and a matching scheduler fire at the same slot.
        for (int64_t i = 0; i < rows; ++i) {
            const double slot = kT0 + 86400.0 * static_cast<double>(i);
            run.bind(1, test::newID());
            run.bind(2, slot + 30);
            run.bind(3, slot + 90);
            // Every fifth row fails, every third is manual and odd rows are halfHourlyTest, so
            // only some slots are completed scheduled production runs.
            run.bind(4, i % 5 == 0 ? "failed" : "success");
            run.bind(5, slot);
            run.bind(6, i % 3 == 0 ? "manual" : "scheduled");
            run.bind(7, i % 2 == 0 ? "production" : "halfHourlyTest");
            run.exec();
            // Reset lets the prepared statement be bound and run again for the next row.
            run.reset();
            fire.bind(1, test::newID());
            fire.bind(2, slot + 1);
            fire.bind(3, slot);
            fire.exec();
            fire.reset();
        }
        db.exec("INSERT INTO channel_watermark VALUES ('apple_mail', 1), ('imessage', 2), ('notifications', 3)");
        tx.commit();
    }
    // The store is reopened after the raw writes, so its reads see the planted rows.
    p.store = std::make_unique<HeartbeatStateStore>(test::fastFileOpener(file));
    // A slot somewhere in the middle that a scheduled production run completed.
    int64_t mid = rows / 2;
    // Moves forward to the first row that is even, not a multiple of 3 and not of 5; for 1000 rows
    // 500 fails on 5, 501 is odd, so 502 is chosen.
    while (!(mid % 2 == 0 && mid % 3 != 0 && mid % 5 != 0))
        ++mid;
    p.middleSlot = kT0 + 86400.0 * static_cast<double>(mid);
    return cache.emplace(rows, std::move(p)).first->second;
}

test::TempHome& benchHome() {
    static test::TempHome home;
    return home;
}

void BM_RecentRuns50(benchmark::State& state) {
    auto& p = planted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(p.store->recentRuns(50));
}

void BM_DueSlotCompletedLookup(benchmark::State& state) {
    auto& p = planted(state.range(0));
    // Checks before timing that the planted slot is found, so the loop does not time a miss.
    if (!p.store->hasCompletedScheduledSlot(p.middleSlot, HeartbeatScheduleKind::production))
        state.SkipWithError("planted slot not found");
    for (auto _ : state)
        benchmark::DoNotOptimize(p.store->hasCompletedScheduledSlot(p.middleSlot, HeartbeatScheduleKind::production));
}

void BM_LastCompletedScheduledSlot(benchmark::State& state) {
    auto& p = planted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(p.store->lastCompletedScheduledSlot(HeartbeatScheduleKind::production));
}

void BM_WatermarkRead(benchmark::State& state) {
    auto& p = planted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(p.store->lastHeartbeatAt("imessage"));
}

void BM_RecentSchedulerFires50(benchmark::State& state) {
    auto& p = planted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(p.store->recentSchedulerFires(50));
}

void BM_MigrateEmptyFileOnDisk(benchmark::State& state) {
    // The private home is constructed once, before test::storeFolder is read.
    benchHome();
    const auto folder = test::storeFolder();
    for (auto _ : state) {
        state.PauseTiming();
        // The folder is removed outside the timed part, so each iteration opens an empty file and
        // runs every migration.
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        HeartbeatStateStore store(HeartbeatStateStore::defaultOpener());
        benchmark::DoNotOptimize(&store);
    }
}

void BM_MigrateInMemory(benchmark::State& state) {
    for (auto _ : state) {
        HeartbeatStateStore store(HeartbeatStateStore::inMemoryOpener());
        benchmark::DoNotOptimize(&store);
    }
}

} // namespace

// 1000 rows sits above the store's 50/100-row bounds and 100000 far above, so a read that stays
// indexed costs about the same at both.
BENCHMARK(BM_RecentRuns50)->Arg(1000)->Arg(100000);
BENCHMARK(BM_DueSlotCompletedLookup)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LastCompletedScheduledSlot)->Arg(1000)->Arg(100000);
BENCHMARK(BM_WatermarkRead)->Arg(1000)->Arg(100000);
BENCHMARK(BM_RecentSchedulerFires50)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MigrateEmptyFileOnDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MigrateInMemory)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

/*
 * Exercises the scheduler fire ledger of HeartbeatStateStore: recording fires, reading them back
 * newest first, the cap of 100 kept rows, the duplicate-id failure, partial updates through
 * updateSchedulerFire, and skipping rows that cannot be parsed on read. Most tests build a fresh
 * in-memory store through memoryStore, so no state carries between them. The last test opens a
 * temporary SQLite file instead, so raw SQL can plant bad rows next to the store's own. All times
 * are offsets from kT0, which keeps the expected ordering readable.
 */
#include "foundation/store/HeartbeatStateStore.h"

#include "support/StoreFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

// Base timestamp for every fire in this file; fractional offsets such as +0.25 and +1900.75 check
// that doubles come back exactly.
constexpr double kT0 = 1'767'225'600;

// Each call opens its own in-memory database, so two stores from this helper never see each
// other's rows.
HeartbeatStateStore memoryStore() {
    return HeartbeatStateStore(HeartbeatStateStore::inMemoryOpener());
}

TEST(SchedulerFireLedger, FiresRoundTripNewestFirst) {
    auto store = memoryStore();
    SchedulerFireRecord a = test::makeFire(kT0 + 0.25);
    // Built field by field rather than with makeFire, so the optional slot, coalesced flag, error
    // text and finish time are all set and the round trip covers every column.
    SchedulerFireRecord b{test::newID(),
                          kT0 + 1800.5,
                          HeartbeatScheduleKind::halfHourlyTest,
                          "app.kestrovel.mac.scheduler.test.plist",
                          kT0 + 1800,
                          SchedulerFireOutcome::scanFailed,
                          true,
                          "no session",
                          kT0 + 1900.75};
    store.recordSchedulerFire(a);
    store.recordSchedulerFire(b);
    // Newest first means descending firedAt: b at kT0+1800.5 comes before a at kT0+0.25, and a
    // limit of 1 keeps only b.
    EXPECT_EQ(store.recentSchedulerFires(10), (std::vector<SchedulerFireRecord>{b, a}));
    EXPECT_EQ(store.recentSchedulerFires(1), std::vector<SchedulerFireRecord>{b});
    EXPECT_EQ(store.mostRecentSchedulerFire(), b);
}

TEST(SchedulerFireLedger, KeepsTheHundredLatestFires) {
    auto store = memoryStore();
    // Fires land at kT0+60, +120, …, +6060; keeping 100 of 101 drops the one at +60, so the oldest
    // kept is +120.
    for (int i = 0; i < 101; ++i)
        store.recordSchedulerFire(test::makeFire(kT0 + 60.0 * (i + 1)));
    auto fires = store.recentSchedulerFires(1000);
    ASSERT_EQ(fires.size(), 100u);
    EXPECT_EQ(fires.back().firedAt, kT0 + 120);

    const SchedulerFireRecord stale = test::makeFire(kT0); // older than the 100 kept
    // The stale fire is older than all 100 kept rows; the count stays 100 and the oldest row is
    // not the stale one, so it is pruned rather than pushing out a newer fire.
    store.recordSchedulerFire(stale);
    fires = store.recentSchedulerFires(1000);
    EXPECT_EQ(fires.size(), 100u);
    EXPECT_NE(fires.back().id, stale.id);
}

TEST(SchedulerFireLedger, DuplicateIdFailsWithoutChange) {
    auto store = memoryStore();
    const SchedulerFireRecord fire = test::makeFire(kT0);
    store.recordSchedulerFire(fire);
    // Same id as the stored fire with a different firedAt, so the failure must come from the id
    // clash, not from equal content.
    SchedulerFireRecord again = fire;
    again.firedAt = kT0 + 5;
    try {
        store.recordSchedulerFire(again);
        FAIL() << "stored twice";
    } catch (const HeartbeatStateStoreError& e) {
        EXPECT_EQ(e.kindValue(), HeartbeatStateStoreError::Kind::write);
    }
    // Equality with the original record also shows that the rejected firedAt of kT0+5 was not
    // written.
    EXPECT_EQ(store.recentSchedulerFires(10), std::vector<SchedulerFireRecord>{fire});
}

TEST(SchedulerFireLedger, UpdateKeepsSlotAndFinishWhenNilButClearsTheError) {
    auto store = memoryStore();
    const SchedulerFireRecord fire = test::makeFire(kT0);
    store.recordSchedulerFire(fire);

    // Arguments after the id are outcome, selected slot, coalesced, error message and finish time;
    // this first update sets all of them except the finish time.
    store.updateSchedulerFire(fire.id, SchedulerFireOutcome::scanStarted, kT0 - 100, true, "slow", std::nullopt);
    auto f = *store.mostRecentSchedulerFire();
    EXPECT_EQ(f.outcome, SchedulerFireOutcome::scanStarted);
    EXPECT_EQ(f.selectedSlotAt, kT0 - 100);
    EXPECT_TRUE(f.coalesced);
    EXPECT_EQ(f.errorMessage, "slow");
    EXPECT_FALSE(f.finishedAt);

    // The slot and error are nullopt here, and the two are treated differently: the slot keeps its
    // stored value, the error is cleared.
    store.updateSchedulerFire(fire.id, SchedulerFireOutcome::scanFinished, std::nullopt, false, std::nullopt, kT0 + 50);
    f = *store.mostRecentSchedulerFire();
    EXPECT_EQ(f.outcome, SchedulerFireOutcome::scanFinished);
    EXPECT_EQ(f.selectedSlotAt, kT0 - 100) << "a nil slot keeps the stored one";
    EXPECT_FALSE(f.coalesced);
    EXPECT_FALSE(f.errorMessage) << "a nil error clears the stored one";
    EXPECT_EQ(f.finishedAt, kT0 + 50);

    // A nullopt finish time keeps the stored kT0+50 even though the outcome changes to scanFailed.
    store.updateSchedulerFire(fire.id, SchedulerFireOutcome::scanFailed, std::nullopt, false, "late", std::nullopt);
    EXPECT_EQ(store.mostRecentSchedulerFire()->finishedAt, kT0 + 50);

    // A fire that was pruned (or never existed) is no error.
    store.updateSchedulerFire(test::newID(), SchedulerFireOutcome::lockHeld, kT0, true, "x", kT0);
    // The update for an unknown id neither throws nor adds a row.
    EXPECT_EQ(store.recentSchedulerFires(10).size(), 1u);
}

TEST(SchedulerFireLedger, UnreadableRowsAreLeftOut) {
    test::TempDir dir;
    const auto file = dir.path() / "heartbeat.sqlite";
    // A file-backed store is needed so execSQL can open the same database on its own connection
    // and insert rows the store never validated.
    HeartbeatStateStore store(test::fastFileOpener(file));
    const SchedulerFireRecord good = test::makeFire(kT0);
    store.recordSchedulerFire(good);
    // Each raw row is bad in one way: an unknown outcome, an unknown schedule kind, an id that is
    // not a UUID, and a NULL id. The last row is readable, with coalesced stored as 9.
    test::execSQL(file, R"(
      INSERT INTO scheduler_fire (id, fired_at, schedule_kind, plist_name, outcome, coalesced) VALUES
        ('00000000-0000-4000-8000-0000000000F1', 1767225601, 'production', 'p', 'exploded', 0),
        ('00000000-0000-4000-8000-0000000000F2', 1767225602, 'weekly', 'p', 'launched', 0),
        ('not-a-uuid', 1767225603, 'production', 'p', 'launched', 0),
        (NULL, 1767225604, 'production', 'p', 'launched', 0),
        ('00000000-0000-4000-8000-0000000000F5', 1767225500, 'production', 'p', 'no_due_slot', 9);
    )");
    auto fires = store.recentSchedulerFires(100);
    // Only the store's own fire and the last raw row survive. That row's fired_at is kT0-100, so
    // it sorts after the good fire at kT0.
    ASSERT_EQ(fires.size(), 2u);
    EXPECT_EQ(fires[0], good);
    EXPECT_EQ(fires[1].outcome, SchedulerFireOutcome::noDueSlot);
    // Any nonzero coalesced value, here 9, reads back as true.
    EXPECT_TRUE(fires[1].coalesced);
    // The four newest rows (kT0+1 to kT0+4) are all unreadable, and mostRecentSchedulerFire
    // returns nothing instead of falling back to the newest readable row.
    EXPECT_FALSE(store.mostRecentSchedulerFire()) << "the newest row is unreadable";
}

} // namespace
} // namespace kestrovel

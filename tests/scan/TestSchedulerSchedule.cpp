/*
 * Checks SchedulerSchedule against fixed instants. The production rows expect one slot a day at
 * 08:00 local time, due from that instant on but not from the previous day once local midnight has
 * passed, with nextFire the following slot. The half-hourly rows expect 48 slots 1800 s apart from
 * the start of the local day, across clock changes and a day that starts in a gap. The rest ties
 * the two schedules' plist names together and checks how Calendar refuses bad zones and reads TZ.
 */
#include "scan/SchedulerSchedule.h"

#include "support/ScanCalendars.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace kestrovel {
namespace {

using test::utc;

// One row of the table. The zone is built by a function called inside the loop, so each iteration
// gets a fresh Calendar. dueSlot is empty where the local day's 08:00 slot has not come yet, even
// if yesterday's slot has.
struct ProductionCase {
    const char* name;
    std::function<Calendar()> calendar;
    double at;
    std::optional<double> dueSlot;
    double nextFire;
};

// Berlin: CET +01 in winter, CEST +02 from 2026-03-29 02:00 to 2026-10-25 03:00.
// Test/EightOClockShift: +00, +01 from 2026-03-29 08:00 (gap 08:00-09:00) to
// 2026-10-25 09:00 daylight (08:00-08:59 twice).
const ProductionCase kProductionCases[] = {
    {"before the slot", [] { return test::zone("Europe/Berlin"); }, utc(2026, 1, 15, 6, 59, 59), std::nullopt,
     utc(2026, 1, 15, 7)},
    {"exactly at the slot", [] { return test::zone("Europe/Berlin"); }, utc(2026, 1, 15, 7), utc(2026, 1, 15, 7),
     utc(2026, 1, 16, 7)},
    {"late evening", [] { return test::zone("Europe/Berlin"); }, utc(2026, 1, 15, 22, 30), utc(2026, 1, 15, 7),
     utc(2026, 1, 16, 7)},
    {"just after local midnight, the previous slot is never due", [] { return test::zone("Europe/Berlin"); },
     utc(2026, 1, 15, 23, 0, 1), std::nullopt, utc(2026, 1, 16, 7)},
    {"spring-forward day: the slot is 08:00 summer time", [] { return test::zone("Europe/Berlin"); },
     utc(2026, 3, 29, 6), utc(2026, 3, 29, 6), utc(2026, 3, 30, 6)},
    {"evening before spring-forward: the next day is 23 hours long", [] { return test::zone("Europe/Berlin"); },
     utc(2026, 3, 28, 22, 30), utc(2026, 3, 28, 7), utc(2026, 3, 29, 6)},
    {"in the skipped hour of spring-forward", [] { return test::zone("Europe/Berlin"); }, utc(2026, 3, 29, 1, 30),
     std::nullopt, utc(2026, 3, 29, 6)},
    {"fall-back day: the slot is 08:00 winter time", [] { return test::zone("Europe/Berlin"); }, utc(2026, 10, 25, 7),
     utc(2026, 10, 25, 7), utc(2026, 10, 26, 7)},
    {"in the repeated hour of fall-back", [] { return test::zone("Europe/Berlin"); }, utc(2026, 10, 25, 1, 30),
     std::nullopt, utc(2026, 10, 25, 7)},
    {"slot in a gap: the first time after it", test::eightOClockShiftZone, utc(2026, 3, 29, 8), utc(2026, 3, 29, 8),
     utc(2026, 3, 30, 7)},
    {"slot in a gap, just before the jump", test::eightOClockShiftZone, utc(2026, 3, 29, 7, 59, 59), std::nullopt,
     utc(2026, 3, 29, 8)},
    {"slot repeated: the first occurrence", test::eightOClockShiftZone, utc(2026, 10, 25, 7), utc(2026, 10, 25, 7),
     utc(2026, 10, 26, 8)},
    {"second pass of the repeated hour keeps the first slot", test::eightOClockShiftZone, utc(2026, 10, 25, 8, 30),
     utc(2026, 10, 25, 7), utc(2026, 10, 26, 8)},
    {"day removed from the calendar (Apia, 2011-12-30)", [] { return test::zone("Pacific/Apia"); },
     utc(2011, 12, 30, 9, 30) /* 2011-12-29 23:30 -10 */, utc(2011, 12, 29, 18),
     utc(2011, 12, 30, 18) /* 2011-12-31 08:00 +14 */},
};

// Example row "evening before spring-forward": 2026-03-28 22:30 UTC is 23:30 CET, so that day's
// 07:00 UTC slot is due. The next fire, 06:00 UTC on the 29th, is 08:00 CEST, only 23 hours later.
TEST(SchedulerSchedule, ProductionSlotsAcrossClockChanges) {
    for (const auto& c : kProductionCases) {
        SCOPED_TRACE(c.name);
        const Calendar calendar = c.calendar();
        EXPECT_EQ(SchedulerSchedule::production.mostRecentDueSlot(c.at, calendar), c.dueSlot);
        EXPECT_EQ(SchedulerSchedule::production.nextFire(c.at, calendar), c.nextFire);
        // Every row, Apia's removed day included, expects exactly one production slot on the local
        // day of `at`.
        EXPECT_EQ(SchedulerSchedule::production.slots(c.at, calendar).size(), 1u);
    }
}

struct HalfHourlyCase {
    const char* name;
    const char* zone;
    double day;
    double first;
    double last;
};

// Slots are elapsed half hours from the start of the day, 48 of them.
const HalfHourlyCase kHalfHourlyCases[] = {
    {"ordinary day", "Europe/Berlin", utc(2026, 1, 15, 12), utc(2026, 1, 14, 23), utc(2026, 1, 15, 22, 30)},
    {"spring-forward: the last two slots fall on the next day", "Europe/Berlin", utc(2026, 3, 29, 12),
     utc(2026, 3, 28, 23), utc(2026, 3, 29, 22, 30)},
    {"fall-back: the day ends before its last half hours", "Europe/Berlin", utc(2026, 10, 25, 12),
     utc(2026, 10, 24, 22), utc(2026, 10, 25, 21, 30)},
    {"day starting in a gap (Havana, midnight skipped)", "America/Havana", utc(2026, 3, 8, 12),
     utc(2026, 3, 8, 5) /* 01:00 CDT */, utc(2026, 3, 9, 4, 30)},
};

// In the spring-forward row the day lasts 23 hours, so the 48th slot, 22:30 UTC, is 00:30 CEST on
// 30 March. On fall-back's 25-hour day the last slot, 21:30 UTC, is 22:30 CET, so the final hours
// of that day get no slot.
TEST(SchedulerSchedule, HalfHourlySlotsAcrossClockChanges) {
    for (const auto& c : kHalfHourlyCases) {
        SCOPED_TRACE(c.name);
        const auto slots = SchedulerSchedule::halfHourlyTest.slots(c.day, test::zone(c.zone));
        ASSERT_EQ(slots.size(), 48u);
        EXPECT_EQ(slots.front(), c.first);
        EXPECT_EQ(slots.back(), c.last);
        // Gaps are checked in elapsed seconds, so a clock change inside the day must not shorten
        // or stretch any step.
        for (std::size_t i = 1; i < slots.size(); ++i)
            EXPECT_EQ(slots[i] - slots[i - 1], 1800.0);
    }
}

// In Berlin winter, 09:45 UTC is 10:45 local, so the due slot is 10:30 local and the next fire
// 11:00. At 22:45 UTC the next fire is the following day's first slot. 23:00 UTC is local
// midnight, and that instant is itself due.
TEST(SchedulerSchedule, HalfHourlyDueAndNext) {
    const Calendar berlin = test::zone("Europe/Berlin");
    const auto& s = SchedulerSchedule::halfHourlyTest;
    EXPECT_EQ(s.mostRecentDueSlot(utc(2026, 1, 15, 9, 45), berlin), utc(2026, 1, 15, 9, 30));
    EXPECT_EQ(s.nextFire(utc(2026, 1, 15, 9, 45), berlin), utc(2026, 1, 15, 10));
    EXPECT_EQ(s.nextFire(utc(2026, 1, 15, 22, 45), berlin), utc(2026, 1, 15, 23)); // 00:00 next day
    EXPECT_EQ(s.mostRecentDueSlot(utc(2026, 1, 14, 23), berlin), utc(2026, 1, 14, 23));
}

// Each schedule's inactive plist name is the other's active one, and activeSchedule is expected to
// be production in this build of the tests.
TEST(SchedulerSchedule, PlistNamesArePairedOpposites) {
    EXPECT_EQ(SchedulerSchedule::production.plistName(), "app.kestrovel.mac.scheduler.plist");
    EXPECT_EQ(SchedulerSchedule::production.inactivePlistName(), "app.kestrovel.mac.scheduler.test.plist");
    EXPECT_EQ(SchedulerSchedule::halfHourlyTest.plistName(), SchedulerSchedule::production.inactivePlistName());
    EXPECT_EQ(SchedulerSchedule::halfHourlyTest.inactivePlistName(), SchedulerSchedule::production.plistName());
    EXPECT_EQ(SchedulerScheduleMode::activeSchedule(), SchedulerSchedule::production);
}

// Both constructors give an empty optional rather than a fallback zone, and current() carries no
// zone identifier.
TEST(Calendar, UnknownZonesAndBadRulesAreRefused) {
    EXPECT_FALSE(Calendar::withTimeZone("Not/AZone").has_value());
    EXPECT_FALSE(Calendar::withVTimeZone("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n").has_value());
    EXPECT_TRUE(Calendar::current().timeZoneIdentifier().empty());
}

TEST(Calendar, CurrentFollowsTheProcessZoneAtEachCall) {
    const char* old = std::getenv("TZ");
    // The value is copied because a later setenv may overwrite the storage that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    // Tokyo: 00:00 UTC is 09:00 JST, so that day's 08:00 slot is 23:00 UTC on the day before. New
    // York, below: 14:00 UTC is 09:00 EST, so the slot is 13:00 UTC.
    EXPECT_EQ(SchedulerSchedule::production.mostRecentDueSlot(utc(2026, 1, 15, 0), Calendar::current()),
              utc(2026, 1, 14, 23));
    ::setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(SchedulerSchedule::production.mostRecentDueSlot(utc(2026, 1, 15, 14), Calendar::current()),
              utc(2026, 1, 15, 13));
    // EXPECT failures do not return, so TZ is put back, or removed if it was unset, even when a
    // check above fails.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
}

} // namespace
} // namespace kestrovel

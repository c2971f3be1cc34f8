/*
 * Tests RemindersProvider through injected callables for fetching, permission, access requests and
 * the clock, so kNow fixes every overdue decision. The first test feeds a hand-built candidate
 * list and checks the filtering, the order, the truncation and the cap on the count. The second
 * checks the JSON wire form and how raw store authorization codes map to EventKitPermission
 * through a stub EventStore. The third reads VTODO entries from an .ics file through IcsEventStore
 * and the live fetcher.
 */
#include "sources/IcsEventStore.h"
#include "sources/RemindersProvider.h"

#include "foundation/DateKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

constexpr double kNow = 1772352000.0; // 2026-03-01T08:00:00Z

// Builds a candidate whose id is "rem-" plus the title and whose list is "Inbox"; it is incomplete
// unless told otherwise.
ReminderCandidate reminder(std::string title, std::optional<double> due, bool completed = false) {
    return ReminderCandidate{"rem-" + title, title, due, completed, "Inbox"};
}

} // namespace

TEST(RemindersProvider, KeepsIncompleteRemindersDueByTheHorizon) {
    // Records every (start, horizon) pair the provider passes to the fetcher, so the test can
    // check there was one call ending at now plus the horizon.
    std::vector<std::pair<double, double>> windows;
    // One candidate for each case: completed (dropped), no due date (dropped), exactly at the
    // horizon (kept), one second past it (dropped), long past (kept, overdue), exactly now, and a
    // 201-character title.
    std::vector<ReminderCandidate> input = {reminder("done", kNow + 10, true),
                                            reminder("no due", std::nullopt),
                                            reminder("at horizon", kNow + 3600),
                                            reminder("after horizon", kNow + 3601),
                                            reminder("a year ago", kNow - 365 * 86400.0),
                                            reminder("now", kNow),
                                            reminder(std::string(201, 't'), kNow + 5)};
    // A 101-character list name on the long-title reminder; the test expects it cut to 100, as the
    // title is cut to 200.
    input.back().listName = std::string(101, 'l');
    // Thirty more reminders due from kNow+71 to kNow+100 push the kept count past the cap. The
    // assertions show that kept items stay in input order and stop at 20: four named items plus R0
    // through R15.
    for (int i = 0; i < 30; ++i)
        input.push_back(reminder("R" + std::to_string(i), kNow + 100 - i));
    RemindersProvider provider(
        [&](double s, double h) {
            windows.emplace_back(s, h);
            return input;
        },
        [] { return EventKitPermission::granted; }, [] { return true; }, [] { return kNow; });

    // The horizon is 3600 seconds past now.
    const auto items = provider.listDueAndOverdue(3600);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_DOUBLE_EQ(windows[0].second, kNow + 3600);
    ASSERT_EQ(items.size(), 20u);
    EXPECT_EQ(items[0].title, "at horizon");
    EXPECT_FALSE(items[0].isOverdue);
    EXPECT_EQ(items[1].title, "a year ago");
    EXPECT_TRUE(items[1].isOverdue);
    EXPECT_EQ(items[1].dueISO, "2025-03-01T08:00:00.000Z");
    EXPECT_EQ(items[2].title, "now");
    EXPECT_FALSE(items[2].isOverdue) << "due exactly now is not overdue";
    EXPECT_EQ(items[3].title, std::string(200, 't'));
    EXPECT_EQ(items[3].listName, std::string(100, 'l'));
    EXPECT_EQ(items[19].title, "R15");
}

TEST(RemindersProvider, WireFormAndPermissions) {
    // A reminder with no due date encodes with no dueISO key at all, decodes from an explicit
    // null, and fails to decode without listName.
    ReminderItem r{"id1", "Pay rent", std::nullopt, false, "Home"};
    const Json j = r;
    EXPECT_EQ(JSONCoders::encode(j), R"({"id":"id1","title":"Pay rent","isOverdue":false,"listName":"Home"})");
    EXPECT_EQ(JSONCoders::decode(R"({"id":"id1","title":"Pay rent","dueISO":null,"isOverdue":false,"listName":"Home"})")
                  .get<ReminderItem>(),
              r);
    EXPECT_THROW(JSONCoders::decode(R"({"id":"id1","title":"x","isOverdue":false})").get<ReminderItem>(),
                 JSONDecodingError);

    // The stub reports `status` only for reminders and -1 otherwise, grants access only when
    // status is 3, and records the start it is asked for.
    struct Store : EventStore {
        int status = 0;
        // Starts non-empty, so seeing nullopt later proves the fetcher passed no start.
        std::optional<double> startSeen = 1;
        int authorizationStatus(EventStoreEntity e) override { return e == EventStoreEntity::reminder ? status : -1; }
        bool requestFullAccess(EventStoreEntity) override { return status == 3; }
        std::vector<StoreEvent> events(double, double) override { return {}; }
        std::vector<StoreReminder> incompleteReminders(std::optional<double> start, double) override {
            startSeen = start;
            // One reminder with no title and no list; the fetcher must turn these into empty
            // strings.
            return {{"x", std::nullopt, kNow, false, std::nullopt}};
        }
    };
    auto store = std::make_shared<Store>();
    RemindersProvider live(store);
    const struct {
        int raw;
        EventKitPermission p;
    } cases[] = {{0, EventKitPermission::notDetermined}, {1, EventKitPermission::denied},
                 {2, EventKitPermission::denied},        {3, EventKitPermission::granted},
                 {4, EventKitPermission::denied},        {9, EventKitPermission::notDetermined}};
    for (const auto& c : cases) {
        store->status = c.raw;
        EXPECT_EQ(live.permissionStatus(), c.p) << c.raw;
    }
    // The stub grants only for 3, so requestPermission passes only while fullAccess equals 3.
    store->status = EventStoreAuthorization::fullAccess;
    EXPECT_TRUE(live.requestPermission());
    const auto candidates = RemindersProvider::makeLiveFetcher(store)(kNow, kNow + 60);
    EXPECT_EQ(store->startSeen, std::nullopt) << "overdue reminders need no start";
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].title, "");
    EXPECT_EQ(candidates[0].listName, "");
}

TEST(RemindersProvider, ReadsToDosFromCalendarFiles) {
    TempDir dir;
    // t1 is due within the day and t4 is overdue, so both are kept. t2 is completed, t3 has no DUE
    // and t5 falls past the horizon, so all three are dropped. X-WR-CALNAME supplies the list
    // name.
    writeFile(
        dir.path() / "tasks.ics",
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\nX-WR-CALNAME:Errands\r\n"
        "BEGIN:VTODO\r\nUID:t1\r\nSUMMARY:Buy milk\r\nDUE:20260301T120000Z\r\nEND:VTODO\r\n"
        "BEGIN:VTODO\r\nUID:t2\r\nSUMMARY:Done already\r\nDUE:20260301T120000Z\r\nSTATUS:COMPLETED\r\nEND:VTODO\r\n"
        "BEGIN:VTODO\r\nUID:t3\r\nSUMMARY:Someday\r\nEND:VTODO\r\n"
        "BEGIN:VTODO\r\nUID:t4\r\nSUMMARY:Overdue\r\nDUE:20250101T120000Z\r\nEND:VTODO\r\n"
        "BEGIN:VTODO\r\nUID:t5\r\nSUMMARY:Next month\r\nDUE:20260401T120000Z\r\nEND:VTODO\r\n"
        "END:VCALENDAR\r\n");
    RemindersProvider provider(
        RemindersProvider::makeLiveFetcher(std::make_shared<IcsEventStore>(dir.path())),
        [] { return EventKitPermission::granted; }, [] { return true; }, [] { return kNow; });
    // A one-day horizon in seconds.
    const auto items = provider.listDueAndOverdue(86400);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Buy milk");
    EXPECT_EQ(items[0].dueISO, "2026-03-01T12:00:00.000Z");
    EXPECT_EQ(items[0].listName, "Errands");
    EXPECT_EQ(items[1].title, "Overdue");
    EXPECT_TRUE(items[1].isOverdue);
}

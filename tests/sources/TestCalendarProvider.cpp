/*
 * Tests CalendarProvider over an injected fetch function, permission query, permission request and
 * clock, and tests IcsEventStore, which reads .ics files from a folder tree. providerOver records
 * every window the provider asks for and returns canned candidates. That lets tests check
 * filtering, the twenty-event cap, text cutting and the JSON form of CalendarEvent. The
 * IcsEventStore tests write calendars into temporary folders. They check recurrence expansion,
 * moved single occurrences, skipped bad files, authorization that follows whether the folder
 * exists, and all-day spans across a clock change.
 */
#include "sources/CalendarProvider.h"
#include "sources/IcsEventStore.h"

#include "foundation/DateKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

// 2026-03-01T08:00:00.123Z
constexpr double kNow = 1772352000.123;

// The id is built from the title before the title is moved into the candidate.
CalendarEventCandidate candidate(std::string title, double start, double end) {
    CalendarEventCandidate c;
    c.id = "ev-" + title;
    c.title = std::move(title);
    c.startDate = start;
    c.endDate = end;
    c.calendarName = "Work";
    return c;
}

// result is returned by every fetch; windows logs each (start, end) pair the provider requests.
struct FakeFetch {
    std::vector<CalendarEventCandidate> result;
    std::vector<std::pair<double, double>> windows;
};

// The fetch lambda captures fetch by reference, so the FakeFetch must outlive the provider. The
// clock always returns kNow and the permission request always returns true.
CalendarProvider providerOver(FakeFetch& fetch, EventKitPermission status = EventKitPermission::granted) {
    return CalendarProvider(
        [&fetch](double s, double e) {
            fetch.windows.emplace_back(s, e);
            return fetch.result;
        },
        [status] { return status; }, [] { return true; }, [] { return kNow; });
}

// Wraps VEVENT text in a VCALENDAR with CRLF line ends and X-WR-CALNAME, which the store reports
// as calendarTitle.
std::string ics(const std::string& body, const std::string& calName = "Home") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nX-WR-CALNAME:" + calName + "\r\n" + body +
           "END:VCALENDAR\r\n";
}

} // namespace

// Declined, empty-titled and ended candidates are dropped. An event ending exactly at kNow counts
// as ended, while one that began an hour ago and still runs is kept. The 25 E events have starts
// that fall as i grows, yet the fetcher's order is kept and cut after 20 entries. The result is
// Running, the spaces title, then E0 through E17.
TEST(CalendarProvider, FiltersCapsAndFormatsInTheFetchersOrder) {
    FakeFetch fetch;
    auto declined = candidate("Declined", kNow + 60, kNow + 120);
    declined.userIsDeclined = true;
    fetch.result = {declined, candidate("", kNow + 60, kNow + 120), candidate("Ended now", kNow - 600, kNow),
                    candidate("Running", kNow - 3600, kNow + 600), candidate("   ", kNow + 10, kNow + 20)};
    for (int i = 0; i < 25; ++i)
        fetch.result.push_back(candidate("E" + std::to_string(i), kNow + 7200 - i, kNow + 9000));
    auto provider = providerOver(fetch);

    const auto events = provider.listUpcoming(86400);
    ASSERT_EQ(fetch.windows.size(), 1u);
    EXPECT_DOUBLE_EQ(fetch.windows[0].first, kNow);
    EXPECT_DOUBLE_EQ(fetch.windows[0].second, kNow + 86400);
    ASSERT_EQ(events.size(), 20u);
    EXPECT_EQ(events[0].title, "Running");
    EXPECT_EQ(events[1].title, "   ") << "a title of spaces is a title";
    EXPECT_EQ(events[2].title, "E0");
    EXPECT_EQ(events[19].title, "E17") << "the first twenty kept, not the earliest";
    // Running starts 3600 s before kNow, so its ISO time is one hour earlier and keeps the .123
    // milliseconds.
    EXPECT_EQ(events[0].startISO, "2026-03-01T07:00:00.123Z");
}

// Titles and locations are cut to 200 characters and calendar names to 100, while values exactly
// at a limit pass unchanged. The attendee names given to c do not reach the output.
TEST(CalendarProvider, CutsTextsAndEncodesTheWireForm) {
    FakeFetch fetch;
    auto c = candidate(std::string(201, 't'), date::fromUTCComponents(2026, 3, 1, 9, 30), kNow + 7200);
    c.location = std::string(201, 'l');
    c.calendarName = std::string(101, 'c');
    c.attendeeNames = {"Ann", "Bob"};
    c.isAllDay = true;
    auto empty = candidate(std::string(200, 'u'), kNow, kNow + 60);
    empty.location = "";
    empty.calendarName = std::string(100, 'd');
    fetch.result = {c, empty};
    const auto events = providerOver(fetch).listUpcoming(86400);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].title, std::string(200, 't'));
    EXPECT_EQ(events[0].location, std::string(200, 'l'));
    EXPECT_EQ(events[0].calendarName, std::string(100, 'c'));
    EXPECT_EQ(events[0].startISO, "2026-03-01T09:30:00.000Z");
    EXPECT_TRUE(events[0].attendeeNames.empty());
    EXPECT_EQ(events[1].title, std::string(200, 'u'));
    EXPECT_EQ(events[1].calendarName, std::string(100, 'd'));

    // The empty location is left out of the JSON entirely. Decoding accepts a missing or null
    // location, but it rejects a missing attendeeNames and a non-boolean isAllDay.
    const Json j = events[1];
    EXPECT_EQ(JSONCoders::encode(j),
              "{\"id\":\"ev-" + std::string(200, 'u') + "\",\"title\":\"" + std::string(200, 'u') +
                  "\",\"startISO\":\"2026-03-01T08:00:00.123Z\",\"endISO\":\"2026-03-01T08:01:00.123Z\","
                  "\"isAllDay\":false,\"attendeeNames\":[],\"calendarName\":\"" +
                  std::string(100, 'd') + "\"}");
    EXPECT_EQ(j.get<CalendarEvent>(), events[1]);
    Json withNull = j;
    withNull["location"] = nullptr;
    EXPECT_EQ(withNull.get<CalendarEvent>(), events[1]);
    const Json full = events[0];
    EXPECT_EQ(full.get<CalendarEvent>(), events[0]);
    Json missing = j;
    missing.erase("attendeeNames");
    EXPECT_THROW(missing.get<CalendarEvent>(), JSONDecodingError);
    Json wrongType = j;
    wrongType["isAllDay"] = "yes";
    EXPECT_THROW(wrongType.get<CalendarEvent>(), JSONDecodingError);
}

// An empty fetch gives no events, an exception from the fetcher reaches the caller unchanged, and
// requestPermission returns whatever the injected request returns.
TEST(CalendarProvider, ErrorsPassThroughAndNoCandidatesIsNoEvents) {
    FakeFetch fetch;
    EXPECT_TRUE(providerOver(fetch).listUpcoming(86400).empty());
    CalendarProvider failing(
        [](double, double) -> std::vector<CalendarEventCandidate> { throw std::runtime_error("x"); },
        [] { return EventKitPermission::granted; }, [] { return false; }, [] { return kNow; });
    EXPECT_THROW(failing.listUpcoming(60), std::runtime_error);
    EXPECT_FALSE(failing.requestPermission());
}

// Attendee names are trimmed, and blank, missing and address-like names are left out. The attendee
// whose flag is true and whose status is declined marks the event as declined. A store event with
// no calendar gives an empty calendarName. An event with no fields gets a fresh 36-character id on
// each fetch and an end below -6e10.
TEST(CalendarProvider, LiveFetcherMapsStoreEvents) {
    struct Store : EventStore {
        int status = EventStoreAuthorization::fullAccess;
        int authorizationStatus(EventStoreEntity) override { return status; }
        bool requestFullAccess(EventStoreEntity) override { return true; }
        std::vector<StoreEvent> events(double, double) override {
            StoreEvent e;
            e.title = "Standup";
            e.startDate = kNow + 60;
            e.endDate = kNow + 120;
            e.attendees = {{" Ann ", false, 0},
                           {"bob@example.com", false, 0},
                           {"  ", false, 0},
                           {std::nullopt, false, 0},
                           {"Me", true, kParticipantStatusDeclined}};
            StoreEvent bare; // nothing at all: ended long ago, fresh id
            return {e, bare};
        }
        std::vector<StoreReminder> incompleteReminders(std::optional<double>, double) override { return {}; }
    };
    auto store = std::make_shared<Store>();
    const auto candidates = CalendarProvider::makeLiveFetcher(store)(kNow, kNow + 86400);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].attendeeNames, (std::vector<std::string>{"Ann", "Me"}));
    EXPECT_TRUE(candidates[0].userIsDeclined);
    EXPECT_EQ(candidates[0].calendarName, "");
    EXPECT_EQ(candidates[1].id.size(), 36u);
    EXPECT_NE(candidates[1].id, CalendarProvider::makeLiveFetcher(store)(kNow, kNow)[1].id);
    EXPECT_LT(candidates[1].endDate, -6e10);

    // Raw status 3 alone grants access, 1, 2 and 4 deny it, and 0 and the unknown 5 map to
    // notDetermined.
    const struct {
        int raw;
        EventKitPermission permission;
    } statuses[] = {{0, EventKitPermission::notDetermined}, {1, EventKitPermission::denied},
                    {2, EventKitPermission::denied},        {3, EventKitPermission::granted},
                    {4, EventKitPermission::denied},        {5, EventKitPermission::notDetermined}};
    for (const auto& s : statuses) {
        store->status = s.raw;
        EXPECT_EQ(CalendarProvider(store).permissionStatus(), s.permission) << s.raw;
    }
}

// Every .ics file in the tree is read, including the nested folder, and notes.txt is ignored. The
// daily rule is expanded inside the window minus its EXDATE, so the second day has no Standup, and
// the previous year's event falls outside. Both Standups are listed before Dentist, so results are
// not sorted by start time across files.
TEST(IcsEventStore, ReadsEventsAndRecurrencesFromCalendarFiles) {
    TempDir dir;
    const auto folder = dir.path() / "Calendars";
    std::filesystem::create_directories(folder / "nested.calendar");
    writeFile(folder / "work.ics", ics("BEGIN:VEVENT\r\nUID:one\r\nSUMMARY:Dentist\r\nLOCATION:Main St\r\n"
                                       "DTSTART:20260301T093000Z\r\nDTEND:20260301T100000Z\r\n"
                                       "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\nEND:VEVENT\r\n"
                                       "BEGIN:VEVENT\r\nUID:old\r\nSUMMARY:Last year\r\n"
                                       "DTSTART:20250301T093000Z\r\nDTEND:20250301T100000Z\r\nEND:VEVENT\r\n",
                                       "Work"));
    writeFile(folder / "nested.calendar" / "standup.ics",
              ics("BEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:Standup\r\nDTSTART:20260101T090000Z\r\n"
                  "DTEND:20260101T091500Z\r\nRRULE:FREQ=DAILY\r\nEXDATE:20260302T090000Z\r\nEND:VEVENT\r\n"));
    writeFile(folder / "notes.txt", "not a calendar");
    IcsEventStore store(folder);
    EXPECT_EQ(store.authorizationStatus(EventStoreEntity::event), EventStoreAuthorization::fullAccess);

    const double start = date::fromUTCComponents(2026, 3, 1, 8, 0, 0);
    const auto events = store.events(start, start + 2 * 86400 + 7200);
    std::vector<std::string> seen;
    for (const auto& e : events)
        seen.push_back(*e.title + "@" + date::iso8601(*e.startDate));
    EXPECT_EQ(seen, (std::vector<std::string>{"Standup@2026-03-01T09:00:00.000Z", "Standup@2026-03-03T09:00:00.000Z",
                                              "Dentist@2026-03-01T09:30:00.000Z"}));
    const auto& dentist = events.back();
    EXPECT_EQ(dentist.eventIdentifier, "one");
    EXPECT_EQ(dentist.location, "Main St");
    EXPECT_EQ(dentist.calendarTitle, "Work");
    ASSERT_EQ(dentist.attendees.size(), 1u);
    EXPECT_EQ(dentist.attendees[0].name, "Ann");
    // This event came from a file that used the ics() default calendar name.
    EXPECT_EQ(events[0].calendarTitle, "Home");
}

// Each bad file is skipped with a log line naming it, while the good file still loads. The bad
// files are an event cut off mid-way, binary bytes, and a file one byte over maxFileBytes. A
// SECONDLY rule starting years before the window is also cut short, and it adds nothing to the
// result.
TEST(IcsEventStore, MalformedAndHugeFilesAreSkippedWithALogLine) {
    TempDir dir;
    const auto folder = dir.path();
    writeFile(folder / "broken.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:garbage\r\n");
    writeFile(folder / "binary.ics", std::string("\x00\x01\x02", 3));
    writeFile(folder / "huge.ics", std::string(IcsEventStore::maxFileBytes + 1, 'A'));
    // A rule that would take billions of steps to reach the window is cut short.
    writeFile(folder / "runaway.ics", ics("BEGIN:VEVENT\r\nUID:r\r\nSUMMARY:Every second\r\n"
                                          "DTSTART:20000101T000000Z\r\nDTEND:20000101T000001Z\r\n"
                                          "RRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n"));
    writeFile(folder / "good.ics", ics("BEGIN:VEVENT\r\nUID:g\r\nSUMMARY:Good\r\nDTSTART:20260301T093000Z\r\n"
                                       "DTEND:20260301T100000Z\r\nEND:VEVENT\r\n"));
    LogCapture log;
    IcsEventStore store(folder);
    const double start = date::fromUTCComponents(2026, 3, 1, 0, 0, 0);
    const auto events = store.events(start, start + 86400);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].title, "Good");
    EXPECT_TRUE(log.containsSubstring("[calendar] skipped huge.ics: too large"));
    EXPECT_TRUE(log.containsSubstring("[calendar] skipped broken.ics"));
    EXPECT_TRUE(log.containsSubstring("[calendar] skipped binary.ics"));
}

// A missing folder reports notDetermined for any entity, refuses the access request and lists
// nothing. An existing folder, even an empty one, makes the provider report granted.
TEST(IcsEventStore, AuthorizationFollowsTheFolder) {
    TempDir dir;
    IcsEventStore missing(dir.path() / "Calendars");
    EXPECT_EQ(missing.authorizationStatus(EventStoreEntity::reminder), EventStoreAuthorization::notDetermined);
    EXPECT_FALSE(missing.requestFullAccess(EventStoreEntity::event));
    EXPECT_TRUE(missing.events(0, 1e10).empty());
    EXPECT_EQ(CalendarProvider(std::make_shared<IcsEventStore>(dir.path())).permissionStatus(),
              EventKitPermission::granted);
}

// An override with RECURRENCE-ID replaces the master's occurrence at that time, whether it comes
// before or after the master in the file. The Review override names its original time in Berlin
// local time, which must match the master's 11:00 local start. Its new start lies past the window,
// so no Review is listed.
TEST(IcsEventStore, AMovedOccurrenceIsListedOnlyAtItsNewTime) {
    TempDir dir;
    // The override comes first in one file and after the master in the other.
    const std::string master = "BEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:Standup\r\nDTSTART:20260301T090000Z\r\n"
                               "DTEND:20260301T091500Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n";
    const std::string moved = "BEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:Standup (moved)\r\n"
                              "RECURRENCE-ID:20260302T090000Z\r\nDTSTART:20260302T150000Z\r\n"
                              "DTEND:20260302T151500Z\r\nEND:VEVENT\r\n";
    const std::string movedAway = "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Review\r\n"
                                  "RECURRENCE-ID;TZID=Europe/Berlin:20260302T110000\r\n"
                                  "DTSTART:20260310T100000Z\r\nDTEND:20260310T110000Z\r\nEND:VEVENT\r\n";
    const std::string weekly = "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Review\r\n"
                               "DTSTART;TZID=Europe/Berlin:20260223T110000\r\n"
                               "DTEND;TZID=Europe/Berlin:20260223T120000\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n";
    writeFile(dir.path() / "a.ics", ics(moved + master));
    writeFile(dir.path() / "b.ics", ics(weekly + movedAway));
    IcsEventStore store(dir.path());
    const double start = date::fromUTCComponents(2026, 3, 1, 0, 0, 0);
    std::vector<std::string> seen;
    for (const auto& e : store.events(start, start + 3 * 86400 - 1))
        seen.push_back(*e.title + "@" + date::iso8601(*e.startDate));
    EXPECT_EQ(seen, (std::vector<std::string>{"Standup (moved)@2026-03-02T15:00:00.000Z",
                                              "Standup@2026-03-01T09:00:00.000Z", "Standup@2026-03-03T09:00:00.000Z"}));
}

// The zone is switched to America/New_York and set back to UTC afterward, so other tests keep UTC.
// Each all-day event ends at the next local midnight, not 24 hours after its start. On this short
// day that gives an 04:00Z end after a 05:00Z start. The weekly Trip spans to its DTEND, and
// Holiday, which has no DTEND, lasts one day.
TEST(IcsEventStore, AllDayOccurrencesEndAtTheNextLocalMidnight) {
    struct ZoneGuard {
        ZoneGuard() {
            ::setenv("TZ", "America/New_York", 1);
            ::tzset();
        }
        ~ZoneGuard() {
            ::setenv("TZ", "UTC", 1);
            ::tzset();
        }
    } zone;
    TempDir dir;
    // Clocks go forward on 2026-03-08 in New York: that day is 23 hours long.
    writeFile(dir.path() / "days.ics",
              ics("BEGIN:VEVENT\r\nUID:gym\r\nSUMMARY:Gym day\r\nDTSTART;VALUE=DATE:20260306\r\n"
                  "DTEND;VALUE=DATE:20260307\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:trip\r\nSUMMARY:Trip\r\nDTSTART;VALUE=DATE:20260307\r\n"
                  "DTEND;VALUE=DATE:20260309\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:once\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20260308\r\nEND:VEVENT\r\n"));
    IcsEventStore store(dir.path());
    const double dayStart = date::fromLocalComponents(2026, 3, 8);
    std::vector<std::string> seen;
    for (const auto& e : store.events(dayStart + 60, dayStart + 3600)) {
        EXPECT_TRUE(e.isAllDay);
        seen.push_back(*e.title + " " + date::iso8601(*e.startDate) + " " + date::iso8601(*e.endDate));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Gym day 2026-03-08T05:00:00.000Z 2026-03-09T04:00:00.000Z",
                        "Trip 2026-03-07T05:00:00.000Z 2026-03-09T04:00:00.000Z",
                        "Holiday 2026-03-08T05:00:00.000Z 2026-03-09T04:00:00.000Z",
                    }));
}

/*
 * Turns the fixture events into calendar events timed relative to the injected clock. Each call
 * therefore yields fresh ISO-8601 times, with every event timed, not all-day, and in a calendar
 * named "Test".
 */
#include "sources/FixtureCalendarProvider.h"

#include "foundation/JSONCoders.h"
#include "sources/FixtureSet.h"

namespace kestrovel {

std::vector<CalendarEvent> FixtureCalendarProvider::listUpcoming(double) {
    const double now = m_clock->now();
    std::vector<CalendarEvent> events;
    for (const auto& fixture : FixtureSet::calendarEvents()) {
        CalendarEvent event;
        event.id = fixture.id;
        event.title = fixture.title;
        event.startISO = JSONCoders::iso8601String(now + fixture.startOffset);
        event.endISO = JSONCoders::iso8601String(now + fixture.endOffset);
        event.isAllDay = false;
        event.calendarName = "Test";
        events.push_back(std::move(event));
    }
    return events;
}

} // namespace kestrovel

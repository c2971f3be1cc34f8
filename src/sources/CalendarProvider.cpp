/*
 * Turns calendar-store events into the capped CalendarEvent list this provider hands out. The
 * store is reached only through four injected functions. The live constructor builds those
 * functions over one shared EventStore, and each lambda holds its own reference to the store.
 * listUpcoming reads the clock once, fetches candidates for now to now + within, then filters and
 * truncates them. permissionStatus and requestPermission only forward to their functions.
 */
#include "sources/CalendarProvider.h"

#include "foundation/DateKit.h"
#include "foundation/JSONCoders.h"
#include "foundation/Text.h"
#include "sources/EventKitUUID.h"

namespace kestrovel {

CalendarProvider::CalendarProvider(Fetcher fetcher, AuthStatusReader authStatusReader,
                                   PermissionRequester permissionRequester, Now now)
    : m_fetcher(std::move(fetcher)), m_authStatusReader(std::move(authStatusReader)),
      m_permissionRequester(std::move(permissionRequester)), m_now(std::move(now)) {}

CalendarProvider::CalendarProvider(std::shared_ptr<EventStore> store)
    : CalendarProvider(makeLiveFetcher(store), makeLiveAuthStatusReader(store), makeLivePermissionRequester(store),
                       [] { return date::systemNow(); }) {}

CalendarProvider::Fetcher CalendarProvider::makeLiveFetcher(std::shared_ptr<EventStore> store) {
    // Each call reads the store afresh. Attendee names are trimmed, and any name containing '@' is
    // dropped, so a bare address never passes as a name.
    return [store](double start, double end) {
        std::vector<CalendarEventCandidate> out;
        for (const StoreEvent& e : store->events(start, end)) {
            CalendarEventCandidate c;
            for (const StoreParticipant& p : e.attendees) {
                const std::string name = text::trimmed(p.name.value_or(""));
                if (!name.empty() && name.find('@') == std::string::npos) c.attendeeNames.push_back(name);
            }
            // Only a declined status on the current user's own participant marks the event;
            // declines by other attendees are ignored.
            for (const StoreParticipant& p : e.attendees) {
                if (p.isCurrentUser && p.participantStatus == kParticipantStatusDeclined) {
                    c.userIsDeclined = true;
                    break;
                }
            }
            // An event without an identifier still needs one; it differs on every read.
            c.id = e.eventIdentifier ? *e.eventIdentifier : makeUppercaseUUID();
            c.title = e.title.value_or("");
            // A missing date becomes the distant past, so such an event counts as ended.
            constexpr double distantPast = -62135769600.0;
            c.startDate = e.startDate.value_or(distantPast);
            c.endDate = e.endDate.value_or(distantPast);
            c.location = e.location;
            c.isAllDay = e.isAllDay;
            c.calendarName = e.calendarTitle.value_or("");
            out.push_back(std::move(c));
        }
        return out;
    };
}

// Any raw value outside the listed cases counts as not determined, so an unrecognized status never
// reads as granted.
EventKitPermission CalendarProvider::permissionFromRaw(int raw) {
    switch (raw) {
    case EventStoreAuthorization::notDetermined:
        return EventKitPermission::notDetermined;
    case EventStoreAuthorization::restricted:
    case EventStoreAuthorization::denied:
    case EventStoreAuthorization::writeOnly:
        return EventKitPermission::denied;
    case EventStoreAuthorization::fullAccess:
        return EventKitPermission::granted;
    default:
        return EventKitPermission::notDetermined;
    }
}

CalendarProvider::AuthStatusReader CalendarProvider::makeLiveAuthStatusReader(std::shared_ptr<EventStore> store) {
    return [store] { return permissionFromRaw(store->authorizationStatus(EventStoreEntity::event)); };
}

CalendarProvider::PermissionRequester CalendarProvider::makeLivePermissionRequester(std::shared_ptr<EventStore> store) {
    // A throwing request is reported as not granted, which keeps the interface's never-throws
    // promise.
    return [store] {
        try {
            return store->requestFullAccess(EventStoreEntity::event);
        } catch (...) {
            return false;
        }
    };
}

std::vector<CalendarEvent> CalendarProvider::listUpcoming(double within) {
    // Now is read once, so the fetch window and the ended-event test use the same instant.
    const double t = m_now();
    const double end = t + within;
    std::vector<CalendarEvent> out;
    for (const CalendarEventCandidate& c : m_fetcher(t, end)) {
        // The cap counts accepted events only. With 25 candidates of which the first 3 are
        // declined, events 4 through 23 are kept and the loop stops at 24.
        if (out.size() >= maxOutboundEvents) break;
        // An event that began before now but ends after it is kept. The negated comparison also
        // drops an end date that compares false, such as NaN.
        if (c.userIsDeclined || c.title.empty() || !(c.endDate > t)) continue;
        CalendarEvent e;
        e.id = c.id;
        e.title = text::prefixCharacters(c.title, maxOutboundTitleChars);
        e.startISO = JSONCoders::iso8601String(c.startDate);
        e.endISO = JSONCoders::iso8601String(c.endDate);
        // An empty location is treated like none, so the JSON encoding leaves the key out.
        if (c.location && !c.location->empty())
            e.location = text::prefixCharacters(*c.location, maxOutboundLocationChars);
        e.isAllDay = c.isAllDay;
        e.calendarName = text::prefixCharacters(c.calendarName, maxOutboundCalendarNameChars);
        out.push_back(std::move(e));
    }
    return out;
}

EventKitPermission CalendarProvider::permissionStatus() {
    return m_authStatusReader();
}

bool CalendarProvider::requestPermission() {
    return m_permissionRequester();
}

} // namespace kestrovel

/*
 * Reads iCalendar files under one folder with libical and turns them into store events and
 * incomplete reminders. Each read checks that the folder is readable, takes a process-wide mutex
 * because libical keeps global state, makes libical errors non-fatal, then walks the sorted .ics
 * files. Each file is size-capped, parsed, and kept as a VCALENDAR root owned by a ComponentPtr.
 * For events, components carrying a RECURRENCE-ID are first gathered by UID, so the recurring
 * event skips those occurrences while the replacing component is listed at its own time;
 * recurrence expansion spends a step budget shared by the whole read.
 */
#include "sources/IcsEventStore.h"

#include "foundation/DateKit.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "platform/Paths.h"

#include <libical/ical.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

namespace kestrovel {

namespace {

// libical keeps process-wide state (error flags, the time-zone cache).
std::mutex g_libicalMutex;

// Frees a parsed tree with icalcomponent_free when its ComponentPtr goes away, so a root leaves no
// leak on any return path.
struct ComponentDeleter {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

std::vector<std::filesystem::path> calendarFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // Directory symlinks are not followed, so a link loop cannot trap the walk.
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    // An iteration error ends the walk and keeps the files found so far; a missing folder sets ec
    // at construction, so the result is empty.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        std::error_code fileEc;
        if (!entry.is_regular_file(fileEc)) continue;
        std::string ext = entry.path().extension().string();
        // Lowercased so that a name such as "Work.ICS" still matches.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".ics") out.push_back(entry.path());
    }
    // A stable order across reads: the provider keeps the store's order.
    std::sort(out.begin(), out.end());
    return out;
}

// Parses one file; nothing (with a log line) when it is too large or not a calendar.
ComponentPtr loadCalendar(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return nullptr;
    // The size is checked before reading, so an oversized file is never loaded into memory.
    if (size > IcsEventStore::maxFileBytes) {
        Log::info("[calendar] skipped " + name + ": too large (" + std::to_string(size) + " bytes)");
        return nullptr;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string data = text::sanitizeUtf8(buffer.str());
    // A NUL byte would cut the text handed to the parser through c_str, so such data is treated as
    // not a calendar.
    if (data.find('\0') != std::string::npos) {
        Log::info("[calendar] skipped " + name + ": not an iCalendar file");
        return nullptr;
    }
    ComponentPtr root(icalparser_parse_string(data.c_str()));
    // Resets libical's global error flag after each parse so one file's failure does not linger
    // into the next.
    icalerror_clear_errno();
    if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
        Log::info("[calendar] skipped " + name + ": not an iCalendar file");
        return nullptr;
    }
    // A tree in which the parser recorded errors is rejected whole rather than read in part.
    if (icalcomponent_count_errors(root.get()) > 0) {
        Log::info("[calendar] skipped " + name + ": malformed");
        return nullptr;
    }
    return root;
}

// A null or empty C string gives nothing; anything else gives a sanitized copy.
std::optional<std::string> nonEmpty(const char* s) {
    if (!s || !*s) return std::nullopt;
    return text::sanitizeUtf8(s);
}

// The first non-empty X-WR-CALNAME wins; otherwise the file name without extension is used, so
// "work.ics" gives "work".
std::string calendarTitle(icalcomponent* root, const std::filesystem::path& file) {
    for (icalproperty* p = icalcomponent_get_first_property(root, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(root, ICAL_X_PROPERTY)) {
        const char* xname = icalproperty_get_x_name(p);
        if (xname && std::string_view(xname) == "X-WR-CALNAME") {
            if (auto v = nonEmpty(icalproperty_get_x(p))) return *v;
        }
    }
    return file.stem().string();
}

// An instant of an iCalendar time: dates are local midnight, floating times
// local wall-clock time, the rest in their own zone.
std::optional<double> instant(const icaltimetype& t) {
    // Null or invalid times give nothing, and callers then skip the event or occurrence.
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    if (t.is_date) return date::fromLocalComponents(t.year, t.month, t.day);
    if (icaltime_is_utc(t)) return static_cast<double>(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone()));
    if (t.zone) return static_cast<double>(icaltime_as_timet_with_zone(t, t.zone));
    return date::fromLocalComponents(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Only the CN name and a DECLINED status are taken; any other status leaves the participant's
// default.
std::vector<StoreParticipant> attendees(icalcomponent* event) {
    std::vector<StoreParticipant> out;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
        StoreParticipant participant;
        if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER))
            participant.name = nonEmpty(icalparameter_get_cn(cn));
        if (icalparameter* ps = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER)) {
            if (icalparameter_get_partstat(ps) == ICAL_PARTSTAT_DECLINED)
                participant.participantStatus = kParticipantStatusDeclined;
        }
        // Files carry no notion of "this user"; no attendee is the current one.
        out.push_back(std::move(participant));
    }
    return out;
}

// Whether `id` names the occurrence: the same instant, or the same day for a date.
bool namesOccurrence(const icaltimetype& id, const icaltimetype& occurrence) {
    const auto a = instant(id);
    const auto b = instant(occurrence);
    if (a && b && *a == *b) return true;
    // The day fallback lets a DATE exception remove a timed occurrence: an EXDATE date and a 09:00
    // occurrence on that day differ as instants (midnight against nine) but match here.
    return id.is_date && id.year == occurrence.year && id.month == occurrence.month && id.day == occurrence.day;
}

bool isExcluded(icalcomponent* event, const icaltimetype& occurrence) {
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        if (namesOccurrence(icalproperty_get_exdate(p), occurrence)) return true;
    }
    return false;
}

bool isOverride(icalcomponent* event) {
    return icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

using ReplacedOccurrences = std::map<std::string, std::vector<icaltimetype>>;

// The occurrences of each recurring event (by UID) that a component of their
// own replaces: those are listed as that component, at its own time, only.
ReplacedOccurrences replacedOccurrences(icalcomponent* root) {
    // Several replacing components of one UID accumulate in the same list.
    ReplacedOccurrences out;
    for (icalcomponent* ev = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
        const char* uid = icalcomponent_get_uid(ev);
        icalproperty* id = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY);
        // With its zone resolved as the start's is: the bare getter leaves a TZID time floating.
        if (uid && id) out[uid].push_back(icalproperty_get_datetime_with_component(id, ev));
    }
    return out;
}

// What `replaced` takes away from this event: nothing when it is itself a replacement.
const std::vector<icaltimetype>& replacedOf(const ReplacedOccurrences& replaced, icalcomponent* event) {
    // Static, so the returned reference stays valid after the call.
    static const std::vector<icaltimetype> none;
    const char* uid = icalcomponent_get_uid(event);
    // A replacing component is never filtered by its own list, or it would hide itself.
    if (!uid || isOverride(event)) return none;
    const auto found = replaced.find(uid);
    return found != replaced.end() ? found->second : none;
}

// Calls `visit(start, end)` for every occurrence of the event overlapping [from, to]
// that neither an exception date nor one of `replaced` takes away; each
// recurrence step spends one unit of `budget`.
void forEachOccurrence(icalcomponent* event, const std::vector<icaltimetype>& replaced, double from, double to,
                       int& budget, const std::function<void(double, double)>& visit) {
    const icaltimetype dtstart = icalcomponent_get_dtstart(event);
    const auto start = instant(dtstart);
    if (!start) return;
    const icaltimetype dtend = icalcomponent_get_dtend(event);
    const auto end = instant(dtend);
    // An all-day event spans whole local days, and a day is not always 86400
    // seconds long: each occurrence ends at a local midnight.
    std::optional<int> days;
    // Whole-day spans apply only when the start is a date and the end is absent or also a date;
    // with no end one day is assumed.
    if (dtstart.is_date && (!end || dtend.is_date)) {
        days = 1;
        if (end) {
            // The span is taken from UTC components so a daylight-saving shift cannot skew the
            // rounding: a start on day 10 and an end on day 12 give 172800 seconds, so days is 2.
            const double span = date::fromUTCComponents(dtend.year, dtend.month, dtend.day) -
                                date::fromUTCComponents(dtstart.year, dtstart.month, dtstart.day);
            days = static_cast<int>(std::max(0.0, std::round(span / 86400)));
        }
    }
    // A missing end, or one before the start, gives a zero duration.
    const double duration = std::max(0.0, end.value_or(*start) - *start);
    auto endOf = [&](const icaltimetype& occurrence, double occurrenceStart) {
        if (days) return date::fromLocalComponents(occurrence.year, occurrence.month, occurrence.day + *days);
        return occurrenceStart + duration;
    };

    icalproperty* rruleProp = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
    if (!rruleProp) {
        const double e = endOf(dtstart, *start);
        // Both bounds are inclusive: an event ending exactly at `from` or starting exactly at `to`
        // is visited.
        if (*start <= to && e >= from) visit(*start, e);
        return;
    }
    const icalrecurrencetype rule = icalproperty_get_rrule(rruleProp);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, dtstart);
    // A rule the iterator refuses yields no occurrence at all, not even the start.
    if (!it) {
        icalerror_clear_errno();
        return;
    }
    // Every step spends budget, skipped occurrences included; the loop stops at the per-event cap
    // or when the shared budget is gone.
    for (int step = 0; step < IcsEventStore::maxRecurrenceSteps && budget > 0; ++step, --budget) {
        const icaltimetype occurrence = icalrecur_iterator_next(it);
        if (icaltime_is_null_time(occurrence)) break;
        const auto occStart = instant(occurrence);
        // Occurrences are taken in order, so the first one past `to`, or one with no usable
        // instant, ends the expansion.
        if (!occStart || *occStart > to) break;
        const double occEnd = endOf(occurrence, *occStart);
        if (occEnd < from || isExcluded(event, occurrence)) continue;
        if (std::any_of(replaced.begin(), replaced.end(),
                        [&](const icaltimetype& id) { return namesOccurrence(id, occurrence); }))
            continue;
        visit(*occStart, occEnd);
    }
    // Reached after every break, so the iterator is freed on each path once created.
    icalrecur_iterator_free(it);
    icalerror_clear_errno();
}

} // namespace

// Defaults to the Calendars folder under the platform library directory.
IcsEventStore::IcsEventStore() : IcsEventStore(platform::libraryDirectory() / "Calendars") {}

IcsEventStore::IcsEventStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}

// The entity is ignored: events and reminders share one folder and so one answer.
int IcsEventStore::authorizationStatus(EventStoreEntity) {
    std::error_code ec;
    if (!std::filesystem::is_directory(m_folder, ec)) return EventStoreAuthorization::notDetermined;
    if (::access(m_folder.c_str(), R_OK | X_OK) != 0) return EventStoreAuthorization::denied;
    return EventStoreAuthorization::fullAccess;
}

bool IcsEventStore::requestFullAccess(EventStoreEntity entity) {
    return authorizationStatus(entity) == EventStoreAuthorization::fullAccess;
}

std::vector<StoreEvent> IcsEventStore::events(double start, double end) {
    std::vector<StoreEvent> out;
    // Without full access the read returns empty before libical is touched.
    if (authorizationStatus(EventStoreEntity::event) != EventStoreAuthorization::fullAccess) return out;
    std::lock_guard lock(g_libicalMutex);
    // Set under the lock so that malformed input records an error instead of aborting the process.
    icalerror_set_errors_are_fatal(0);
    // Many rules of very fine frequency must not stall a run either.
    int budget = maxRecurrenceStepsPerRead;
    for (const auto& file : calendarFiles(m_folder)) {
        ComponentPtr root = loadCalendar(file);
        if (!root) continue;
        const std::string title = calendarTitle(root.get(), file);
        const auto replaced = replacedOccurrences(root.get());
        for (icalcomponent* ev = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); ev;
             ev = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
            // Every occurrence of an event becomes its own StoreEvent with the same UID as
            // identifier and its own start and end.
            forEachOccurrence(ev, replacedOf(replaced, ev), start, end, budget, [&](double s, double e) {
                StoreEvent event;
                event.eventIdentifier = nonEmpty(icalcomponent_get_uid(ev));
                event.title = nonEmpty(icalcomponent_get_summary(ev));
                event.startDate = s;
                event.endDate = e;
                event.location = nonEmpty(icalcomponent_get_location(ev));
                // Taken from the event's DTSTART, so all its occurrences share the all-day flag.
                event.isAllDay = icalcomponent_get_dtstart(ev).is_date != 0;
                event.calendarTitle = title;
                event.attendees = attendees(ev);
                out.push_back(std::move(event));
            });
        }
    }
    // Also logs when the budget was used up exactly by the last step.
    if (budget <= 0) Log::info("[calendar] recurrence expansion stopped at its limit");
    icalerror_clear_errno();
    return out;
}

std::vector<StoreReminder> IcsEventStore::incompleteReminders(std::optional<double> dueStart, double dueEnd) {
    std::vector<StoreReminder> out;
    if (authorizationStatus(EventStoreEntity::reminder) != EventStoreAuthorization::fullAccess) return out;
    std::lock_guard lock(g_libicalMutex);
    icalerror_set_errors_are_fatal(0);
    for (const auto& file : calendarFiles(m_folder)) {
        ComponentPtr root = loadCalendar(file);
        if (!root) continue;
        const std::string title = calendarTitle(root.get(), file);
        for (icalcomponent* todo = icalcomponent_get_first_component(root.get(), ICAL_VTODO_COMPONENT); todo;
             todo = icalcomponent_get_next_component(root.get(), ICAL_VTODO_COMPONENT)) {
            // Either a COMPLETED status or a COMPLETED timestamp marks the to-do as done.
            const bool completed = icalcomponent_get_status(todo) == ICAL_STATUS_COMPLETED ||
                                   icalcomponent_get_first_property(todo, ICAL_COMPLETED_PROPERTY) != nullptr;
            if (completed) continue;
            std::optional<double> due;
            // Only an explicit DUE counts; a to-do without one, or whose due time has no usable
            // instant, is skipped.
            if (icalcomponent_get_first_property(todo, ICAL_DUE_PROPERTY)) due = instant(icalcomponent_get_due(todo));
            // Both bounds are inclusive, and with no dueStart every overdue to-do up to dueEnd is
            // listed.
            if (!due || *due > dueEnd || (dueStart && *due < *dueStart)) continue;
            StoreReminder r;
            // A to-do without a UID gets an empty identifier rather than being dropped.
            r.calendarItemIdentifier = nonEmpty(icalcomponent_get_uid(todo)).value_or("");
            r.title = nonEmpty(icalcomponent_get_summary(todo));
            r.dueDate = due;
            r.calendarTitle = title;
            out.push_back(std::move(r));
        }
    }
    icalerror_clear_errno();
    return out;
}

} // namespace kestrovel

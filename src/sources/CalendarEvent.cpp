/*
 * Converts CalendarEvent to and from JSON. to_json writes every field and omits "location" when it
 * is absent. from_json reads each field through the jsonfields helpers into a fresh value and
 * assigns that value to e only at the end, so if a reader throws, e keeps its old contents.
 */
#include "sources/CalendarEvent.h"

#include "foundation/JsonFields.h"

namespace kestrovel {

void to_json(Json& j, const CalendarEvent& e) {
    j = Json::object();
    j["id"] = e.id;
    j["title"] = e.title;
    j["startISO"] = e.startISO;
    j["endISO"] = e.endISO;
    if (e.location) j["location"] = *e.location;
    j["isAllDay"] = e.isAllDay;
    // The attendee array is written even when empty, because from_json requires it.
    j["attendeeNames"] = Json::array();
    for (const auto& n : e.attendeeNames)
        j["attendeeNames"].push_back(n);
    j["calendarName"] = e.calendarName;
}

void from_json(const Json& j, CalendarEvent& e) {
    namespace jf = jsonfields;
    jf::object(j);
    CalendarEvent out;
    out.id = jf::requiredString(j, "id");
    out.title = jf::requiredString(j, "title");
    out.startISO = jf::requiredString(j, "startISO");
    out.endISO = jf::requiredString(j, "endISO");
    out.location = jf::optionalString(j, "location");
    out.isAllDay = jf::requiredBool(j, "isAllDay");
    out.attendeeNames = jf::requiredStringArray(j, "attendeeNames");
    out.calendarName = jf::requiredString(j, "calendarName");
    e = std::move(out);
}

} // namespace kestrovel

#include "sources/CalendarEvent.h"

#include "sources/EventKitRecordCoding.h"

namespace kestrovel {

void to_json(Json& j, const CalendarEvent& e) {
    j = Json::object();
    j["id"] = e.id;
    j["title"] = e.title;
    j["startISO"] = e.startISO;
    j["endISO"] = e.endISO;
    if (e.location) j["location"] = *e.location;
    j["isAllDay"] = e.isAllDay;
    j["attendeeNames"] = Json::array();
    for (const auto& n : e.attendeeNames)
        j["attendeeNames"].push_back(n);
    j["calendarName"] = e.calendarName;
}

void from_json(const Json& j, CalendarEvent& e) {
    using namespace eventkitcoding;
    CalendarEvent out;
    out.id = requiredString(j, "id");
    out.title = requiredString(j, "title");
    out.startISO = requiredString(j, "startISO");
    out.endISO = requiredString(j, "endISO");
    out.location = optionalString(j, "location");
    out.isAllDay = requiredBool(j, "isAllDay");
    out.attendeeNames = requiredStringArray(j, "attendeeNames");
    out.calendarName = requiredString(j, "calendarName");
    e = std::move(out);
}

} // namespace kestrovel

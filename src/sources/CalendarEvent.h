#pragma once

#include "foundation/JSONCoders.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

// One upcoming event as it travels to the heartbeat service and the brief.
struct CalendarEvent {
    std::string id;
    std::string title;
    std::string startISO;
    std::string endISO;
    std::optional<std::string> location;
    bool isAllDay = false;
    std::vector<std::string> attendeeNames;
    std::string calendarName;

    bool operator==(const CalendarEvent&) const = default;
};

// "location" is left out when absent; every other key is always written and
// required when read (JSONDecodingError otherwise).
void to_json(Json& j, const CalendarEvent& e);
void from_json(const Json& j, CalendarEvent& e);

} // namespace kestrovel

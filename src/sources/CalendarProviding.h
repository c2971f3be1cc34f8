#pragma once

#include "sources/CalendarEvent.h"
#include "sources/EventKitPermission.h"

#include <vector>

namespace kestrovel {

// A reader of upcoming calendar events. Calls block their thread; any thread
// may call them.
class CalendarProviding {
public:
    virtual ~CalendarProviding() = default;
    // The events from now to now + `within` seconds.
    virtual std::vector<CalendarEvent> listUpcoming(double within) = 0;
    virtual EventKitPermission permissionStatus() = 0;
    // Asks the user for access; true when granted. Never throws.
    virtual bool requestPermission() = 0;
};

} // namespace kestrovel

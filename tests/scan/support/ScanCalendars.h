#pragma once

// Calendars for schedule tests: real zones, and one whose clock changes at
// 08:00 itself (no real zone does), so the slot falls in a gap or a repeat.

#include "foundation/Calendar.h"
#include "foundation/DateKit.h"

#include <string>

namespace kestrovel::test {

Calendar zone(const std::string& identifier);

// Standard time +00:00, daylight +01:00. Last Sunday of March at 08:00 the
// clock jumps to 09:00; last Sunday of October at 09:00 daylight it goes back
// to 08:00, so 08:00-08:59 happens twice.
Calendar eightOClockShiftZone();

// Seconds since 1970 of a UTC civil time.
inline double utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return date::fromUTCComponents(y, mo, d, h, mi, s);
}

} // namespace kestrovel::test

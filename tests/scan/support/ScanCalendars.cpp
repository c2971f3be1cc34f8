/*
 * Builds the calendars that schedule tests use: a named zone looked up by its identifier, and one
 * zone defined inline as iCalendar VTIMEZONE text. Each throws std::runtime_error instead of
 * returning an empty calendar, so a test fails at setup rather than running on a missing zone.
 */
#include "support/ScanCalendars.h"

#include <stdexcept>

namespace kestrovel::test {

Calendar zone(const std::string& identifier) {
    auto calendar = Calendar::withTimeZone(identifier);
    // An unknown identifier gives no calendar; the message names the identifier, so the failing
    // setup is easy to find.
    if (!calendar) throw std::runtime_error("unknown zone " + identifier);
    return *calendar;
}

Calendar eightOClockShiftZone() {
    static const char* text = "BEGIN:VTIMEZONE\r\n"
                              "TZID:Test/EightOClockShift\r\n"
                              "BEGIN:STANDARD\r\n"
                              "DTSTART:19701025T090000\r\n"
                              "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
                              "TZOFFSETFROM:+0100\r\n"
                              "TZOFFSETTO:+0000\r\n"
                              "TZNAME:TST\r\n"
                              "END:STANDARD\r\n"
                              "BEGIN:DAYLIGHT\r\n"
                              "DTSTART:19700329T080000\r\n"
                              "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                              "TZOFFSETFROM:+0000\r\n"
                              "TZOFFSETTO:+0100\r\n"
                              "TZNAME:TDT\r\n"
                              "END:DAYLIGHT\r\n"
                              "END:VTIMEZONE\r\n";
    // The text is fixed, so a parse failure means the calendar code rejects it, and the throw
    // stops every test that relies on the shifted zone.
    auto calendar = Calendar::withVTimeZone(text);
    if (!calendar) throw std::runtime_error("test zone does not parse");
    return *calendar;
}

} // namespace kestrovel::test

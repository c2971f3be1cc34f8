#pragma once

// Wall-clock arithmetic in one time zone, handed to whoever needs calendar
// days (the schedule, the daily allowances) instead of reading a global zone.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class Calendar {
public:
    // The process's own zone (TZ, else the host's), looked up at this call.
    static Calendar current();
    // An IANA zone such as "Europe/Berlin"; nothing for an unknown name.
    static std::optional<Calendar> withTimeZone(std::string_view identifier);
    // A zone given by its iCalendar VTIMEZONE text (rules a real zone may
    // not have, such as a change at 08:00); nothing when it does not parse.
    static std::optional<Calendar> withVTimeZone(std::string_view text);

    Calendar(const Calendar&) = default;
    Calendar& operator=(const Calendar&) = default;
    ~Calendar();

    // The zone's identifier; empty for the process's own zone.
    const std::string& timeZoneIdentifier() const { return m_identifier; }

    // First instant of the calendar day holding t (midnight, or the first
    // existing time after it when the day starts inside a gap).
    double startOfDay(double t) const;
    // The same calendar day as t at hour:minute:second. A wall-clock time the
    // day skips gives the first existing time after the gap; one the day has
    // twice gives the earlier. Nothing when the day has no such time at all.
    std::optional<double> dateBySettingTime(double t, int hour, int minute, int second) const;
    // t moved by whole days of the wall clock (same time of day where it
    // exists); nothing when the calendar cannot do it.
    std::optional<double> addingDays(double t, int days) const;

    struct Impl;

private:
    Calendar(std::shared_ptr<const Impl> impl, std::string identifier);
    std::shared_ptr<const Impl> m_impl;
    std::string m_identifier;
};

} // namespace kestrovel

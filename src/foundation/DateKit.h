#pragma once

// Instants are `double` seconds since 1970-01-01 UTC everywhere in the system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel::date {

// Seconds between 1970-01-01 and 2001-01-01 (UTC), the platform's reference date.
inline constexpr double kReferenceDate2001 = 978307200.0;

inline double fromReferenceDate(double secondsSince2001) { return secondsSince2001 + kReferenceDate2001; }
inline double toReferenceDate(double unixSeconds) { return unixSeconds - kReferenceDate2001; }

// The system clock, seconds since 1970 with sub-second precision.
double systemNow();

// "2026-01-02T03:04:05.123Z": UTC, exactly three fractional digits.
std::string iso8601(double t);
// Parses the written form above (fractional seconds and a zone designator are
// required; "Z" or a numeric offset such as +02:00 are accepted).
std::optional<double> parseISO8601(std::string_view s);
// "2026-01-02T03:04:05Z": whole seconds, for records that keep no fraction.
std::string iso8601WholeSeconds(double t);

struct CivilDateTime {
    int year = 1970;
    int month = 1; // 1...12
    int day = 1;   // 1...31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 5; // 1 = Sunday ... 7 = Saturday
};

CivilDateTime utcComponents(double t);
// Components in the process's local time zone (TZ).
CivilDateTime localComponents(double t);
// Local civil time back to an instant (DST gaps resolved as mktime does).
double fromLocalComponents(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
double fromUTCComponents(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// "yyyy-MM-dd" of the UTC day and of the local day.
std::string utcDayString(double t);
std::string localDayString(double t);
// Start of the local calendar day holding t, and of the following one.
double startOfLocalDay(double t);
double startOfNextLocalDay(double t);

} // namespace kestrovel::date

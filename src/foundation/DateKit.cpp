/*
 * Converts between double-second instants and calendar fields, ISO 8601 text and day strings. UTC
 * work is pure arithmetic on day counts through daysFromCivil and civilFromDays. Local work goes
 * through the C library's localtime_r and mktime, so it follows TZ. Instants first pass the NaN
 * check and clamp, which keep years four digits wide and the integer math in range.
 */
#include "foundation/DateKit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kestrovel::date {

namespace {

constexpr double kMinInstant = -62135596800.0;    // 0001-01-01T00:00:00Z
constexpr double kMaxInstant = 253402300799.999; // 9999-12-31T23:59:59.999Z

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last, so the day-of-year formula needs no leap
    // test. January and February belong to the previous such year.
    y -= m <= 2;
    // Floor division for negative years, so each 400-year era starts on a multiple of 400.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted in the previous March-based year, hence the correction.
    y = static_cast<int>(yy + (m <= 2));
}

// Whole milliseconds of t, robust against binary representation error
// (1767323045.123 must give ...123, not ...122).
std::int64_t toMillis(double t) {
    // Instants from outside sources can be anything; keep them to the
    // four-digit years the written forms can hold (and away from integer
    // overflow). NaN has no place in time: it reads as the epoch.
    if (std::isnan(t)) t = 0;
    t = std::clamp(t, kMinInstant, kMaxInstant);
    const double ms = t * 1000.0;
    const double r = std::round(ms);
    // A product within a thousandth of a millisecond of a whole value counts as that value;
    // otherwise the fraction is cut. 1.0005 s is 1000.5 ms, too far from 1001, and floors to 1000.
    if (std::fabs(ms - r) < 1e-3) return static_cast<std::int64_t>(r);
    return static_cast<std::int64_t>(std::floor(ms));
}

int parseDigits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
    // Any read past the end or any non-digit clears ok and returns 0. Since ok stays cleared, the
    // caller checks it once after several reads.
    if (pos + n > s.size()) {
        ok = false;
        return 0;
    }
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') {
            ok = false;
            return 0;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string format(const CivilDateTime& c, bool millis) {
    // Years are clamped to 1 through 9999, so every field keeps its fixed width and the text fits
    // the buffer.
    char buf[40];
    if (millis) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour,
                      c.minute, c.second, c.millisecond);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
    }
    return buf;
}

} // namespace

double systemNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

CivilDateTime utcComponents(double t) {
    const std::int64_t ms = toMillis(t);
    // Floor division toward minus infinity. ms -1 gives secs -1 and milli 999, then days -1 and
    // rem 86399, which is 1969-12-31 23:59:59.999.
    std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const int milli = static_cast<int>(ms - secs * 1000);
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    const std::int64_t rem = secs - days * 86400;
    CivilDateTime c;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>((rem % 3600) / 60);
    c.second = static_cast<int>(rem % 60);
    c.millisecond = milli;
    // days 0 gives 5, a Thursday. days -1 gives ((-1 % 7) + 11) % 7 + 1 = 4, a Wednesday, since
    // C++ % keeps the dividend's sign.
    c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7) + 1; // 1970-01-01 was a Thursday
    return c;
}

CivilDateTime localComponents(double t) {
    if (std::isnan(t)) t = 0;
    t = std::clamp(t, kMinInstant, kMaxInstant);
    const std::time_t secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    CivilDateTime c;
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    c.millisecond = static_cast<int>(toMillis(t) - static_cast<std::int64_t>(secs) * 1000);
    c.weekday = tm.tm_wday + 1;
    return c;
}

double fromUTCComponents(int year, int month, int day, int hour, int minute, int second) {
    // Hour, minute and second are added as plain seconds, so second 60 lands on the first second
    // of the next minute.
    return static_cast<double>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second);
}

double fromLocalComponents(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A tm_isdst of -1 lets mktime decide whether daylight time applies at that wall-clock time.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

std::string iso8601(double t) { return format(utcComponents(t), true); }

std::string iso8601WholeSeconds(double t) { return format(utcComponents(std::floor(t)), false); }

std::optional<double> parseISO8601(std::string_view s) {
    // yyyy-MM-ddTHH:mm:ss.fff(Z|±HH:mm)
    bool ok = true;
    // Guarantees that every fixed position read below, up to the dot at 19, exists.
    if (s.size() < 20) return std::nullopt;
    const int y = parseDigits(s, 0, 4, ok);
    const int mo = parseDigits(s, 5, 2, ok);
    const int d = parseDigits(s, 8, 2, ok);
    const int h = parseDigits(s, 11, 2, ok);
    const int mi = parseDigits(s, 14, 2, ok);
    const int se = parseDigits(s, 17, 2, ok);
    if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    // Day 31 passes here for any month; the round trip further down rejects days the month lacks.
    // Second 60 is allowed and counts into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t pos = 19;
    if (pos >= s.size() || s[pos] != '.') return std::nullopt;
    ++pos;
    std::size_t fracStart = pos;
    double frac = 0, scale = 0.1;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
    // One to nine fractional digits are accepted; they are rounded to the nearest millisecond, so
    // .123456 gives 123 ms.
    if (pos == fracStart || pos - fracStart > 9) return std::nullopt;
    int offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '+' ? 1 : -1;
        const int oh = parseDigits(s, pos + 1, 2, ok);
        if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
        const int om = parseDigits(s, pos + 4, 2, ok);
        if (!ok || oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted from the wall time, so 10:00+02:00 becomes 08:00Z.
        offset = sign * (oh * 3600 + om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Reject impossible days such as 02-30.
    int cy, cm, cd;
    civilFromDays(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)), cy, cm, cd);
    // For 02-30 the day count lands on March 2, so the month differs and the text is rejected.
    if (cd != d || cm != mo) return std::nullopt;
    const double whole = fromUTCComponents(y, mo, d, h, mi, se) - offset;
    // Keep milliseconds exact: whole + ms/1000 with ms an integer.
    const double ms = std::round(frac * 1000.0);
    return whole + ms / 1000.0;
}

std::string utcDayString(double t) {
    const auto c = utcComponents(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

std::string localDayString(double t) {
    const auto c = localComponents(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

double startOfLocalDay(double t) {
    const auto c = localComponents(t);
    // Midnight goes through mktime, so a day that starts inside a gap gets whatever instant mktime
    // resolves it to.
    return fromLocalComponents(c.year, c.month, c.day);
}

double startOfNextLocalDay(double t) {
    const auto c = localComponents(t);
    // An out-of-range day is fine because mktime normalises it: January 31 plus one becomes
    // February 1.
    return fromLocalComponents(c.year, c.month, c.day + 1);
}

} // namespace kestrovel::date

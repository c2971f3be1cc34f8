#pragma once

// How dates read in every window: lists and the popover use the abbreviated
// date with the short time of the current locale, the run detail and the
// channel detail the numeric date with the short time, the diagnostics the
// numeric date with the time to the second. Times are seconds since 1970,
// shown in local time. All of them follow one locale rule, textLocale().

#include <QLocale>

#include <string>

namespace kestrovel::RunDateText {

// The locale dates are written in: the given one, or US English when no
// locale is configured (LANG unset, C, POSIX, C.UTF-8), since the texts
// around the dates are written in US English.
QLocale textLocale(const QLocale& locale = QLocale());

std::string abbreviated(double secondsSince1970, const QLocale& locale = QLocale());
std::string numeric(double secondsSince1970, const QLocale& locale = QLocale());
// The numeric date and the time with seconds, without the zone.
std::string numericWithSeconds(double secondsSince1970, const QLocale& locale = QLocale());

} // namespace kestrovel::RunDateText

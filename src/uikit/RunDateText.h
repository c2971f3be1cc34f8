#pragma once

// How run times read in the views: lists and the popover use the abbreviated
// date with the short time of the current locale, the run detail the numeric
// date with the short time. Times are seconds since 1970, shown in local time.

#include <QLocale>

#include <string>

namespace kestrovel::RunDateText {

std::string abbreviated(double secondsSince1970, const QLocale& locale = QLocale());
std::string numeric(double secondsSince1970, const QLocale& locale = QLocale());

} // namespace kestrovel::RunDateText

#include "uikit/RunDateText.h"

#include <QDateTime>

#include <cmath>

namespace kestrovel::RunDateText {

namespace {

QDateTime localTime(double t) {
    // Out-of-range values (NaN, far future) fall back to the epoch rather than
    // to an invalid date that prints as nothing.
    if (!std::isfinite(t) || std::fabs(t) > 1e13) t = 0;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(t * 1000.0)));
}

// The locale's long date pattern with the weekday dropped and the month
// abbreviated: "Jun 15, 2026" in English, "15. Juni 2026" stays numeric-free.
QString abbreviatedDatePattern(const QLocale& locale) {
    QString pattern = locale.dateFormat(QLocale::LongFormat);
    pattern.remove(QStringLiteral("dddd, "));
    pattern.remove(QStringLiteral("dddd "));
    pattern.remove(QStringLiteral(", dddd"));
    pattern.remove(QStringLiteral("dddd"));
    pattern.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return pattern.trimmed();
}

} // namespace

// With no locale configured Qt's formats are raw ones ("15 Jun 2026,
// 08:01:02").
QLocale textLocale(const QLocale& locale) {
    return locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
}

std::string abbreviated(double secondsSince1970, const QLocale& requested) {
    const QLocale locale = textLocale(requested);
    const QDateTime time = localTime(secondsSince1970);
    const QString joiner = locale.language() == QLocale::English ? QStringLiteral(" at ") : QStringLiteral(", ");
    const QString text = locale.toString(time.date(), abbreviatedDatePattern(locale)) + joiner +
                         locale.toString(time.time(), QLocale::ShortFormat);
    return text.toStdString();
}

std::string numeric(double secondsSince1970, const QLocale& requested) {
    const QLocale locale = textLocale(requested);
    const QDateTime time = localTime(secondsSince1970);
    return (locale.toString(time.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
            locale.toString(time.time(), QLocale::ShortFormat))
        .toStdString();
}

std::string numericWithSeconds(double secondsSince1970, const QLocale& requested) {
    const QLocale locale = textLocale(requested);
    const QDateTime time = localTime(secondsSince1970);
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1Char('t'));
    return (locale.toString(time.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
            locale.toString(time.time(), timeFormat.trimmed()))
        .toStdString();
}

} // namespace kestrovel::RunDateText

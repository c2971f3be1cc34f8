/*
 * Wraps an ICU time zone in a copyable Calendar. Each factory builds one zone, and copies share it
 * read-only through the const Impl. Every query builds a fresh Gregorian calendar from a clone of
 * that zone, sets the instant, adjusts fields and reads the instant back. Instants cross into ICU
 * as milliseconds, so each call multiplies by 1000 going in and divides by 1000 coming out.
 */
#include "foundation/Calendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/vtzone.h>

namespace kestrovel {

struct Calendar::Impl {
    std::unique_ptr<icu::TimeZone> zone;

    // ICU calendars are not safe to share between threads; every call works
    // on its own, set to Foundation's rules for skipped and repeated times.
    std::unique_ptr<icu::Calendar> calendarAt(double t, UErrorCode& status) const {
        // The calendar takes ownership of the zone it is given, so it gets a clone and the shared
        // zone stays untouched.
        auto cal = std::make_unique<icu::GregorianCalendar>(zone->clone(), status);
        if (U_FAILURE(status)) return nullptr;
        cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
        cal->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        cal->setTime(t * 1000.0, status);
        if (U_FAILURE(status)) return nullptr;
        return cal;
    }
};

Calendar::Calendar(std::shared_ptr<const Impl> impl, std::string identifier)
    : m_impl(std::move(impl)), m_identifier(std::move(identifier)) {}

Calendar::~Calendar() = default;

Calendar Calendar::current() {
    auto impl = std::make_shared<Impl>();
    // detectHostTimeZone can return null. The GMT zone ICU hands out is its own static object, so
    // it is cloned before being owned here.
    impl->zone.reset(icu::TimeZone::detectHostTimeZone());
    if (!impl->zone) impl->zone.reset(icu::TimeZone::getGMT()->clone());
    return Calendar(std::move(impl), {});
}

std::optional<Calendar> Calendar::withTimeZone(std::string_view identifier) {
    const auto id =
        icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    // ICU answers an unknown name with the "Etc/Unknown" zone rather than a failure.
    if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
    auto impl = std::make_shared<Impl>();
    impl->zone = std::move(zone);
    return Calendar(std::move(impl), std::string(identifier));
}

std::optional<Calendar> Calendar::withVTimeZone(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const auto data = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::VTimeZone> zone(icu::VTimeZone::createVTimeZone(data, status));
    if (!zone || U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString id;
    // The identifier reported is the TZID written in the text, read back from the parsed zone.
    zone->getID(id);
    std::string identifier;
    id.toUTF8String(identifier);
    auto impl = std::make_shared<Impl>();
    impl->zone = std::move(zone);
    return Calendar(std::move(impl), std::move(identifier));
}

double Calendar::startOfDay(double t) const {
    UErrorCode status = U_ZERO_ERROR;
    auto cal = m_impl->calendarAt(t, status);
    // On any ICU failure the instant comes back unchanged rather than empty.
    if (!cal) return t;
    cal->set(UCAL_HOUR_OF_DAY, 0);
    cal->set(UCAL_MINUTE, 0);
    cal->set(UCAL_SECOND, 0);
    cal->set(UCAL_MILLISECOND, 0);
    // getTime recomputes from the fields just set, so a midnight that falls in a gap resolves to
    // the first valid time after it under the skipped-time option.
    const UDate start = cal->getTime(status);
    return U_FAILURE(status) ? t : start / 1000.0;
}

std::optional<double> Calendar::dateBySettingTime(double t, int hour, int minute, int second) const {
    UErrorCode status = U_ZERO_ERROR;
    auto cal = m_impl->calendarAt(t, status);
    if (!cal) return std::nullopt;
    cal->set(UCAL_HOUR_OF_DAY, hour);
    cal->set(UCAL_MINUTE, minute);
    cal->set(UCAL_SECOND, second);
    cal->set(UCAL_MILLISECOND, 0);
    const UDate at = cal->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return at / 1000.0;
}

std::optional<double> Calendar::addingDays(double t, int days) const {
    UErrorCode status = U_ZERO_ERROR;
    auto cal = m_impl->calendarAt(t, status);
    if (!cal) return std::nullopt;
    // A failing add leaves status set, and the check after getTime catches it, so one test covers
    // both steps.
    cal->add(UCAL_DATE, days, status);
    const UDate at = cal->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return at / 1000.0;
}

} // namespace kestrovel

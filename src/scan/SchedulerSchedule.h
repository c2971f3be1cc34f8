#pragma once

// When scheduled scans are due: 08:00 local time once a day, or every half
// hour in the test schedule that shipped builds never switch on. Pure date
// arithmetic: the caller passes the calendar, nothing reads a clock.

#include "foundation/Calendar.h"
#include "foundation/store/HeartbeatRun.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kestrovel {

struct SchedulerSchedule {
    HeartbeatScheduleKind kind = HeartbeatScheduleKind::production;

    static constexpr int productionHour = 8;
    static constexpr int productionMinute = 0;

    static const SchedulerSchedule production;
    static const SchedulerSchedule halfHourlyTest;

    // The slots of the calendar day that holds `date`, ascending (possibly empty).
    std::vector<double> slots(double date, const Calendar& calendar) const;
    // The latest slot of that same day not after `at`; never one of the day before.
    std::optional<double> mostRecentDueSlot(double at, const Calendar& calendar) const;
    // The first slot strictly after `after`, from that day or the next.
    double nextFire(double after, const Calendar& calendar) const;

    // The agent property list that starts the helper on this schedule, and
    // the other schedule's, which must not stay registered.
    std::string_view plistName() const;
    std::string_view inactivePlistName() const;

    bool operator==(const SchedulerSchedule&) const = default;
};

inline constexpr std::string_view kProductionAgentPlistName = "app.kestrovel.mac.scheduler.plist";
inline constexpr std::string_view kTestAgentPlistName = "app.kestrovel.mac.scheduler.test.plist";

namespace SchedulerScheduleMode {
inline constexpr bool useHalfHourlyTestSchedule = false;
inline SchedulerSchedule activeSchedule() {
    return useHalfHourlyTestSchedule ? SchedulerSchedule::halfHourlyTest : SchedulerSchedule::production;
}
} // namespace SchedulerScheduleMode

} // namespace kestrovel

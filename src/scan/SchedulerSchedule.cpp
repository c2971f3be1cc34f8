/*
 * Computes scheduled-scan slots with a calendar the caller passes in: one slot a day at
 * productionHour:productionMinute, or 48 half-hour offsets in the test schedule. The due-slot and
 * next-fire lookups both walk the sorted slot list of one day, and the two property list names
 * pick the agent for each kind.
 */
#include "scan/SchedulerSchedule.h"

#include <algorithm>

namespace kestrovel {

const SchedulerSchedule SchedulerSchedule::production{HeartbeatScheduleKind::production};
const SchedulerSchedule SchedulerSchedule::halfHourlyTest{HeartbeatScheduleKind::halfHourlyTest};

std::vector<double> SchedulerSchedule::slots(double date, const Calendar& calendar) const {
    std::vector<double> out;
    switch (kind) {
    case HeartbeatScheduleKind::production:
        // If the calendar returns no date for that time on this day, the day has no production
        // slot.
        if (auto slot = calendar.dateBySettingTime(date, productionHour, productionMinute, 0)) out.push_back(*slot);
        break;
    case HeartbeatScheduleKind::halfHourlyTest: {
        // Offsets are elapsed minutes from the start of the day, so a day
        // with a clock change keeps 48 slots that drift off the half hours.
        const double start = calendar.startOfDay(date);
        // Offsets 0 through 1410 minutes in steps of 30 give 48 slots; 1410 minutes is 23:30 on a
        // day without a clock change.
        for (int minutes = 0; minutes <= 1410; minutes += 30)
            out.push_back(start + minutes * 60.0);
        break;
    }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A time before the day's first slot gives nullopt; for example, 07:59 in the production schedule.
std::optional<double> SchedulerSchedule::mostRecentDueSlot(double at, const Calendar& calendar) const {
    std::optional<double> best;
    for (double slot : slots(at, calendar))
        if (slot <= at) best = slot;
    return best;
}

double SchedulerSchedule::nextFire(double after, const Calendar& calendar) const {
    // Example: at 07:00 the production schedule returns today's 08:00, while at 09:00 the loop
    // finds nothing and falls through to tomorrow.
    for (double slot : slots(after, calendar))
        if (slot > after) return slot;
    // If the calendar cannot add a day, the same day is searched again; a day with no slots makes
    // the result `after` itself.
    const double nextDay = calendar.addingDays(after, 1).value_or(after);
    const auto next = slots(nextDay, calendar);
    return next.empty() ? after : next.front();
}

std::string_view SchedulerSchedule::plistName() const {
    return kind == HeartbeatScheduleKind::halfHourlyTest ? kTestAgentPlistName : kProductionAgentPlistName;
}

std::string_view SchedulerSchedule::inactivePlistName() const {
    return kind == HeartbeatScheduleKind::halfHourlyTest ? kProductionAgentPlistName : kTestAgentPlistName;
}

} // namespace kestrovel

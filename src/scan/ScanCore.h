#pragma once

// The one gate through which both programs start a heartbeat run: pause flag,
// scan lock, manual allowance, due slot and slot completion, the scheduler
// fire ledger, the session restore and the idle-sleep assertion around a
// scheduled scan. Neither operation throws: bookkeeping failures are logged,
// reported and passed over.

#include "foundation/Calendar.h"
#include "run/ScanRunLock.h"
#include "scan/IdleSleepPreventing.h"
#include "scan/ScanCoreEnvironmenting.h"
#include "scan/ScanCoreOutcome.h"
#include "scan/SchedulerSchedule.h"

#include <functional>
#include <memory>

namespace kestrovel {

class ScanCore {
public:
    using Now = std::function<double()>;
    using CalendarProvider = std::function<Calendar()>;

    static constexpr double coalescingThresholdSeconds = 120;
    static constexpr std::string_view scheduledScanReason = "Kestrovel scheduled scan";
    // The error text of a fire whose pass the locked keyring kept from its
    // slot. Without it that fire, finished but still `launched`, reads like a
    // pass that ran.
    static constexpr std::string_view keyringLockedFireMessage = "skipped: keyring locked";

    ScanCore(std::shared_ptr<ScanCoreEnvironmenting> environment, SchedulerSchedule schedule, ScanRunLock lock,
             std::shared_ptr<IdleSleepPreventing> sleepPreventer, Now now, CalendarProvider calendar);

    ScanCoreOutcome runScheduledIfDue();
    ScanCoreOutcome runManual();

private:
    std::shared_ptr<ScanCoreEnvironmenting> m_environment;
    SchedulerSchedule m_schedule;
    ScanRunLock m_lock;
    std::shared_ptr<IdleSleepPreventing> m_sleepPreventer;
    Now m_now;
    CalendarProvider m_calendarProvider;
};

} // namespace kestrovel

#include "scan/ScanCore.h"

#include "foundation/DeviceIdentity.h"
#include "foundation/Error.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/TaskCancellation.h"

#include <exception>
#include <string>

namespace kestrovel {

namespace {

std::string localizedDescription(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->description();
    return e.what();
}

void reportFailure(const std::string& logPrefix, std::string_view code, const std::string& description) {
    Log::warning(logPrefix + description);
    Telemetry::captureOperationalFailure(Telemetry::Category::scheduler, code, description);
}

// Releases the scan lock once: explicitly on the normal paths (after the last
// fire update), or on the way out should anything throw past us.
class HeldLock {
public:
    explicit HeldLock(ScanRunLock::Release release) : m_release(std::move(release)) {}
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release() {
        if (!m_release) return;
        auto release = std::move(m_release);
        m_release = nullptr;
        release();
    }

private:
    ScanRunLock::Release m_release;
};

} // namespace

ScanCore::ScanCore(std::shared_ptr<ScanCoreEnvironmenting> environment, SchedulerSchedule schedule, ScanRunLock lock,
                   std::shared_ptr<IdleSleepPreventing> sleepPreventer, Now now, CalendarProvider calendar)
    : m_environment(std::move(environment)), m_schedule(schedule), m_lock(std::move(lock)),
      m_sleepPreventer(std::move(sleepPreventer)), m_now(std::move(now)), m_calendarProvider(std::move(calendar)) {}

ScanCoreOutcome ScanCore::runScheduledIfDue() {
    ScanCoreEnvironmenting& env = *m_environment;
    if (env.isPaused()) return ScanCoreOutcome::skippedPaused();

    HeartbeatStateStore& store = env.store();
    const std::string fireID = DeviceIdentity::newUUID();
    const double firedAt = m_now();
    try {
        store.recordSchedulerFire(
            SchedulerFireRecord{fireID, firedAt, m_schedule.kind, std::string(m_schedule.plistName()), std::nullopt,
                                SchedulerFireOutcome::launched, false, std::nullopt, std::nullopt});
    } catch (const std::exception& e) {
        reportFailure("[scheduler] fire ledger write failed: ", "fire_ledger_write_failed", localizedDescription(e));
    }
    auto updateFire = [&](SchedulerFireOutcome outcome, std::optional<double> slot, bool coalesced,
                          std::optional<double> finishedAt, std::optional<std::string> errorMessage = std::nullopt) {
        try {
            store.updateSchedulerFire(fireID, outcome, slot, coalesced, errorMessage, finishedAt);
        } catch (const std::exception& e) {
            reportFailure("[scheduler] fire ledger update failed: ", "fire_ledger_update_failed",
                          localizedDescription(e));
        }
    };

    auto release = m_lock.acquire();
    if (!release) {
        Log::info("[scheduler] scheduled run skipped; lock held");
        updateFire(SchedulerFireOutcome::lockHeld, std::nullopt, false, m_now());
        return ScanCoreOutcome::skippedLockHeld();
    }
    HeldLock held(std::move(*release));

    const auto restored = env.restoreAuthSession();

    const double scanTime = m_now();
    const Calendar calendar = m_calendarProvider();
    const auto slot = m_schedule.mostRecentDueSlot(scanTime, calendar);
    if (!slot) {
        Log::info("[scheduler] no due slot");
        updateFire(SchedulerFireOutcome::noDueSlot, std::nullopt, false, m_now());
        held.release();
        return ScanCoreOutcome::skippedNoDueSlot();
    }

    bool completed = false;
    try {
        completed = store.hasCompletedScheduledSlot(*slot, m_schedule.kind);
    } catch (const std::exception& e) {
        const std::string description = localizedDescription(e);
        Log::warning("[scheduler] slot ledger read failed; continuing slot=" + JSONCoders::iso8601String(*slot) +
                     " error=" + description);
        Telemetry::captureOperationalFailure(Telemetry::Category::scheduler, "slot_ledger_read_failed", description);
    }
    if (completed) {
        Log::info("[scheduler] slot already completed slot=" + JSONCoders::iso8601String(*slot));
        updateFire(SchedulerFireOutcome::alreadyCompleted, slot, false, m_now());
        held.release();
        return ScanCoreOutcome::skippedAlreadyCompleted(*slot);
    }

    if (restored == ScanCoreEnvironmenting::SessionRestore::keyringLocked) {
        // The run would find nobody signed in and say so. The slot stays
        // open for a pass that can read the keyring; no stored fire outcome
        // names this, so the fire keeps the one it was launched with and its
        // text says why it went no further.
        Log::info("[scheduler] scheduled run skipped; keyring locked slot=" + JSONCoders::iso8601String(*slot));
        updateFire(SchedulerFireOutcome::launched, slot, false, m_now(), std::string(keyringLockedFireMessage));
        held.release();
        return ScanCoreOutcome::skippedKeyringLocked(*slot);
    }

    // A clock that went back since the slot gives a negative lateness: on time.
    const bool coalesced = scanTime - *slot >= coalescingThresholdSeconds;
    updateFire(SchedulerFireOutcome::scanStarted, slot, coalesced, std::nullopt);

    const double slotAt = *slot;
    const HeartbeatScheduleKind kind = m_schedule.kind;
    bool recorded = false;
    auto scan = [&env, &recorded, slotAt, kind, coalesced] {
        recorded = env.runScheduledScan(slotAt, kind, coalesced);
    };
    if (m_sleepPreventer)
        m_sleepPreventer->withNoIdleSleep(scheduledScanReason, scan);
    else
        scan();

    // A stop that came after the run's record (while a brief already handed
    // over went out) found a pass that ran.
    if (!recorded && TaskCancellation::isCancelled()) {
        // The run stopped where it was and recorded nothing: the fire says
        // the scan started, never that it finished.
        held.release();
        return ScanCoreOutcome::stopped(slotAt, coalesced);
    }
    updateFire(SchedulerFireOutcome::scanFinished, slot, coalesced, m_now());
    held.release();
    return ScanCoreOutcome::ran(slot, coalesced);
}

ScanCoreOutcome ScanCore::runManual() {
    ScanCoreEnvironmenting& env = *m_environment;
    if (env.isPaused()) return ScanCoreOutcome::skippedPaused();

    try {
        const Calendar calendar = m_calendarProvider();
        const auto ledger = env.store().dailyBriefLedger(
            m_now(), HeartbeatStateStore::Calendar::withTimeZone(calendar.timeZoneIdentifier()));
        if (HeartbeatStateStore::manualPullsPerDay - ledger.manualPulls <= 0) {
            Log::info("[scheduler] manual run refused; pulls used today=" + std::to_string(ledger.manualPulls) +
                      " cap=" + std::to_string(HeartbeatStateStore::manualPullsPerDay));
            return ScanCoreOutcome::skippedManualPullsExhausted();
        }
    } catch (const std::exception&) {
        // An unreadable ledger must not lock the user out of a check.
    }

    env.askToUnlockKeychain();
    auto release = m_lock.acquire();
    if (!release) {
        Log::info("[scheduler] manual run skipped; lock held");
        return ScanCoreOutcome::skippedLockHeld();
    }
    HeldLock held(std::move(*release));
    if (env.restoreAuthSession() == ScanCoreEnvironmenting::SessionRestore::keyringLocked) {
        // The run would record the user as signed out; nothing is recorded,
        // and the person is told the keyring is locked instead.
        Log::info("[scheduler] manual run skipped; keyring locked");
        held.release();
        return ScanCoreOutcome::skippedKeyringLocked(std::nullopt);
    }
    env.runManualScan();
    held.release();
    return ScanCoreOutcome::ran(std::nullopt, false);
}

} // namespace kestrovel

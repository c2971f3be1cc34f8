#pragma once

// What one pass of the scan core did; a result, not an error.

#include <optional>
#include <string>

namespace kestrovel {

struct ScanCoreOutcome {
    enum class Case {
        ran,
        skippedAlreadyCompleted,
        skippedNoDueSlot,
        skippedPaused,
        skippedLockHeld,
        skippedManualPullsExhausted,
        // The keyring holding the session is locked (nobody here may ask to
        // unlock it, or the person declined): a run would look signed out
        // though the user is not.
        skippedKeyringLocked,
        // The program began ending while the scan ran; the run recorded nothing.
        stopped,
    };

    Case kind = Case::skippedNoDueSlot;
    // ran, skippedKeyringLocked: the slot, absent for a manual run;
    // skippedAlreadyCompleted, stopped: the slot.
    std::optional<double> slot;
    bool coalesced = false;

    static ScanCoreOutcome ran(std::optional<double> slot, bool coalesced) { return {Case::ran, slot, coalesced}; }
    static ScanCoreOutcome skippedAlreadyCompleted(double slot) { return {Case::skippedAlreadyCompleted, slot, false}; }
    static ScanCoreOutcome skippedNoDueSlot() { return {Case::skippedNoDueSlot, std::nullopt, false}; }
    static ScanCoreOutcome skippedPaused() { return {Case::skippedPaused, std::nullopt, false}; }
    static ScanCoreOutcome skippedLockHeld() { return {Case::skippedLockHeld, std::nullopt, false}; }
    static ScanCoreOutcome skippedManualPullsExhausted() {
        return {Case::skippedManualPullsExhausted, std::nullopt, false};
    }
    static ScanCoreOutcome skippedKeyringLocked(std::optional<double> slot) {
        return {Case::skippedKeyringLocked, slot, false};
    }
    static ScanCoreOutcome stopped(double slot, bool coalesced) { return {Case::stopped, slot, coalesced}; }

    // "ran slot=2026-03-04T07:00:00.000Z coalesced=false", "skipped_lock_held", …
    std::string logDescription() const;

    bool operator==(const ScanCoreOutcome&) const = default;
};

} // namespace kestrovel

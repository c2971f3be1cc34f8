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
    };

    Case kind = Case::skippedNoDueSlot;
    // ran: the slot, absent for a manual run; skippedAlreadyCompleted: the slot.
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

    // "ran slot=2026-03-04T07:00:00.000Z coalesced=false", "skipped_lock_held", …
    std::string logDescription() const;

    bool operator==(const ScanCoreOutcome&) const = default;
};

} // namespace kestrovel

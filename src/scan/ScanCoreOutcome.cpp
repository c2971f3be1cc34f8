/*
 * Turns an outcome into the one-line text the log shows: the snake_case name of its case, followed
 * by the slot in ISO 8601 and the coalesced flag for the cases that carry them.
 */
#include "scan/ScanCoreOutcome.h"

#include "foundation/JSONCoders.h"

namespace kestrovel {

std::string ScanCoreOutcome::logDescription() const {
    switch (kind) {
    case Case::ran:
        // A ran outcome with no slot is a manual run, so its slot field reads "manual".
        return "ran slot=" + (slot ? JSONCoders::iso8601String(*slot) : std::string("manual")) +
               " coalesced=" + (coalesced ? "true" : "false");
    case Case::skippedAlreadyCompleted:
        // The factory for this case always sets a slot, so value_or(0) only keeps the call
        // defined.
        return "skipped_already_completed slot=" + JSONCoders::iso8601String(slot.value_or(0));
    case Case::skippedNoDueSlot:
        return "skipped_no_due_slot";
    case Case::skippedPaused:
        return "skipped_paused";
    case Case::skippedLockHeld:
        return "skipped_lock_held";
    case Case::skippedManualPullsExhausted:
        return "skipped_manual_pulls_exhausted";
    case Case::skippedKeyringLocked:
        return "skipped_keyring_locked slot=" + (slot ? JSONCoders::iso8601String(*slot) : std::string("manual"));
    case Case::stopped:
        return "stopped slot=" + JSONCoders::iso8601String(slot.value_or(0)) +
               " coalesced=" + (coalesced ? "true" : "false");
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return "skipped_no_due_slot";
}

} // namespace kestrovel

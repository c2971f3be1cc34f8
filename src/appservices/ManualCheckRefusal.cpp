/*
 * Maps each refusal to its raw string and its user-facing message through one table, and parses a
 * raw string back into a refusal. It also turns a scan core outcome into the refusal a manual
 * check reports, or into none when the scan ran or stopped.
 */
#include "appservices/ManualCheckRefusal.h"

#include "scan/ScanCoreOutcome.h"

#include <array>

namespace kestrovel {

namespace {

struct Entry {
    ManualCheckRefusal refusal;
    std::string_view raw;
    std::string_view message;
};

// Rows must follow the enum's declared order, because entry() indexes this array by the
// enumerator's underlying value.
constexpr std::array<Entry, 10> entries{{
    {ManualCheckRefusal::paused, "paused", "Resume Kestrovel before checking."},
    {ManualCheckRefusal::alreadyRunning, "alreadyRunning", "A check is already running."},
    {ManualCheckRefusal::signedOut, "signedOut", "Sign in before checking."},
    {ManualCheckRefusal::deliveryUnverified, "deliveryUnverified", "Verify delivery before checking."},
    {ManualCheckRefusal::consentMissing, "consentMissing", "Confirm delivery consent in setup before checking."},
    {ManualCheckRefusal::accessDenied, "accessDenied", "Your account cannot run checks right now."},
    {ManualCheckRefusal::killSwitch, "killSwitch", "Checks are temporarily paused by the service."},
    {ManualCheckRefusal::allowanceExhausted, "allowanceExhausted",
     "Today\u2019s manual briefs are used. Try again tomorrow."},
    {ManualCheckRefusal::lockHeld, "lockHeld", "Another check is starting or running. Try again shortly."},
    {ManualCheckRefusal::keyringLocked, "keyringLocked", "Unlock your keyring before checking."},
}};

// The position is the underlying value. For example, keyringLocked sits in the tenth row, so its
// value must be 9 for its raw string and message to come out right.
const Entry& entry(ManualCheckRefusal refusal) {
    return entries[static_cast<std::size_t>(refusal)];
}

} // namespace

std::string_view rawValue(ManualCheckRefusal refusal) {
    return entry(refusal).raw;
}

// A linear, case-sensitive scan. A string matching no row, including one that differs only in
// case, gives nullopt rather than a refusal.
std::optional<ManualCheckRefusal> manualCheckRefusal(std::string_view raw) {
    for (const auto& e : entries)
        if (e.raw == raw) return e.refusal;
    return std::nullopt;
}

std::string_view message(ManualCheckRefusal refusal) {
    return entry(refusal).message;
}

std::optional<ManualCheckRefusal> manualCheckRefusal(const ScanCoreOutcome& outcome) {
    // Only skipped outcomes become refusals. Each skip reason maps to the refusal whose message
    // tells the person what to do.
    switch (outcome.kind) {
    case ScanCoreOutcome::Case::ran:
    // Only a scheduled scan ends this way.
    case ScanCoreOutcome::Case::stopped:
        return std::nullopt;
    case ScanCoreOutcome::Case::skippedKeyringLocked:
        return ManualCheckRefusal::keyringLocked;
    // Both a slot already completed and no due slot are reported as alreadyRunning.
    case ScanCoreOutcome::Case::skippedAlreadyCompleted:
    case ScanCoreOutcome::Case::skippedNoDueSlot:
        return ManualCheckRefusal::alreadyRunning;
    case ScanCoreOutcome::Case::skippedPaused:
        return ManualCheckRefusal::paused;
    case ScanCoreOutcome::Case::skippedLockHeld:
        return ManualCheckRefusal::lockHeld;
    case ScanCoreOutcome::Case::skippedManualPullsExhausted:
        return ManualCheckRefusal::allowanceExhausted;
    }
    // Reached only when the kind holds a value outside the cases listed above.
    return std::nullopt;
}

} // namespace kestrovel

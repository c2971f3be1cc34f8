#pragma once

// Why "Check now" did not start a scan. A result shown to the user for a few
// seconds, not an error.

#include <optional>
#include <string_view>

namespace kestrovel {

struct ScanCoreOutcome;

enum class ManualCheckRefusal {
    paused,
    alreadyRunning,
    signedOut,
    deliveryUnverified,
    consentMissing,
    accessDenied,
    killSwitch,
    allowanceExhausted,
    lockHeld,
    // The keyring holding the session stayed locked: the person declined to
    // unlock it, and the check cannot read or renew the sign-in.
    keyringLocked,
};

// The case name; the log shows it.
std::string_view rawValue(ManualCheckRefusal refusal);
// Exactly a case name, case-sensitive.
std::optional<ManualCheckRefusal> manualCheckRefusal(std::string_view raw);
// What the user reads.
std::string_view message(ManualCheckRefusal refusal);
// What a finished pass of the scan core means for the user: nothing when a
// scan ran.
std::optional<ManualCheckRefusal> manualCheckRefusal(const ScanCoreOutcome& outcome);

} // namespace kestrovel

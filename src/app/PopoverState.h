#pragma once

// The one status the menu-bar popover opens with, and the rule that picks it
// from the application's state. Plain data and pure functions: the container
// and the popover both evaluate it on every rebuild.

#include "foundation/store/HeartbeatRun.h"

#include <optional>
#include <string_view>

namespace kestrovel {

enum class PopoverState {
    sourceAccess,
    checkFailed,
    deliveryUnknown,
    userPaused,
    skipped,
    firstCheck,
    quiet,
    delivered,
    checking,
    partial,
    deliveryProblem,
    unverified,
    offline,
    allowanceUsed,
    paused,
    signedOut,
    keyringLocked,
    restoring,
    signingOut,
};

namespace PopoverStates {

inline constexpr PopoverState allCases[] = {
    PopoverState::sourceAccess,  PopoverState::checkFailed,   PopoverState::deliveryUnknown, PopoverState::userPaused,
    PopoverState::skipped,       PopoverState::firstCheck,    PopoverState::quiet,           PopoverState::delivered,
    PopoverState::checking,      PopoverState::partial,       PopoverState::deliveryProblem, PopoverState::unverified,
    PopoverState::offline,       PopoverState::allowanceUsed, PopoverState::paused,          PopoverState::signedOut,
    PopoverState::keyringLocked, PopoverState::restoring,     PopoverState::signingOut,
};

// The first rule that holds decides; see the popover's status table.
// `signingOut`: from the press of Sign out until it ends, the session being
// ended serves nothing, whatever the keyring or a restore does meanwhile. The
// person who pressed it sees that first.
// `keyringLocked`: the locked keyring keeps the session from this program,
// whether nobody is signed in because it could not be read (which is no
// sign-out) or the held session cannot be renewed without it. Either way no
// check can go on until it is unlocked, so it decides before everything else.
// `restoring`: nobody is held yet while a restore reads or renews the stored
// session from an open keyring. That is neither a sign-out nor a locked
// keyring (whatever the last read found), and it ends on its own.
PopoverState resolve(bool isSignedIn, bool keyringLocked, bool restoring, bool signingOut, bool serviceBlocked,
                     bool checkInFlight, bool deliveryNotReady, long long manualPullsRemaining,
                     const std::optional<HeartbeatRun>& latestRun, bool isPaused);

std::string_view headline(PopoverState state);
std::string_view detail(PopoverState state);
// The case name, for logs, tests and screenshot names.
std::string_view name(PopoverState state);

} // namespace PopoverStates

// Summary texts the run writes and these views recognise exactly.
namespace RunSummaries {
inline constexpr std::string_view allProvidersFailed = "All providers failed";
inline constexpr std::string_view sortFailed = "Sort failed";
inline constexpr std::string_view deliveryFailed = "Delivery failed";
inline constexpr std::string_view deliveryUnconfirmed = "Delivery unconfirmed";
inline constexpr std::string_view deliveryConsentRequired = "Delivery consent required";
} // namespace RunSummaries

} // namespace kestrovel

/*
 * Picks at most one banner, preferring access denial over the kill switch, and formats the kill
 * switch's reason.
 */
#include "app/PopoverBanners.h"

namespace kestrovel::PopoverBanners {

std::string killSwitchText(const std::optional<std::string>& reason) {
    // An absent or empty reason leaves the bare text, with no colon.
    if (!reason || reason->empty()) return "Heartbeats paused";
    return "Heartbeats paused: " + *reason;
}

std::optional<PopoverBanner> choose(const ServerAccessState& access, const std::optional<KillSwitchState>& killSwitch) {
    // Any access message wins, even when the kill switch is also off.
    if (auto message = access.popoverMessage()) return PopoverBanner{PopoverBanner::Kind::accessDenied, *message};
    if (killSwitch && !killSwitch->heartbeatsEnabled)
        return PopoverBanner{PopoverBanner::Kind::killSwitchPaused,
                             killSwitchText(killSwitch->displayReason(killSwitchReasonLength))};
    return std::nullopt;
}

} // namespace kestrovel::PopoverBanners

#pragma once

// The banners above a single run: access denied, paused by the service's
// kill switch, and test mode. At most one of the first two shows.

#include "server/KillSwitchState.h"

#include <optional>
#include <string>

namespace kestrovel {

struct PopoverBanner {
    enum class Kind { accessDenied, killSwitchPaused };
    Kind kind;
    std::string text;
    bool operator==(const PopoverBanner&) const = default;
};

namespace PopoverBanners {

inline constexpr const char* testModeText = "🧪 Test Mode — fixture data";
inline constexpr std::size_t killSwitchReasonLength = 120;

std::string killSwitchText(const std::optional<std::string>& reason);
// The access-denied banner first, else the kill-switch banner, else none.
std::optional<PopoverBanner> choose(const ServerAccessState& access, const std::optional<KillSwitchState>& killSwitch);

} // namespace PopoverBanners

} // namespace kestrovel

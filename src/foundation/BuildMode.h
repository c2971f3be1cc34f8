#pragma once

// The build flavour the bundle declares under BUILD_MODE. Only non-shipped
// builds let the user defaults override servers and let scans honour test mode.

#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

enum class BuildMode { shipped, debug, pro };

std::string_view rawValue(BuildMode mode);
// Exact, case-sensitive match of "shipped", "debug" or "pro".
std::optional<BuildMode> buildModeFromRaw(std::string_view raw);
// An Info.plist text, trimmed; absent, empty or unknown text is shipped.
BuildMode resolveBuildMode(const std::optional<std::string>& plistText);

} // namespace kestrovel

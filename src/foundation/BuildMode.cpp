/*
 * Converts build modes to and from their Info.plist spellings. resolveBuildMode trims the text and
 * falls back to shipped whenever the text is absent or matches no spelling.
 */
#include "foundation/BuildMode.h"

#include "foundation/Text.h"

namespace kestrovel {

std::string_view rawValue(BuildMode mode) {
    switch (mode) {
    case BuildMode::shipped:
        return "shipped";
    case BuildMode::debug:
        return "debug";
    case BuildMode::pro:
        return "pro";
    }
    // Reached only for a value outside the three enumerators, which reads as shipped.
    return "shipped";
}

std::optional<BuildMode> buildModeFromRaw(std::string_view raw) {
    for (auto m : {BuildMode::shipped, BuildMode::debug, BuildMode::pro})
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

BuildMode resolveBuildMode(const std::optional<std::string>& plistText) {
    if (!plistText) return BuildMode::shipped;
    return buildModeFromRaw(text::trimmed(*plistText)).value_or(BuildMode::shipped);
}

} // namespace kestrovel

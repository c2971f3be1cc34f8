/*
 * Converts settings panes to and from their case names through one table indexed by the enum's
 * value, so the table must keep the enum's declaration order.
 */
#include "appservices/SettingsPane.h"

#include <array>

namespace kestrovel {

namespace {
constexpr std::array<std::string_view, 7> rawValues{"connections", "whatMatters", "privacy", "account",
                                                    "diagnostics", "feedback",    "about"};
}

std::string_view rawValue(SettingsPane pane) {
    return rawValues[static_cast<std::size_t>(pane)];
}

std::optional<SettingsPane> settingsPane(std::string_view raw) {
    // A linear, case-sensitive search; an unknown name gives nullopt.
    for (std::size_t i = 0; i < rawValues.size(); ++i)
        if (rawValues[i] == raw) return static_cast<SettingsPane>(i);
    return std::nullopt;
}

} // namespace kestrovel

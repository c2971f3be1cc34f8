#pragma once

// The panes of the settings window, in their order. The container only holds
// the one a view asked to open.

#include <optional>
#include <string_view>

namespace kestrovel {

enum class SettingsPane { connections, whatMatters, privacy, account, diagnostics, feedback, about };

std::string_view rawValue(SettingsPane pane);
std::optional<SettingsPane> settingsPane(std::string_view raw);

} // namespace kestrovel

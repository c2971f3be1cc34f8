#pragma once

// The panes of the settings window, in sidebar order, and the window's
// selection: a request for a pane (written by other views) selects it and is
// cleared.

#include "appservices/SettingsPane.h"
#include "foundation/BuildMode.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrovel {

inline constexpr std::array<SettingsPane, 7> allSettingsPanes{
    SettingsPane::connections, SettingsPane::whatMatters, SettingsPane::privacy, SettingsPane::account,
    SettingsPane::diagnostics, SettingsPane::feedback,    SettingsPane::about};

std::string_view title(SettingsPane pane);
// Diagnostics only outside shipped builds.
std::vector<SettingsPane> visibleSettingsPanes(BuildMode mode);

class SettingsSelection {
public:
    // No selection shows as Connections.
    SettingsPane shownPane() const { return m_selection.value_or(SettingsPane::connections); }
    std::optional<SettingsPane> selection() const { return m_selection; }
    void select(std::optional<SettingsPane> pane) { m_selection = pane; }

    // Takes a pending request: selects its pane and empties it. Nothing when
    // no pane is requested.
    void takeRequest(std::optional<SettingsPane>& requested) {
        if (!requested) return;
        m_selection = *requested;
        requested.reset();
    }

private:
    std::optional<SettingsPane> m_selection = SettingsPane::connections;
};

} // namespace kestrovel

/*
 * Gives each settings pane its sidebar title and filters the fixed pane list by build mode.
 */
#include "settings/SettingsPane.h"

namespace kestrovel {

std::string_view title(SettingsPane pane) {
    switch (pane) {
    case SettingsPane::connections:
        return "Connections";
    case SettingsPane::whatMatters:
        return "What matters";
    case SettingsPane::privacy:
        return "Privacy & data";
    case SettingsPane::account:
        return "Account";
    case SettingsPane::diagnostics:
        return "Diagnostics";
    case SettingsPane::feedback:
        return "Feedback";
    case SettingsPane::about:
        return "About";
    }
    // Reached only for a value outside the enum's named cases; it falls back to the first pane's
    // title.
    return "Connections";
}

std::vector<SettingsPane> visibleSettingsPanes(BuildMode mode) {
    std::vector<SettingsPane> out;
    for (auto pane : allSettingsPanes)
        if (pane != SettingsPane::diagnostics || mode != BuildMode::shipped) out.push_back(pane);
    return out;
}

} // namespace kestrovel

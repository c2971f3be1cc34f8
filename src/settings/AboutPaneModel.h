#pragma once

// The About pane's texts and whether its updates row offers a check.

#include "foundation/BuildMode.h"
#include "uikit/ProductConstants.h"

#include <string>

namespace kestrovel {

struct AboutPaneModel {
    // "1.4 (build 212)"; a missing value reads "0".
    static std::string versionLine(const std::string& version, const std::string& build);
    // Only a shipped build whose updater was started offers the check.
    static bool showsUpdateButton(BuildMode mode, bool updaterStarted) {
        return mode == BuildMode::shipped && updaterStarted;
    }
    static std::string supportLinkLabel() { return "Support (" + std::string(product::supportEmail) + ")"; }
    static std::string makerLine() { return "A product by " + std::string(product::makerName); }

    static constexpr const char* tagline = "Your Mac, working for you.";
    static constexpr const char* credit = "Powered by Uvel";
    static constexpr const char* updatesDisabledText = "Updates disabled in this build.";
    static constexpr const char* checkForUpdatesLabel = "Check for Updates\xE2\x80\xA6";
};

} // namespace kestrovel

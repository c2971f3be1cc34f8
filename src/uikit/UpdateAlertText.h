#pragma once

// What the user is told after asking for an update check: a newer version
// with the web page to read about it, the running version being the newest,
// or a feed that could not be read. The application only tells and links;
// fetching and installing a new version is left to the user.

#include "uikit/SoftwareUpdaterController.h"

#include <optional>
#include <string>

namespace kestrovel {

struct UpdateAlertText {
    std::string title;
    std::string message;
    // The page the "Open Web Page" button opens; only for a newer version.
    std::optional<std::string> link;

    // `currentVersion`: the running build's display version.
    static UpdateAlertText make(const UpdateCheckResult& result, const std::string& currentVersion);

    static constexpr const char* openLinkLabel = "Open Web Page";
    static constexpr const char* laterLabel = "Not Now";
    static constexpr const char* okLabel = "OK";
};

} // namespace kestrovel

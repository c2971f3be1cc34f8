#pragma once

// The answer to a manual update check, in a small window of its own: it
// tells, and for a newer version offers its web page. It never downloads.

#include "uikit/UpdateAlertText.h"

#include <string>

class QMessageBox;

namespace kestrovel {

class SoftwareUpdaterController;

class UpdateAlert {
public:
    // Asks the updater's checker for a check and shows its answer when it
    // arrives; does nothing when the updater was not started. The UI thread
    // never waits for the feed.
    static void checkForUpdates(SoftwareUpdaterController& updater, std::string currentVersion);
    // The window for one answer; it deletes itself when closed.
    static QMessageBox* show(const UpdateAlertText& text);

    UpdateAlert() = delete;
};

} // namespace kestrovel

/*
 * Turns an update check's result into the alert's title, message and optional link, shortening
 * every version text it quotes to at most shownVersionLength characters.
 */
#include "uikit/UpdateAlertText.h"

#include "foundation/Text.h"

namespace kestrovel {

namespace {

// A feed may carry a version text of any length; the alert shows its start.
constexpr std::size_t shownVersionLength = 40;

// Longer texts keep their first 39 characters plus an ellipsis, so a 45-character version shows as
// 40 characters.
std::string shown(const std::string& version) {
    if (text::characterCount(version) <= shownVersionLength) return version;
    return text::prefixCharacters(version, shownVersionLength - 1) + "\u2026";
}

} // namespace

UpdateAlertText UpdateAlertText::make(const UpdateCheckResult& result, const std::string& currentVersion) {
    // An empty running version is quoted as "0".
    const std::string current = currentVersion.empty() ? "0" : currentVersion;
    switch (result.kind) {
    case UpdateCheckResult::Kind::available:
        if (result.item)
            return {"A new version of Kestrovel is available.",
                    "Kestrovel " + shown(result.item->displayVersion) + " is available \u2014 you have " +
                        shown(current) + ". Its web page says what is new and how to install it.",
                    result.item->link};
        break;
    case UpdateCheckResult::Kind::upToDate:
        return {"You\u2019re up to date.", "Kestrovel " + shown(current) + " is the newest version available.",
                std::nullopt};
    case UpdateCheckResult::Kind::failed:
        break;
    }
    // Reached by a failed check and also by an available result that carries no item; both get the
    // failure text.
    return {"Couldn\u2019t check for updates.", UpdateCheckResult::failedText, std::nullopt};
}

} // namespace kestrovel

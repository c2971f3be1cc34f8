#pragma once

// The "Privacy & data" pane without its widgets: the history sentence, the
// delivery-consent row, and removing the local run history with its outcome.

#include "settings/ModelObservers.h"
#include "settings/ViewDispatch.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrovel {

class SettingsServices;

class PrivacyPaneModel : public ModelObservers {
public:
    struct DeleteOutcome {
        bool success = true;
        long long removed = 0;   // with success
        std::string failureText; // without
        bool operator==(const DeleteOutcome&) const = default;
    };

    PrivacyPaneModel(SettingsServices& services, ViewDispatch dispatch);

    static std::string historySentence();
    bool consentAccepted() const;
    std::string consentText() const;

    bool confirmingDelete() const { return m_confirming; }
    bool deleting() const { return m_deleting; }
    const std::optional<DeleteOutcome>& lastDeleteOutcome() const { return m_outcome; }
    // "Removed 3 records", "Removed 1 record", or the failure's words.
    std::optional<std::string> outcomeText() const;

    // The earlier outcome stays until a new delete ends.
    void askDelete() { m_confirming = true, changed(); }
    void cancelDelete() { m_confirming = false, changed(); }
    // Removes every stored run on a worker; the outcome replaces the last.
    void confirmDelete();

    static constexpr const char* confirmationTitle = "Delete local report history?";
    static constexpr const char* confirmationMessage =
        "This removes every locally stored Kestrovel run on this Mac. iMessages already delivered to your phone are "
        "not affected. Future runs will start a fresh history.";

private:
    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    bool m_confirming = false;
    bool m_deleting = false;
    std::optional<DeleteOutcome> m_outcome;
    Liveness m_alive;
};

} // namespace kestrovel

/*
 * Backs the privacy pane: fixed sentences built from the store's limits and the config's consent
 * flag, and a delete flow that goes ask, confirm, then a worker run. confirmDelete shows the
 * deleting state before the worker starts. The UI hop then stores the outcome and clears deleting
 * only if the model still lives.
 */
#include "settings/PrivacyPaneModel.h"

#include "foundation/AppConfig.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "settings/SettingsServices.h"
#include "settings/ViewText.h"

namespace kestrovel {

PrivacyPaneModel::PrivacyPaneModel(SettingsServices& services, ViewDispatch dispatch)
    : m_services(services), m_dispatch(std::move(dispatch)) {}

// With limits of 50 and 30, for example, this reads "the last 50 reports on this Mac (up to 30
// days)". The "s" is appended whatever the numbers are.
std::string PrivacyPaneModel::historySentence() {
    // The words follow the store's own limits; the plural stays as written.
    return "Kestrovel keeps the last " + std::to_string(HeartbeatStateStore::runHistoryLimit) + " report" + "s" +
           " on this Mac (up to " + std::to_string(HeartbeatStateStore::runHistoryMaxAgeDays) + " day" + "s" +
           ") so you can see what was sent. This local copy stays here and is never uploaded. Delete it at any time.";
}

bool PrivacyPaneModel::consentAccepted() const {
    return m_services.config().imessageDeliveryConsentAccepted();
}

std::string PrivacyPaneModel::consentText() const {
    return consentAccepted() ? "You acknowledged iMessage-delivery during onboarding."
                             : "Delivery is paused \xE2\x80\x94 you haven't acknowledged iMessage-delivery yet.";
}

std::optional<std::string> PrivacyPaneModel::outcomeText() const {
    if (!m_outcome) return std::nullopt;
    if (m_outcome->success) return "Removed " + viewtext::counted(m_outcome->removed, "record");
    return m_outcome->failureText;
}

void PrivacyPaneModel::confirmDelete() {
    m_confirming = false;
    m_deleting = true;
    changed();
    // The worker reads only these copies. `this` is touched only in the UI hop, after the liveness
    // check.
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive] {
        DeleteOutcome outcome;
        try {
            // A throw leaves removed at 0, marks the outcome failed and keeps the exception's
            // words for outcomeText.
            outcome.removed = services->deleteAllLocalRuns();
        } catch (...) {
            outcome.success = false;
            outcome.failureText = viewtext::failureDescription(std::current_exception());
        }
        ui([this, alive, outcome] {
            if (alive.expired()) return;
            m_outcome = outcome;
            m_deleting = false;
            changed();
        });
    });
}

} // namespace kestrovel

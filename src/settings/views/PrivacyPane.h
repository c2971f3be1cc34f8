#pragma once

#include "settings/PrivacyPaneModel.h"
#include "settings/SettingsServices.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace kestrovel {

// "Privacy & data": what leaves the machine, what stays, the delivery
// acknowledgement, and removing the local run history.
class PrivacyPane final : public QWidget {
    Q_OBJECT
public:
    PrivacyPane(SettingsServices& services, ViewDispatch dispatch, QWidget* parent = nullptr);

    PrivacyPaneModel& model() { return m_model; }
    // The two legal links side by side ("Privacy Policy", "Terms").
    static QWidget* legalLinks(SettingsServices& services);
    // Asks, then deletes on "Delete local history".
    void askDelete();

private:
    void render();

    std::unique_ptr<ServicesSubscription> m_subscription;

    SettingsServices& m_services;
    PrivacyPaneModel m_model;
    QLabel* m_consentIcon = nullptr;
    QLabel* m_consentText = nullptr;
    QLabel* m_outcomeIcon = nullptr;
    QLabel* m_outcomeText = nullptr;
    QWidget* m_outcome = nullptr;
    QPushButton* m_delete = nullptr;
};

} // namespace kestrovel

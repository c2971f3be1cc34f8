#pragma once

#include "settings/DiagnosticsPaneModel.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kestrovel {

// The developers' page (debug and pro builds): test mode, the scheduler, the
// contact-name cache, the crash-report test event, the onboarding reset and
// the fixture listing.
class DiagnosticsPane final : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<double()>;
    DiagnosticsPane(SettingsServices& services, ViewDispatch dispatch, Now now = {}, QWidget* parent = nullptr);

    DiagnosticsPaneModel& model() { return m_model; }
    void setFixturesExpanded(bool expanded);

private:
    void build();
    void render();

    SettingsServices& m_services;
    DiagnosticsPaneModel m_model;
    Now m_now;
    std::unique_ptr<ServicesSubscription> m_subscription;
    QVBoxLayout* m_column = nullptr;
    QCheckBox* m_testMode = nullptr;
    QLabel* m_statusIcon = nullptr;
    QLabel* m_statusText = nullptr;
    QLabel* m_fire = nullptr;
    QLabel* m_slot = nullptr;
    QLabel* m_completed = nullptr;
    QLabel* m_warning = nullptr;
    QLabel* m_contacts = nullptr;
    QLabel* m_cached = nullptr;
    QLabel* m_resolved = nullptr;
    QPushButton* m_sendEvent = nullptr;
    QLabel* m_notConfigured = nullptr;
    QWidget* m_reset = nullptr;
    QPushButton* m_fixturesToggle = nullptr;
    QWidget* m_fixtures = nullptr;
};

} // namespace kestrovel

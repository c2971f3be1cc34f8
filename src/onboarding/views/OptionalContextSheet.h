#pragma once

// The sheet in which the user may grant Calendar and Contacts access. It only
// asks and shows the answer; every presentation starts fresh.

#include "onboarding/OptionalContextSheetModel.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace kestrovel {

class OnboardingServices;
class UiTaskRunner;

class OptionalContextSheet final : public QWidget {
    Q_OBJECT
public:
    OptionalContextSheet(OnboardingServices& services, UiTaskRunner& runner, std::function<void()> dismiss,
                         QWidget* parent = nullptr);
    ~OptionalContextSheet() override;

    OptionalContextSheetModel& model() { return m_model; }
    QPushButton* calendarButton() const { return m_calendar; }
    QPushButton* contactsButton() const { return m_contacts; }
    void render();

private:
    void request(bool calendar);

    OnboardingServices& m_services;
    UiTaskRunner& m_runner;
    std::function<void()> m_dismiss;
    OptionalContextSheetModel m_model;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QPushButton* m_calendar = nullptr;
    QPushButton* m_contacts = nullptr;
    QLabel* m_note = nullptr;
};

} // namespace kestrovel

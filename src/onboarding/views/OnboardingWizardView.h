#pragma once

// The first-run wizard's window content, 640 by 600: the step header, the
// notices and the current step's screen in a scrolling area, and the footer
// with Back or Quit and the step's buttons. Everything it shows comes from
// OnboardingWizardModel; it is rebuilt from the model after every change.

#include "onboarding/OnboardingWizardModel.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QDialog;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kestrovel {

class OnboardingWizardView final : public QWidget {
    Q_OBJECT
public:
    // The two legal links shown with the disclosure: title and address.
    struct LegalLink {
        std::string title;
        std::string url;
    };

    OnboardingWizardView(OnboardingWizardModel& model, Workspace& workspace, std::vector<LegalLink> legalLinks,
                         QWidget* parent = nullptr);
    ~OnboardingWizardView() override;

    // Rebuilds what the model says now.
    void render();
    // A footer or screen button by its text, for tests.
    QPushButton* button(const QString& text) const;
    // Builds the optional-context sheet; it calls the function it is given to close.
    std::function<QWidget*(std::function<void()> done)> optionalContextSheet;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* welcomeScreen();
    QWidget* deliveryScreen();
    QWidget* permissionsScreen();
    QWidget* testScreen();
    QWidget* readyScreen();
    QWidget* legalRow();
    void presentPending();
    void present(QDialog* dialog, std::function<void()> answered);
    void dismissPresented();

    OnboardingWizardModel& m_model;
    Workspace& m_workspace;
    std::vector<LegalLink> m_legalLinks;
    QHBoxLayout* m_header = nullptr;
    QScrollArea* m_scroll = nullptr;
    QHBoxLayout* m_footer = nullptr;
    QLineEdit* m_destination = nullptr;
    std::string m_signature;
    // The alert or sheet on screen, until it is answered.
    QPointer<QDialog> m_presented;
};

} // namespace kestrovel

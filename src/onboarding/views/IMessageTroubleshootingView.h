#pragma once

// The delivery checklist: three checks (Messages sign-in, the destination,
// Automation), each with the button that fixes it, then retry and skip. It
// keeps no state: the presenter builds it anew when anything changes.

#include "onboarding/IMessageTroubleshootingModel.h"

#include <QWidget>

#include <functional>
#include <string>

class QPushButton;

namespace kestrovel {

class Workspace;

class IMessageTroubleshootingView final : public QWidget {
    Q_OBJECT
public:
    struct Config {
        IMessageTroubleshooting::Failure failure = IMessageTroubleshooting::Failure::other;
        bool retrying = false;
        std::function<void()> onRetry;
        std::function<void()> onSkip;
        std::string destination;
        std::function<void()> onEdit;
        std::string retryLabel;
        std::string skipLabel;
    };

    IMessageTroubleshootingView(Config config, Workspace& workspace, QWidget* parent = nullptr);

    QPushButton* retryButton() const { return m_retry; }
    QPushButton* skipButton() const { return m_skip; }

private:
    QPushButton* m_retry = nullptr;
    QPushButton* m_skip = nullptr;
};

} // namespace kestrovel

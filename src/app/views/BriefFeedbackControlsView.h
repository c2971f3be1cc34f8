#pragma once

// "Something was wrong" and "Missed something" for one run, with the line
// that thanks or reports a failed send. Drawn from a BriefFeedbackController.

#include "app/BriefFeedbackControlsModel.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace kestrovel {

class BriefFeedbackControlsView : public QWidget {
    Q_OBJECT
public:
    BriefFeedbackControlsView(std::shared_ptr<BriefFeedbackController> controller, QWidget* parent = nullptr);

    QPushButton* button(BriefFeedbackKind kind) const;
    QLabel* statusLabel() const { return m_status; }

signals:
    // A new line under the buttons (thanks, a failure) has just been shown.
    void statusShown();

private:
    void render();

    std::shared_ptr<BriefFeedbackController> m_controller;
    QPushButton* m_wrong = nullptr;
    QPushButton* m_missed = nullptr;
    QLabel* m_status = nullptr;
};

} // namespace kestrovel

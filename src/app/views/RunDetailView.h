#pragma once

// One past check in the activity window: its times, coverage, the brief it
// prepared and whether it was sent, and the brief feedback controls.

#include "app/RunDetailModel.h"

#include <QWidget>

#include <memory>

class QPushButton;
class QScrollArea;

namespace kestrovel {

class BriefFeedbackController;

class RunDetailView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 520;
    static constexpr int height = 500;

    // `feedback` is used only when the model asks for the controls.
    RunDetailView(const RunDetailModel& model, std::shared_ptr<BriefFeedbackController> feedback,
                  QWidget* parent = nullptr);

    QPushButton* doneButton() const { return m_done; }

signals:
    void doneClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fitBody();
    // Scrolls `line`, just shown below the visible part, into view.
    void reveal(QWidget* line);

    QPushButton* m_done = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_body = nullptr;
};

} // namespace kestrovel

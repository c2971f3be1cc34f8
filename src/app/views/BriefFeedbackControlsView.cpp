/*
 * Lays out one button per feedback kind in a row, with a status line beneath it, and keeps both in
 * step with a shared controller. A button press calls the controller's press. The controller
 * reports each change through the callback registered here, and render redraws the buttons and the
 * line from the controller's model. The constructor calls appear on the controller and then draws
 * once.
 */
#include "app/views/BriefFeedbackControlsView.h"

#include "uikit/views/Icons.h"
#include "uikit/views/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

BriefFeedbackControlsView::BriefFeedbackControlsView(std::shared_ptr<BriefFeedbackController> controller,
                                                     QWidget* parent)
    : QWidget(parent), m_controller(std::move(controller)) {
    setObjectName("briefFeedback");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // The wrong kind goes to m_wrong and every other kind goes to m_missed; button() uses the same
    // split.
    for (auto kind : BriefFeedbackKinds::allCases) {
        auto* button = new QPushButton(ViewStyle::q(BriefFeedbackControlsModel::title(kind)), this);
        button->setObjectName(kind == BriefFeedbackKind::wrong ? "feedbackWrong" : "feedbackMissed");
        // The small control size: two points under the body text around it.
        QFont small = ViewStyle::font(ViewStyle::Text::body);
        // Example: a 13 pt body font gives 11 pt buttons.
        small.setPointSizeF(small.pointSizeF() - 2);
        button->setFont(small);
        connect(button, &QPushButton::clicked, this, [this, kind] { m_controller->press(kind); });
        row->addWidget(button);
        (kind == BriefFeedbackKind::wrong ? m_wrong : m_missed) = button;
    }
    row->addStretch(1);
    column->addLayout(row);
    m_status = ViewStyle::label("", ViewStyle::Text::caption, ViewStyle::Tone::secondary);
    m_status->setObjectName("feedbackStatus");
    column->addWidget(m_status);
    // The controller is shared and can outlive this view, so the callback checks that the view
    // still exists before drawing.
    QPointer<BriefFeedbackControlsView> self(this);
    m_controller->setOnChange([self] {
        if (self) self->render();
    });
    m_controller->appear();
    render();
}

QPushButton* BriefFeedbackControlsView::button(BriefFeedbackKind kind) const {
    return kind == BriefFeedbackKind::wrong ? m_wrong : m_missed;
}

void BriefFeedbackControlsView::render() {
    const auto& m = m_controller->model();
    for (auto kind : BriefFeedbackKinds::allCases) {
        QPushButton* b = button(kind);
        b->setEnabled(m.isEnabled(kind));
        // A kind that has been sent shows a checkmark; otherwise the icon is cleared.
        b->setIcon(m.isSent(kind) ? Icons::icon(Icons::Name::checkmark, ViewStyle::color(ViewStyle::Tone::primary))
                                  : QIcon());
    }
    const QString text = ViewStyle::q(m.statusText());
    const bool shows = m.status() != BriefFeedbackControlsModel::Status::idle;
    // statusShown is emitted only when a non-idle line appears after being hidden, or when its
    // text changes. Redrawing the same text emits nothing, and neither does an idle status.
    const bool newLine = shows && (m_status->isHidden() || m_status->text() != text);
    m_status->setText(text);
    // A failed send is drawn in the error tone; every other status uses the secondary tone.
    ViewStyle::setTone(m_status, m.status() == BriefFeedbackControlsModel::Status::failed ? ViewStyle::Tone::error
                                                                                          : ViewStyle::Tone::secondary);
    m_status->setVisible(shows);
    if (newLine) emit statusShown();
}

} // namespace kestrovel

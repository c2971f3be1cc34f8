#include "app/views/RunDetailView.h"

#include "app/views/BriefFeedbackControlsView.h"
#include "uikit/views/ViewStyle.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace kestrovel {

using ViewStyle::Text;
using ViewStyle::Tone;

RunDetailView::RunDetailView(const RunDetailModel& m, std::shared_ptr<BriefFeedbackController> feedback,
                             QWidget* parent)
    : QWidget(parent) {
    setObjectName("runDetail");
    setFixedSize(width, height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* title = ViewStyle::label(m.title, Text::title2);
    title->setFont(ViewStyle::font(Text::title2, true));
    title->setObjectName("title");
    column->addWidget(title);

    auto* scroll = m_scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* body = m_body = new QWidget(scroll);
    auto* items = new QVBoxLayout(body);
    items->setContentsMargins(0, 0, 8, 0);
    items->setSpacing(14);

    // One grid for the whole body: the facts and "Sent" share one label and
    // one value column; the other items span both.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(14);
    grid->setColumnStretch(1, 1);
    int row = 0;
    auto addFact = [&](const std::string& label, const std::string& value, const char* name) {
        auto* l = ViewStyle::label(label, Text::body, Tone::primary, 1);
        l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        auto* v = ViewStyle::label(value, Text::body);
        v->setObjectName(name);
        grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(v, row, 1, Qt::AlignTop);
        ++row;
    };
    auto addWide = [&](QWidget* w) { grid->addWidget(w, row++, 0, 1, 2); };
    for (const auto& [label, value] : m.facts)
        addFact(label, value, "value");
    if (m.olderRunNote) {
        auto* note = ViewStyle::label(*m.olderRunNote, Text::callout, Tone::secondary);
        note->setObjectName("olderRunNote");
        addWide(note);
    }
    auto* heading = ViewStyle::label(m.sectionHeading, Text::headline);
    heading->setFont(ViewStyle::font(Text::headline));
    heading->setObjectName("sectionHeading");
    addWide(heading);
    auto* brief = ViewStyle::label(m.briefText, Text::body);
    brief->setObjectName("briefText");
    brief->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    addWide(brief);
    addFact("Sent", m.sentValue, "sentValue");
    auto* manual = ViewStyle::label(m.manualBriefLine, Text::caption, Tone::secondary);
    manual->setObjectName("manualBriefLine");
    addWide(manual);
    if (m.showsBriefFeedback && feedback) {
        auto* controls = new BriefFeedbackControlsView(std::move(feedback), body);
        connect(controls, &BriefFeedbackControlsView::statusShown, this,
                [this, controls] { reveal(controls->statusLabel()); });
        addWide(controls);
    }
    items->addLayout(grid);
    items->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setObjectName("done");
    m_done->setDefault(true);
    m_done->setAutoDefault(true);
    connect(m_done, &QPushButton::clicked, this, &RunDetailView::doneClicked);
    bar->addWidget(m_done);
    // Return triggers "Done" wherever the focus is, as a window's default button does.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, m_done, &QPushButton::click);
    }
    column->addLayout(bar);
}

// Wrapped brief lines take the height they need at the scroll area's width;
// the body is made at least that tall so nothing below them is cut off.
void RunDetailView::fitBody() {
    if (!m_body || !m_scroll) return;
    const int width = m_scroll->viewport()->width();
    if (width > 0) m_body->setMinimumHeight(m_body->layout()->totalHeightForWidth(width));
}

void RunDetailView::reveal(QWidget* line) {
    // The line's place and the body's scroll range are known only once the
    // layouts its showing set off have run, which takes more than one turn
    // of the event loop; they are run first.
    QPointer<QWidget> shown(line);
    QMetaObject::invokeMethod(
        this,
        [this, shown] {
            fitBody();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (shown && shown->isVisible()) m_scroll->ensureWidgetVisible(shown);
        },
        Qt::QueuedConnection);
}

void RunDetailView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitBody();
}

void RunDetailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitBody();
}

} // namespace kestrovel

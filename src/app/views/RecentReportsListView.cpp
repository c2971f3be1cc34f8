#include "app/views/RecentReportsListView.h"

#include "uikit/views/Icons.h"
#include "uikit/views/ViewStyle.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

namespace {

// A button without bezel or background whose whole rectangle, gaps
// included, opens the run.
class RunRow : public QAbstractButton {
public:
    RunRow(const RecentReportsListModel::Row& row, QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setObjectName("runRow");
        setProperty("runID", ViewStyle::q(row.runID));
        setAccessibleDescription(RecentReportsListModel::rowHint);
        setToolTip(RecentReportsListModel::rowHint);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 2, 0, 2);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* summary = ViewStyle::label(row.summary, ViewStyle::Text::callout, ViewStyle::Tone::primary, 1);
        summary->setObjectName("runSummary");
        auto* date = ViewStyle::label(row.finishedText, ViewStyle::Text::caption, ViewStyle::Tone::secondary, 1);
        date->setObjectName("runDate");
        for (QLabel* l : {summary, date}) {
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(l);
        }
        line->addLayout(texts, 1);
        auto* chevron = new QLabel(this);
        chevron->setPixmap(Icons::pixmap(Icons::Name::chevronRight, 10, ViewStyle::color(ViewStyle::Tone::secondary)));
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(chevron, 0, Qt::AlignVCenter);
        setMinimumHeight(line->sizeHint().height());
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

RecentReportsListView::RecentReportsListView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
}

void RecentReportsListView::clear() {
    auto* column = layout();
    while (auto* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

void RecentReportsListView::setModel(const RecentReportsListModel& model) {
    // Rows rebuilt for nothing would lose the focus and the press on them.
    if (m_model == model) return;
    m_model = model;
    clear();
    auto* column = static_cast<QVBoxLayout*>(layout());
    if (model.showsEmptyNote) {
        auto* note =
            ViewStyle::label(RecentReportsListModel::emptyNote, ViewStyle::Text::caption, ViewStyle::Tone::secondary);
        note->setObjectName("emptyNote");
        column->addWidget(note);
    }
    for (const auto& row : model.rows) {
        auto* button = new RunRow(row, this);
        const QString id = ViewStyle::q(row.runID);
        connect(button, &QAbstractButton::clicked, this, [this, id] { emit runClicked(id); });
        column->addWidget(button);
    }
    if (model.showsMore) {
        auto* more = new QPushButton(RecentReportsListModel::showMoreTitle, this);
        more->setObjectName("showMore");
        more->setFlat(true);
        more->setCursor(Qt::PointingHandCursor);
        more->setStyleSheet("QPushButton { border: none; color: palette(link); text-align: left; padding: 0; }");
        connect(more, &QPushButton::clicked, this, &RecentReportsListView::showMoreClicked);
        column->addWidget(more, 0, Qt::AlignLeft);
    }
}

} // namespace kestrovel

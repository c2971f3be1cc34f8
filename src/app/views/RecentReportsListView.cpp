#include "app/views/RecentReportsListView.h"

#include "uikit/views/ElidedLabel.h"
#include "uikit/views/Icons.h"
#include "uikit/views/ViewStyle.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovel {

namespace {

// A button without bezel or background whose whole rectangle, gaps
// included, opens the run.
class RunRow : public QAbstractButton {
public:
    RunRow(const RecentReportsListModel::Row& row, QWidget* parent) : QAbstractButton(parent), m_runID(row.runID) {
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
        m_summary = ViewStyle::label(row.summary, ViewStyle::Text::callout, ViewStyle::Tone::primary, 1);
        m_summary->setObjectName("runSummary");
        m_date = ViewStyle::label(row.finishedText, ViewStyle::Text::caption, ViewStyle::Tone::secondary, 1);
        m_date->setObjectName("runDate");
        for (QLabel* l : {m_summary, m_date}) {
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
    const std::string& runID() const { return m_runID; }
    // The run's texts change (a resend, a late delivery) while the row may be
    // under the pointer: the row stays, only its texts follow.
    void show(const RecentReportsListModel::Row& row) {
        static_cast<ElidedLabel*>(m_summary)->setFullText(ViewStyle::q(row.summary));
        static_cast<ElidedLabel*>(m_date)->setFullText(ViewStyle::q(row.finishedText));
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {}

private:
    std::string m_runID;
    QLabel* m_summary = nullptr;
    QLabel* m_date = nullptr;
};

} // namespace

RecentReportsListView::RecentReportsListView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
}

void RecentReportsListView::setModel(const RecentReportsListModel& model) {
    if (m_model == model) return;
    m_model = model;
    // Rows are kept by run: a row under a press, or with the focus, must
    // survive a reload that changed other rows or nothing at all.
    std::vector<RunRow*> previous;
    for (auto* row : m_rows)
        previous.push_back(static_cast<RunRow*>(row));
    m_rows.clear();
    std::vector<QWidget*> order;
    if (model.showsEmptyNote) {
        if (!m_emptyNote) {
            m_emptyNote = ViewStyle::label(RecentReportsListModel::emptyNote, ViewStyle::Text::caption,
                                           ViewStyle::Tone::secondary, 0, this);
            m_emptyNote->setObjectName("emptyNote");
        }
        order.push_back(m_emptyNote);
    } else {
        delete m_emptyNote;
        m_emptyNote = nullptr;
    }
    for (const auto& row : model.rows) {
        auto kept =
            std::find_if(previous.begin(), previous.end(), [&](RunRow* r) { return r && r->runID() == row.runID; });
        RunRow* button = nullptr;
        if (kept != previous.end()) {
            button = *kept;
            *kept = nullptr;
            button->show(row);
        } else {
            button = new RunRow(row, this);
            const QString id = ViewStyle::q(row.runID);
            connect(button, &QAbstractButton::clicked, this, [this, id] { emit runClicked(id); });
        }
        m_rows.push_back(button);
        order.push_back(button);
    }
    for (auto* gone : previous)
        delete gone;
    if (model.showsMore) {
        if (!m_showMore) {
            m_showMore = new QPushButton(RecentReportsListModel::showMoreTitle, this);
            m_showMore->setObjectName("showMore");
            m_showMore->setFlat(true);
            m_showMore->setCursor(Qt::PointingHandCursor);
            m_showMore->setStyleSheet(
                "QPushButton { border: none; color: palette(link); text-align: left; padding: 0; }");
            connect(m_showMore, &QPushButton::clicked, this, &RecentReportsListView::showMoreClicked);
        }
        order.push_back(m_showMore);
    } else {
        delete m_showMore;
        m_showMore = nullptr;
    }

    // Laid out again in the model's order; taking a widget out of the layout
    // leaves it where it is, pressed or not.
    auto* column = static_cast<QVBoxLayout*>(layout());
    while (auto* item = column->takeAt(0))
        delete item;
    for (auto* widget : order)
        column->addWidget(widget, 0, widget == m_showMore ? Qt::AlignLeft : Qt::Alignment());
    for (auto* widget : order)
        widget->setVisible(true);
    // Whoever sizes this list from its height must not read the old one.
    updateGeometry();
}

} // namespace kestrovel

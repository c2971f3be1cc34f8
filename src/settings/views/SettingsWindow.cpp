/*
 * Builds the settings window as a splitter. On one side is a sidebar listing the panes that the
 * build mode makes visible; on the other is a detail column holding one pane widget at a time. A
 * sidebar selection, select, startAfresh and a pane request published through the services all end
 * in showPane, which moves the sidebar highlight and replaces the pane with a newly made one.
 * m_syncing is set while showPane moves the highlight itself, so the selection handler does not
 * rebuild the pane a second time.
 */
#include "settings/views/SettingsWindow.h"

#include "settings/SettingsServices.h"
#include "settings/views/AboutPane.h"
#include "settings/views/AccountPane.h"
#include "settings/views/ConnectionsPane.h"
#include "settings/views/DiagnosticsPane.h"
#include "settings/views/InstructionsPane.h"
#include "settings/views/PrivacyPane.h"
#include "settings/views/SettingsWidgets.h"
#include "uikit/views/Wordmark.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovel {

using namespace ui;

namespace {

// The wordmark's indent from the window's edge, which the titles share.
constexpr int sidebarIndent = 12;

// Sidebar rows: titles indented like the wordmark, and only the selected row
// marked; focus alone on the list marks nothing.
class SidebarDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Widens the style's hint by the inset on both sides so the shifted text is not clipped, and
    // adds 10 pixels of height between rows.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize size = QStyledItemDelegate::sizeHint(option, index);
        return {size.width() + 2 * inset(option), size.height() + 10};
    }

    // Paints a copy of the option with its rectangle narrowed by the inset on each side;
    // unselected rows lose the focus flag, so a focused list with no selection draws no marker.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem row(option);
        const int side = inset(option);
        row.rect.adjust(side, 0, -side, 0);
        if (!(row.state & QStyle::State_Selected)) row.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, row, index);
    }

private:
    // The style sets the text this far in from the row's own edge.
    static int inset(const QStyleOptionViewItem& option) {
        const QWidget* view = option.widget;
        const QStyle* style = view ? view->style() : QApplication::style();
        // Example: a focus-frame margin of 2 gives a text margin of 3 and an inset of 9, which
        // puts the text 12 pixels in, level with the wordmark; a margin of 11 or more gives 0.
        const int textMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
        return std::max(0, sidebarIndent - textMargin);
    }
};

} // namespace

SettingsWindow::SettingsWindow(SettingsServices& services, ViewDispatch dispatch, Hosted hosted, QWidget* parent)
    : QWidget(parent), m_services(services), m_dispatch(std::move(dispatch)), m_hosted(std::move(hosted)),
      m_visible(visibleSettingsPanes(services.buildMode())) {
    setWindowTitle(QStringLiteral("Settings"));
    setMinimumSize(640, 480);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter;
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter);

    auto* side = new QWidget;
    side->setMinimumWidth(160);
    side->setMaximumWidth(220);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(0);
    m_sidebar = new QListWidget;
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setItemDelegate(new SidebarDelegate(m_sidebar));
    // Rows follow m_visible's order, which the selection handler relies on to turn a row index
    // into a pane.
    for (auto pane : m_visible)
        m_sidebar->addItem(qs(title(pane)));
    sideLayout->addWidget(m_sidebar, 1);
    auto* line = divider();
    sideLayout->addWidget(line);
    auto* wordmarkRow = new QHBoxLayout;
    // The sidebarIndent margins line the wordmark up with the delegate's indented titles.
    wordmarkRow->setContentsMargins(sidebarIndent, 8, sidebarIndent, 16);
    wordmarkRow->addWidget(new Wordmark(14));
    wordmarkRow->addStretch(1);
    sideLayout->addLayout(wordmarkRow);
    splitter->addWidget(side);

    auto* detail = new QWidget;
    m_detail = new QVBoxLayout(detail);
    m_detail->setContentsMargins(0, 0, 0, 0);
    splitter->addWidget(detail);
    // Only the detail side takes extra width when the window grows; 180 and 520 are the starting
    // widths.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({180, 520});

    // The selection, not the current row: focus alone moves the current row
    // to the first entry when none is highlighted.
    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, [this] {
        if (m_syncing) return;
        const auto selected = m_sidebar->selectionModel()->selectedRows();
        if (selected.isEmpty()) return;
        const int row = selected.first().row();
        // Ignores a row with no matching entry in m_visible.
        if (row < 0 || row >= static_cast<int>(m_visible.size())) return;
        m_selection.select(m_visible[static_cast<std::size_t>(row)]);
        showPane();
    });
    // A request made while the window is closed waits for it to be shown.
    m_subscription = std::make_unique<ServicesSubscription>(services, [this] {
        if (isVisible()) takeRequest();
    });
    // A request pending at construction is taken at once; if there is none, the check below still
    // builds the selection's pane so the detail column is not left empty.
    takeRequest();
    if (!m_current) showPane();
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Picks up a request that was published while the window was hidden.
    takeRequest();
}

void SettingsWindow::select(SettingsPane pane) {
    m_selection.select(pane);
    showPane();
}

void SettingsWindow::startAfresh() {
    m_selection = SettingsSelection();
    showPane();
}

void SettingsWindow::takeRequest() {
    auto request = m_services.requestedSettingsPane();
    if (!request) return;
    // Remembered so that a request for the pane already shown does not rebuild it.
    const SettingsPane before = m_selection.shownPane();
    m_selection.takeRequest(request);
    // Clearing publishes again; by then there is nothing left to take.
    m_services.setRequestedSettingsPane(std::nullopt);
    // The pane already shown stays as it is, with whatever was typed in it.
    if (!m_current || m_selection.shownPane() != before) showPane();
}

void SettingsWindow::showPane() {
    const SettingsPane pane = m_selection.shownPane();
    // While this is set, the itemSelectionChanged handler returns at once, so setCurrentRow below
    // cannot call back into showPane.
    m_syncing = true;
    const auto it = std::find(m_visible.begin(), m_visible.end(), pane);
    // A pane without a row (diagnostics in a shipped build) highlights none.
    if (it == m_visible.end()) {
        m_sidebar->clearSelection();
        // NoUpdate clears the current row without touching the selection, which the line above has
        // already cleared.
        m_sidebar->setCurrentRow(-1, QItemSelectionModel::NoUpdate);
    } else {
        m_sidebar->setCurrentRow(static_cast<int>(it - m_visible.begin()));
    }
    m_syncing = false;
    if (m_current) {
        m_detail->removeWidget(m_current);
        // deleteLater keeps the old widget alive until control returns to the event loop instead
        // of destroying it inside this call.
        m_current->deleteLater();
    }
    m_current = makePane(pane);
    m_current->setObjectName(qs(rawValue(pane)));
    m_detail->addWidget(m_current);
}

QWidget* SettingsWindow::makePane(SettingsPane pane) {
    switch (pane) {
    case SettingsPane::connections:
        return new ConnectionsPane(m_services, m_dispatch, nullptr, m_hosted.optionalContext);
    case SettingsPane::whatMatters:
        return new InstructionsPane(m_services);
    case SettingsPane::privacy:
        return new PrivacyPane(m_services, m_dispatch);
    case SettingsPane::account:
        return new AccountPane(m_services, m_dispatch);
    case SettingsPane::diagnostics:
        return new DiagnosticsPane(m_services, m_dispatch);
    case SettingsPane::about:
        return new AboutPane(m_services);
    case SettingsPane::feedback:
        // Without a hosted factory, feedback falls through to the blank widget below.
        if (m_hosted.feedbackPane) return m_hosted.feedbackPane();
        break;
    }
    // Also returned for any pane value the switch does not list.
    return new QWidget;
}

} // namespace kestrovel

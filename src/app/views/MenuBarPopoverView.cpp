/*
 * Builds the popover: a fixed-width column of optional rows inside a scroll area, and a footer
 * outside the scroll that holds Settings…, Pause or Paused, and Quit. Every model change goes
 * through setModel, which ignores an equal model; otherwise present adds, removes or updates only
 * the rows that differ, and the height is then refitted. Each row is stored in m_children under
 * its Child slot, and place inserts it after the filled earlier slots, so the column keeps slot
 * order whatever rows come and go. fitHeight sizes the column for its wrapped texts and, when the
 * screen's free height is exceeded, turns on the scroll bar and shortens the visible part.
 */
#include "app/views/MenuBarPopoverView.h"

#include "app/views/PopoverBannerView.h"
#include "app/views/RecentReportsListView.h"
#include "app/views/StatusBlockView.h"
#include "uikit/views/ElidedLabel.h"
#include "uikit/views/ViewStyle.h"
#include "uikit/views/Wordmark.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovel {

namespace {

using ViewStyle::Text;
using ViewStyle::Tone;

// A plain horizontal rule drawn in the tertiary tone.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, ViewStyle::color(Tone::tertiary));
    line->setPalette(p);
    return line;
}

// The popover's controls all read at body size, as its texts do; only the
// caption-sized link under the brief preview is smaller.
QPushButton* bodyButton(const QString& title, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setFont(ViewStyle::font(Text::body));
    return b;
}

// Uses the body font unless another text style is given.
QPushButton* linkButton(const std::string& title, QWidget* parent, Text text = Text::body) {
    auto* button = ViewStyle::linkButton(ViewStyle::q(title), parent);
    button->setFont(ViewStyle::font(text));
    return button;
}

QLabel* namedLabel(const char* name, const std::string& text, Text style, QWidget* parent, int maxLines = 0) {
    auto* label = ViewStyle::label(text, style, Tone::secondary, maxLines, parent);
    label->setObjectName(name);
    return label;
}

// Writes the text only when it differs, so an unchanged publication causes no relayout.
// ElidedLabel is tried before QLabel so that it receives setFullText; widgets of any other type
// are left untouched.
void setText(QWidget* widget, const std::string& text) {
    const QString shown = ViewStyle::q(text);
    if (auto* elided = qobject_cast<ElidedLabel*>(widget)) {
        if (elided->fullText() != shown) elided->setFullText(shown);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->text() != shown) label->setText(shown);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        if (button->text() != shown) button->setText(shown);
    }
}

// A row of the column as a widget of its own, so that it can be placed and
// removed like any other child.
QWidget* rowWidget(QWidget* parent, const char* name, QHBoxLayout*& row) {
    // The new row's layout is returned through the reference argument, with zero margins.
    auto* widget = new QWidget(parent);
    widget->setObjectName(name);
    row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    return widget;
}

// Every kind other than accessDenied is drawn as killSwitchPaused.
PopoverBannerView::Kind bannerKind(const PopoverBanner& banner) {
    return banner.kind == PopoverBanner::Kind::accessDenied ? PopoverBannerView::Kind::accessDenied
                                                            : PopoverBannerView::Kind::killSwitchPaused;
}

} // namespace

MenuBarPopoverView::MenuBarPopoverView(QWidget* parent) : QWidget(parent) {
    setObjectName("menuBarPopover");
    // The width is fixed; only the height follows the content.
    setFixedWidth(width);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The window takes exactly its layout's size, which AppShell reads through sizeHint when it
    // positions the popover.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    // The column scrolls only when the screen is too short for it.
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName("popoverScroll");
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The column widget is not stretched to the viewport; fitHeight gives it an explicit size.
    m_scroll->setWidgetResizable(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setObjectName("popoverColumn");
    m_content->setAutoFillBackground(false);
    m_column = new QVBoxLayout(m_content);
    // There is no bottom margin because the footer supplies its own top margin.
    m_column->setContentsMargins(18, 18, 18, 0);
    m_column->setSpacing(14);
    m_scroll->setWidget(m_content);
    outer->addWidget(m_scroll);

    // The divider and "Settings…", "Pause", "Quit" stay below the column,
    // on screen whatever the column's height.
    auto* footer = new QWidget(this);
    footer->setObjectName("popoverFooter");
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(18, 14, 18, 18);
    footerColumn->setSpacing(14);
    footerColumn->addWidget(divider(footer));
    QHBoxLayout* line = nullptr;
    m_bottomRow = rowWidget(footer, "bottomRow", line);
    auto* settings = bodyButton(QStringLiteral("Settings…"), m_bottomRow);
    settings->setObjectName("settings");
    connect(settings, &QPushButton::clicked, this, &MenuBarPopoverView::settingsClicked);
    line->addWidget(settings);
    line->addStretch(1);
    auto* quit = bodyButton(QStringLiteral("Quit"), m_bottomRow);
    quit->setObjectName("quit");
    quit->setFlat(true);
    connect(quit, &QPushButton::clicked, this, &MenuBarPopoverView::quitClicked);
    line->addWidget(quit);
    footerColumn->addWidget(m_bottomRow);
    outer->addWidget(footer);
    // The popover starts with Pause shown rather than the Paused text.
    showBottomRow(false);
    fitHeight();
}

// A negative height is treated as 0, and 0 means no limit, because fitHeight scrolls only when the
// height is above 0. An unchanged value does nothing.
void MenuBarPopoverView::setAvailableHeight(int height) {
    height = std::max(0, height);
    if (height == m_availableHeight) return;
    m_availableHeight = height;
    fitHeight();
}

void MenuBarPopoverView::setModel(const MenuBarPopoverModel& model) {
    // The history reload publishes every 2 s, changed or not, and a check
    // changes what it publishes all the time. Only what changed is redrawn,
    // in place, so a press that spans a publication lands on the control it
    // started on.
    if (m_built && model == m_model) return;
    // Keeps the model being replaced so that present can compare rows against it.
    const MenuBarPopoverModel previous = m_model;
    m_model = model;
    // The first call passes no previous model, so every row is built from scratch.
    present(m_model, m_built ? &previous : nullptr);
    m_built = true;
    fitHeight();
}

void MenuBarPopoverView::setRecentActivityExpanded(bool expanded) {
    if (m_expanded == expanded) return;
    m_expanded = expanded;
    // In place: the toggle the user just pressed stays where it is.
    showExpansion();
    fitHeight();
}

// Does nothing until present has created the toggle and the list.
void MenuBarPopoverView::showExpansion() {
    if (!m_toggle || !m_recentActivity) return;
    m_toggle->setArrowType(m_expanded ? Qt::DownArrow : Qt::RightArrow);
    m_recentActivity->setVisible(m_expanded);
}

void MenuBarPopoverView::fitHeight() {
    // Wrapped texts (banners, long messages) need the height their lines take
    // at the popover's fixed width, which a size hint alone does not give.
    m_column->invalidate();
    const auto heightAt = [this](int w) {
        const int h = m_column->totalHeightForWidth(w);
        // totalHeightForWidth returns -1 when no item wraps, in which case the plain size hint is
        // used.
        return h >= 0 ? h : m_column->totalSizeHint().height();
    };
    // The footer's height comes from the footer widget, which is the parent of the bottom row.
    const int footer = m_bottomRow->parentWidget()->sizeHint().height();
    int columnWidth = width;
    int column = heightAt(columnWidth);
    int shown = column;
    // Example: free height 700, column 650 and footer 80 give 730 > 700, so the column scrolls and
    // shows 700 - 80 = 620.
    const bool scrolls = m_availableHeight > 0 && column + footer > m_availableHeight;
    if (scrolls) {
        // The scroll bar takes its width from the column, whose texts then
        // wrap a little earlier.
        columnWidth = width - m_scroll->verticalScrollBar()->sizeHint().width();
        column = heightAt(columnWidth);
        shown = std::max(0, m_availableHeight - footer);
    }
    m_scroll->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // The content gets its full height so the scroll area has something to scroll over.
    m_content->setFixedSize(columnWidth, column);
    // With the outer layout at fixed size, the window's height becomes the visible height plus the
    // footer.
    m_scroll->setFixedSize(width, shown);
}

// An unwanted slot is removed. A slot that already holds a widget keeps it, and make is not called
// again. A new widget goes after the filled earlier slots. Example: header filled, banner empty,
// status new gives index 1.
QWidget* MenuBarPopoverView::place(Child child, bool wanted, const std::function<QWidget*()>& make,
                                   Qt::Alignment align) {
    if (!wanted) {
        remove(child);
        return nullptr;
    }
    if (m_children[child]) return m_children[child];
    QWidget* widget = make();
    m_children[child] = widget;
    const auto index = std::count_if(m_children.begin(), m_children.begin() + child, [](QWidget* w) { return w; });
    m_column->insertWidget(static_cast<int>(index), widget, 0, align);
    widget->show();
    return widget;
}

// Deleting the widget also removes it from the layout. Deleting an empty slot does nothing.
void MenuBarPopoverView::remove(Child child) {
    delete m_children[child];
    m_children[child] = nullptr;
}

// Shows the row only when the text is present, and writes that text into it whether the row is new
// or reused.
void MenuBarPopoverView::showText(Child child, const std::optional<std::string>& text,
                                  const std::function<QWidget*()>& make) {
    if (QWidget* widget = place(child, text.has_value(), make)) setText(widget, *text);
}

// shown is null on the first build, so no row is compared or removed.
void MenuBarPopoverView::present(const MenuBarPopoverModel& m, const MenuBarPopoverModel* shown) {
    QWidget* const parent = m_content;

    place(header, true, [parent] {
        QHBoxLayout* row = nullptr;
        auto* widget = rowWidget(parent, "header", row);
        row->addWidget(new Wordmark(16, widget));
        row->addStretch(1);
        return widget;
    });

    // Banners and the status block hold nothing to press: when their texts
    // change they are made again.
    if (shown && shown->banner != m.banner) remove(banner);
    // The lambdas capture by reference; this is safe because place calls them before present
    // returns.
    place(banner, m.banner.has_value(),
          [&] { return new PopoverBannerView(bannerKind(*m.banner), m.banner->text, parent); });
    // The status block is rebuilt when any of the four fields it was built from changes.
    if (shown && (shown->headline != m.headline || shown->detail != m.detail ||
                  shown->detailMaxLines != m.detailMaxLines || shown->showsProgress != m.showsProgress))
        remove(status);
    place(status, true,
          [&] { return new StatusBlockView(m.headline, m.detail, m.detailMaxLines, m.showsProgress, parent); });

    showText(skipExplanation, m.skipExplanation, [&] {
        auto* label = ViewStyle::label(*m.skipExplanation, Text::callout, Tone::secondary, 0, parent);
        label->setObjectName("skipExplanation");
        return label;
    });
    // The history line appears only together with a skip explanation.
    showText(historyLine, m.skipExplanation ? m.historyLine : std::nullopt,
             [&] { return namedLabel("historyLine", *m.historyLine, Text::caption, parent); });
    showText(briefPreview, m.briefPreview, [&] {
        auto* preview = ViewStyle::label(*m.briefPreview, Text::callout, Tone::primary, 2, parent);
        preview->setObjectName("briefPreview");
        return preview;
    });
    place(
        wasThisRight, m.showsWasThisRight,
        [this, parent] {
            auto* link = linkButton("Was this right?", parent, Text::caption);
            link->setObjectName("wasThisRight");
            connect(link, &QPushButton::clicked, this, &MenuBarPopoverView::wasThisRightClicked);
            return link;
        },
        Qt::AlignLeft);
    showText(lastCheck, m.lastCheckLine,
             [&] { return namedLabel("lastCheck", *m.lastCheckLine, Text::caption, parent); });
    showText(schedulerWarning, m.schedulerWarning,
             [&] { return namedLabel("schedulerWarning", *m.schedulerWarning, Text::caption, parent); });
    place(topDivider, true, [parent] { return divider(parent); });

    // The row is built once; its value label is found by name and refreshed on every present.
    if (QWidget* row = place(nextDailyCheck, m.nextDailyCheck.has_value(), [&] {
            QHBoxLayout* line = nullptr;
            auto* widget = rowWidget(parent, "nextDailyCheckRow", line);
            line->addWidget(ViewStyle::label("Next daily check", Text::caption, Tone::primary, 0, widget));
            line->addStretch(1);
            auto* value = namedLabel("nextDailyCheck", "", Text::caption, widget);
            value->setWordWrap(false);
            line->addWidget(value);
            return widget;
        }))
        setText(row->findChild<QLabel*>("nextDailyCheck"), *m.nextDailyCheck);

    // The source names are rebuilt whenever the list differs in any way.
    if (shown && shown->sources != m.sources) remove(sources);
    place(sources, true, [&] {
        QHBoxLayout* row = nullptr;
        auto* widget = rowWidget(parent, "sources", row);
        row->setSpacing(5);
        for (const auto& source : m.sources) {
            auto* name = ViewStyle::label(source.shortName, Text::caption2,
                                          source.failed ? Tone::tertiary : Tone::secondary, 0, widget);
            name->setWordWrap(false);
            name->setProperty("failed", source.failed);
            name->setObjectName("sourceName");
            row->addWidget(name);
        }
        row->addStretch(1);
        return widget;
    });

    place(
        whatMatters, true,
        [this, parent] {
            auto* link = linkButton("What matters to you ›", parent, Text::body);
            link->setStyleSheet("QPushButton { border: none; text-align: left; padding: 0; }");
            link->setObjectName("whatMatters");
            connect(link, &QPushButton::clicked, this, &MenuBarPopoverView::whatMattersClicked);
            return link;
        },
        Qt::AlignLeft);
    place(
        recentActivityToggle, true,
        [this, parent] {
            // m_toggle is set only here, on the first present.
            auto* disclosure = m_toggle = new QToolButton(parent);
            disclosure->setObjectName("recentActivityToggle");
            disclosure->setText(QStringLiteral("Recent activity"));
            disclosure->setFont(ViewStyle::font(Text::body));
            disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            // A disclosure, not a button: no frame, whether open or closed.
            disclosure->setAutoRaise(true);
            disclosure->setStyleSheet("QToolButton { border: none; padding: 0; }");
            disclosure->setCursor(Qt::PointingHandCursor);
            // Each click inverts the expansion state, without any model change.
            connect(disclosure, &QToolButton::clicked, this, [this] { setRecentActivityExpanded(!m_expanded); });
            return disclosure;
        },
        Qt::AlignLeft);
    place(recentActivity, true, [this, parent] {
        auto* list = m_recentActivity = new RecentReportsListView(parent);
        list->setObjectName("recentActivity");
        list->setContentsMargins(0, 8, 0, 0);
        connect(list, &RecentReportsListView::runClicked, this, &MenuBarPopoverView::runClicked);
        connect(list, &RecentReportsListView::showMoreClicked, this, &MenuBarPopoverView::showMoreClicked);
        return list;
    });
    // The list is always placed, so m_recentActivity exists here and is given the new model on
    // every present.
    m_recentActivity->setModel(m.recentActivity);
    // Re-applies the expansion state, which persists across models.
    showExpansion();

    place(testModeBanner, m.showsTestModeBanner,
          [parent] { return new PopoverBannerView(PopoverBannerView::Kind::testMode, "", parent); });

    if (QWidget* fix = place(
            fixAccess, m.fixControl.has_value(),
            [this, parent] {
                auto* link = linkButton("", parent);
                link->setObjectName("fixAccess");
                connect(link, &QPushButton::clicked, this, [this] { emit actionTriggered(PopoverAction::fixAccess); });
                return link;
            },
            Qt::AlignLeft))
        setText(fix, m.fixControl->title);

    showActionRow(m.actionRow);

    showText(refusal, m.refusalText, [&] { return namedLabel("refusal", *m.refusalText, Text::caption, parent); });
    showText(allowance, m.allowanceLine, [&] {
        auto* label = namedLabel("allowance", *m.allowanceLine, Text::caption, parent);
        label->setAlignment(Qt::AlignHCenter);
        return label;
    });
    // The footer follows the model's paused flag.
    showBottomRow(m.showsPausedText);
}

void MenuBarPopoverView::showActionRow(const std::vector<PopoverControl>& controls) {
    QWidget* row = place(actionRow, !controls.empty(), [this] {
        auto* widget = new QWidget(m_content);
        widget->setObjectName("actionRow");
        auto* column = new QVBoxLayout(widget);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(m_column->spacing());
        return widget;
    });
    if (!row) {
        m_actions.clear(); // went with the row
        return;
    }
    // A control that stays (same command, same look) keeps its button, which
    // may be the one under the pointer; only its title and enablement follow.
    std::vector<QPushButton*> previous = m_actions;
    std::vector<QPushButton*> next;
    for (const auto& control : controls) {
        // A button is reused when its action, link style and fill match; the title may differ.
        // Each match takes the button out of previous, so two equal controls get two buttons.
        auto kept = std::find_if(previous.begin(), previous.end(), [&](QPushButton* b) {
            return b && b->property("action").toInt() == static_cast<int>(control.action) &&
                   b->property("linkStyle").toBool() == control.linkStyle &&
                   b->property("fillsWidth").toBool() == control.fillsWidth;
        });
        QPushButton* button = nullptr;
        if (kept != previous.end()) {
            button = *kept;
            *kept = nullptr;
        } else {
            button = control.linkStyle ? linkButton(control.title, row) : bodyButton(ViewStyle::q(control.title), row);
            button->setObjectName("action");
            button->setProperty("action", static_cast<int>(control.action));
            button->setProperty("linkStyle", control.linkStyle);
            button->setProperty("fillsWidth", control.fillsWidth);
            const PopoverAction action = control.action;
            connect(button, &QPushButton::clicked, this, [this, action] { emit actionTriggered(action); });
            if (control.fillsWidth) {
                button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
                // A full-width button expands horizontally and is made the default button.
                button->setDefault(true);
            }
        }
        setText(button, control.title);
        button->setEnabled(control.enabled);
        next.push_back(button);
    }
    // Buttons no control matched are deleted; the cleared slots hold null, and deleting null does
    // nothing.
    for (auto* gone : previous)
        delete gone;
    // The row is laid out again only when the button list or its order changed.
    if (next != m_actions) {
        auto* column = static_cast<QVBoxLayout*>(row->layout());
        // takeAt removes only the layout items; the buttons remain children of the row and are
        // added back below.
        while (auto* item = column->takeAt(0))
            delete item;
        for (auto* button : next)
            column->addWidget(button, 0, button->property("fillsWidth").toBool() ? Qt::Alignment() : Qt::AlignLeft);
        // Buttons re-added to a row that is already visible must be shown explicitly.
        for (auto* button : next)
            button->show();
        row->updateGeometry();
        m_actions = next;
    }
}

void MenuBarPopoverView::showBottomRow(bool paused) {
    QWidget* row = m_bottomRow;
    // "Pause" and the "Paused" text take turns beside "Settings…".
    auto* line = static_cast<QHBoxLayout*>(row->layout());
    auto* pause = row->findChild<QPushButton*>("pause");
    auto* pausedText = row->findChild<QLabel*>("pausedText");
    // Index 1 places the new widget between Settings… and the stretch. On the first call neither
    // widget exists, so an unpaused popover gets a Pause button.
    if (paused && !pausedText) {
        // Deleting null does nothing when there is no Pause button.
        delete pause;
        auto* text = ViewStyle::label("Paused", Text::body, Tone::secondary, 0, row);
        text->setObjectName("pausedText");
        text->setWordWrap(false);
        line->insertWidget(1, text);
        text->show();
    } else if (!paused && !pause) {
        delete pausedText;
        auto* button = bodyButton(QStringLiteral("Pause"), row);
        button->setObjectName("pause");
        connect(button, &QPushButton::clicked, this, &MenuBarPopoverView::pauseClicked);
        line->insertWidget(1, button);
        button->show();
    }
    row->updateGeometry();
}

} // namespace kestrovel

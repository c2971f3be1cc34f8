#include "app/views/MenuBarPopoverView.h"

#include "app/views/PopoverBannerView.h"
#include "app/views/RecentReportsListView.h"
#include "app/views/StatusBlockView.h"
#include "uikit/views/ViewStyle.h"
#include "uikit/views/Wordmark.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovel {

namespace {

using ViewStyle::Text;
using ViewStyle::Tone;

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

QPushButton* linkButton(const std::string& title, QWidget* parent, Text text = Text::body) {
    auto* button = ViewStyle::linkButton(ViewStyle::q(title), parent);
    button->setFont(ViewStyle::font(text));
    return button;
}

} // namespace

MenuBarPopoverView::MenuBarPopoverView(QWidget* parent) : QWidget(parent) {
    setObjectName("menuBarPopover");
    setFixedWidth(width);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSizeConstraint(QLayout::SetFixedSize);
}

void MenuBarPopoverView::setModel(const MenuBarPopoverModel& model) {
    // The history reload publishes every 2 s, changed or not: rebuilding
    // then would pull the widget out from under a press in progress.
    if (m_content && model == m_model) return;
    m_model = model;
    rebuild();
}

void MenuBarPopoverView::setRecentActivityExpanded(bool expanded) {
    if (m_expanded == expanded) return;
    m_expanded = expanded;
    // In place: the toggle the user just pressed stays where it is.
    showExpansion();
    fitHeight();
}

void MenuBarPopoverView::showExpansion() {
    if (!m_toggle || !m_recentActivity) return;
    m_toggle->setArrowType(m_expanded ? Qt::DownArrow : Qt::RightArrow);
    m_recentActivity->setVisible(m_expanded);
}

void MenuBarPopoverView::fitHeight() {
    // Wrapped texts (banners, long messages) need the height their lines take
    // at the popover's fixed width, which a size hint alone does not give.
    if (!m_content) return;
    m_column->invalidate();
    m_content->setFixedHeight(m_column->totalHeightForWidth(width));
}

void MenuBarPopoverView::rebuild() {
    delete m_content;
    m_content = new QWidget(this);
    m_content->setFixedWidth(width);
    layout()->addWidget(m_content);
    const auto& m = m_model;
    auto* column = m_column = new QVBoxLayout(m_content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->addWidget(new Wordmark(16, m_content));
    header->addStretch(1);
    column->addLayout(header);

    if (m.banner)
        column->addWidget(new PopoverBannerView(m.banner->kind == PopoverBanner::Kind::accessDenied
                                                    ? PopoverBannerView::Kind::accessDenied
                                                    : PopoverBannerView::Kind::killSwitchPaused,
                                                m.banner->text, m_content));

    column->addWidget(new StatusBlockView(m.headline, m.detail, m.detailMaxLines, m.showsProgress, m_content));

    if (m.skipExplanation) {
        auto* skip = ViewStyle::label(*m.skipExplanation, Text::callout, Tone::secondary);
        skip->setObjectName("skipExplanation");
        column->addWidget(skip);
        if (m.historyLine) {
            auto* history = ViewStyle::label(*m.historyLine, Text::caption, Tone::secondary);
            history->setObjectName("historyLine");
            column->addWidget(history);
        }
    }
    if (m.briefPreview) {
        auto* preview = ViewStyle::label(*m.briefPreview, Text::callout, Tone::primary, 2);
        preview->setObjectName("briefPreview");
        column->addWidget(preview);
    }
    if (m.showsWasThisRight) {
        auto* link = linkButton("Was this right?", m_content, Text::caption);
        link->setObjectName("wasThisRight");
        connect(link, &QPushButton::clicked, this, &MenuBarPopoverView::wasThisRightClicked);
        column->addWidget(link, 0, Qt::AlignLeft);
    }
    if (m.lastCheckLine) {
        auto* last = ViewStyle::label(*m.lastCheckLine, Text::caption, Tone::secondary);
        last->setObjectName("lastCheck");
        column->addWidget(last);
    }
    if (m.schedulerWarning) {
        auto* warning = ViewStyle::label(*m.schedulerWarning, Text::caption, Tone::secondary);
        warning->setObjectName("schedulerWarning");
        column->addWidget(warning);
    }
    column->addWidget(divider(m_content));

    if (m.nextDailyCheck) {
        auto* row = new QHBoxLayout;
        row->addWidget(ViewStyle::label("Next daily check", Text::caption));
        row->addStretch(1);
        auto* value = ViewStyle::label(*m.nextDailyCheck, Text::caption, Tone::secondary);
        value->setObjectName("nextDailyCheck");
        value->setWordWrap(false);
        row->addWidget(value);
        column->addLayout(row);
    }

    auto* sources = new QHBoxLayout;
    sources->setSpacing(5);
    for (const auto& source : m.sources) {
        auto* name =
            ViewStyle::label(source.shortName, Text::caption2, source.failed ? Tone::tertiary : Tone::secondary);
        name->setWordWrap(false);
        name->setProperty("failed", source.failed);
        name->setObjectName("sourceName");
        sources->addWidget(name);
    }
    sources->addStretch(1);
    column->addLayout(sources);

    auto* whatMatters = linkButton("What matters to you ›", m_content, Text::body);
    whatMatters->setStyleSheet("QPushButton { border: none; text-align: left; padding: 0; }");
    whatMatters->setObjectName("whatMatters");
    connect(whatMatters, &QPushButton::clicked, this, &MenuBarPopoverView::whatMattersClicked);
    column->addWidget(whatMatters, 0, Qt::AlignLeft);

    auto* disclosure = m_toggle = new QToolButton(m_content);
    disclosure->setObjectName("recentActivityToggle");
    disclosure->setText(QStringLiteral("Recent activity"));
    disclosure->setFont(ViewStyle::font(Text::body));
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A disclosure, not a button: no frame, whether open or closed.
    disclosure->setAutoRaise(true);
    disclosure->setStyleSheet("QToolButton { border: none; padding: 0; }");
    disclosure->setCursor(Qt::PointingHandCursor);
    connect(disclosure, &QToolButton::clicked, this, [this] { setRecentActivityExpanded(!m_expanded); });
    column->addWidget(disclosure, 0, Qt::AlignLeft);
    auto* list = m_recentActivity = new RecentReportsListView(m_content);
    list->setObjectName("recentActivity");
    list->setContentsMargins(0, 8, 0, 0);
    list->setModel(m.recentActivity);
    connect(list, &RecentReportsListView::runClicked, this, &MenuBarPopoverView::runClicked);
    connect(list, &RecentReportsListView::showMoreClicked, this, &MenuBarPopoverView::showMoreClicked);
    column->addWidget(list);
    showExpansion();

    if (m.showsTestModeBanner)
        column->addWidget(new PopoverBannerView(PopoverBannerView::Kind::testMode, "", m_content));

    if (m.fixControl) {
        auto* fix = linkButton(m.fixControl->title, m_content);
        fix->setObjectName("fixAccess");
        connect(fix, &QPushButton::clicked, this, [this] { emit actionTriggered(PopoverAction::fixAccess); });
        column->addWidget(fix, 0, Qt::AlignLeft);
    }

    for (const auto& control : m.actionRow) {
        QPushButton* button = control.linkStyle ? linkButton(control.title, m_content)
                                                : bodyButton(ViewStyle::q(control.title), m_content);
        button->setObjectName("action");
        button->setEnabled(control.enabled);
        const PopoverAction action = control.action;
        connect(button, &QPushButton::clicked, this, [this, action] { emit actionTriggered(action); });
        if (control.fillsWidth) {
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            button->setDefault(true);
            column->addWidget(button);
        } else {
            column->addWidget(button, 0, Qt::AlignLeft);
        }
    }

    if (m.refusalText) {
        auto* refusal = ViewStyle::label(*m.refusalText, Text::caption, Tone::secondary);
        refusal->setObjectName("refusal");
        column->addWidget(refusal);
    }
    if (m.allowanceLine) {
        auto* allowance = ViewStyle::label(*m.allowanceLine, Text::caption, Tone::secondary);
        allowance->setObjectName("allowance");
        allowance->setAlignment(Qt::AlignHCenter);
        column->addWidget(allowance);
    }
    column->addWidget(divider(m_content));

    auto* bottom = new QHBoxLayout;
    auto* settings = bodyButton(QStringLiteral("Settings…"), m_content);
    settings->setObjectName("settings");
    connect(settings, &QPushButton::clicked, this, &MenuBarPopoverView::settingsClicked);
    bottom->addWidget(settings);
    if (m.showsPausedText) {
        auto* paused = ViewStyle::label("Paused", Text::body, Tone::secondary);
        paused->setObjectName("pausedText");
        paused->setWordWrap(false);
        bottom->addWidget(paused);
    } else {
        auto* pause = bodyButton(QStringLiteral("Pause"), m_content);
        pause->setObjectName("pause");
        connect(pause, &QPushButton::clicked, this, &MenuBarPopoverView::pauseClicked);
        bottom->addWidget(pause);
    }
    bottom->addStretch(1);
    auto* quit = bodyButton(QStringLiteral("Quit"), m_content);
    quit->setObjectName("quit");
    quit->setFlat(true);
    connect(quit, &QPushButton::clicked, this, &MenuBarPopoverView::quitClicked);
    bottom->addWidget(quit);
    column->addLayout(bottom);
    fitHeight();
    m_content->show();
}

} // namespace kestrovel

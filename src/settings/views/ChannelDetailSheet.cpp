#include "settings/views/ChannelDetailSheet.h"

#include "settings/views/ConfirmationDialog.h"
#include "settings/views/SettingsWidgets.h"
#include "uikit/RunDateText.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovel {

using namespace ui;

ChannelDetailSheet::ChannelDetailSheet(const ChannelDescriptor& descriptor, SettingsServices& services,
                                       ViewDispatch dispatch, std::unique_ptr<ChannelDetailSheetModel> model,
                                       QWidget* parent)
    : QDialog(parent),
      m_model(model ? std::move(model) : std::make_unique<ChannelDetailSheetModel>(descriptor, services, dispatch)) {
    setWindowTitle(qs(descriptor.displayName));
    setMinimumWidth(460);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The column scrolls only when the screen is too short for it; "Check
    // again" and "Done" stay below it, in view whatever its height.
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A dialog opens with focus on its default button only when a button
    // comes first in the focus chain; a focusable scroll area would.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    m_column = column;
    column->setSpacing(12);
    column->setContentsMargins(24, 20, 24, 0);

    auto* heading = textLabel(descriptor.displayName, 16, Emphasis::primary, true);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    column->addWidget(textLabel(descriptor.detailDescription, 0, Emphasis::secondary));

    auto* box = new QFrame;
    box->setFrameShape(QFrame::StyledPanel);
    auto* form = new QFormLayout(box);
    m_permission = textLabel("");
    m_permission->setObjectName("permission");
    m_lastRead = textLabel("");
    m_lastRead->setObjectName("lastRead");
    form->addRow(QStringLiteral("Permission / readability"), m_permission);
    form->addRow(QStringLiteral("Last successful read"), m_lastRead);
    column->addWidget(box);
    column->addWidget(textLabel(ChannelDetailSheetModel::note, 10, Emphasis::secondary));

    auto* controls = new QHBoxLayout;
    if (m_model->isCalendar()) {
        auto* allow = new QPushButton(QStringLiteral("Allow Calendar"));
        auto* settings = new QPushButton(QStringLiteral("Open Calendar settings"));
        connect(allow, &QPushButton::clicked, this, [this] { m_model->allowCalendar(); });
        connect(settings, &QPushButton::clicked, this, [this] { m_model->openCalendarSettings(); });
        controls->addWidget(allow);
        controls->addWidget(settings);
    } else {
        auto* fda = new QPushButton(QStringLiteral("Open Full Disk Access"));
        auto* relaunch = new QPushButton(QStringLiteral("I changed access \u2014 relaunch\u2026"));
        connect(fda, &QPushButton::clicked, this, [this] { m_model->openFullDiskAccess(); });
        connect(relaunch, &QPushButton::clicked, this, [this] { askRelaunch(); });
        controls->addWidget(fda);
        controls->addWidget(relaunch);
    }
    controls->addStretch(1);
    column->addLayout(controls);

    if (descriptor.id == "apple_mail") {
        m_mailHint = new QWidget;
        auto* hint = new QVBoxLayout(m_mailHint);
        hint->setContentsMargins(0, 0, 0, 0);
        hint->addWidget(textLabel("Set up an account in Mail before checking again."));
        auto* link = linkButton("Open Internet Accounts");
        connect(link, &QPushButton::clicked, this, [this] { m_model->openInternetAccounts(); });
        hint->addWidget(link);
        column->addWidget(m_mailHint);
    }
    if (m_model->showsAutomation()) {
        auto* automation = new QFormLayout;
        m_automation = textLabel("");
        m_automation->setObjectName("automation");
        automation->addRow(QStringLiteral("Messages Automation"), m_automation);
        column->addLayout(automation);
        auto* row = new QHBoxLayout;
        auto* settings = new QPushButton(QStringLiteral("Open Automation settings"));
        connect(settings, &QPushButton::clicked, this, [this] { m_model->openAutomationSettings(); });
        auto* messages = linkButton("Open Messages");
        connect(messages, &QPushButton::clicked, this, [this] { m_model->openMessages(); });
        row->addWidget(settings);
        row->addWidget(messages);
        row->addStretch(1);
        column->addLayout(row);
    }

    m_error = colouredLabel("", red());
    m_error->setObjectName("error");
    column->addWidget(m_error);

    column->addStretch(1);
    m_scroll->setWidget(content);
    outer->addWidget(m_scroll, 1);

    // Made inside the sheet, so that "Done" knows its dialog when it is made
    // the default button.
    m_footer = new QWidget(this);
    auto* footer = new QHBoxLayout(m_footer);
    footer->setContentsMargins(24, 12, 24, 20);
    m_checkAgain = new QPushButton(QStringLiteral("Check again"));
    m_checkAgain->setObjectName("checkAgain");
    auto* done = new QPushButton(QStringLiteral("Done"));
    done->setDefault(true);
    footer->addWidget(m_checkAgain);
    footer->addStretch(1);
    footer->addWidget(done);
    outer->addWidget(m_footer);
    connect(m_checkAgain, &QPushButton::clicked, this, [this] { m_model->refresh(true); });
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    // Return means "Done" whichever button has focus: a dialog's buttons
    // otherwise each take Return while focused, and focus comes back to the
    // one that opened a confirmation. Space still presses the focused one;
    // a text field sees Return before the sheet does.
    for (auto* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);

    m_model->addObserver([this] { render(); });
    render();
    m_model->appear();
}

ChannelDetailSheet::~ChannelDetailSheet() = default;

void ChannelDetailSheet::askRelaunch() {
    m_model->askRelaunch();
    askConfirmation(this,
                    {"Apply your new permission.", "Relaunch to apply Full Disk Access. Your saved setup stays intact.",
                     "Relaunch Kestrovel", false},
                    [this](bool confirmed) {
                        if (confirmed)
                            m_model->confirmRelaunch();
                        else
                            m_model->cancelRelaunch();
                    });
}

void ChannelDetailSheet::render() {
    m_permission->setText(qs(m_model->shownPermissionText()));
    if (const auto read = m_model->lastSuccessfulRead()) {
        m_lastRead->setText(qs(RunDateText::numeric(*read)));
    } else {
        m_lastRead->setText(QStringLiteral("Unavailable"));
    }
    if (m_mailHint) m_mailHint->setVisible(m_model->showsMailAccountHint());
    if (m_automation) m_automation->setText(qs(m_model->shownAutomation()));
    const auto& error = m_model->errorText();
    const QString errorText = qs(error.value_or(""));
    const bool newError = error && (m_error->isHidden() || m_error->text() != errorText);
    m_error->setVisible(error.has_value());
    m_error->setText(errorText);
    m_checkAgain->setText(m_model->busy() ? QStringLiteral("Checking\u2026") : QStringLiteral("Check again"));
    m_checkAgain->setEnabled(!m_model->busy());
    fitHeight();
    if (newError) revealError();
}

void ChannelDetailSheet::revealError() {
    // The message sits below the controls, past the visible part of a column
    // that scrolls. Its place and the column's scroll range are known only
    // once the layouts its showing set off have all run, which takes more
    // than one turn of the event loop; they are run first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (m_error->isVisible()) m_scroll->ensureWidgetVisible(m_error);
        },
        Qt::QueuedConnection);
}

void ChannelDetailSheet::fitHeight() {
    // A window follows its content only down to the layout's minimum, which
    // counts each wrapped text as one line: a message that appears while the
    // sheet shows would squeeze the rows above it. The column therefore asks
    // for the height its texts take at the sheet's width, as far as the
    // screen has room; past that it scrolls.
    m_column->invalidate();
    const int forWidth = m_column->totalHeightForWidth(width());
    const int wanted = forWidth >= 0 ? forWidth : m_column->totalSizeHint().height();
    int room = wanted;
    if (const QScreen* shown = screen()) {
        const int frame = frameGeometry().height() - height();
        room = std::max(0, shown->availableGeometry().height() - frame - m_footer->sizeHint().height());
    }
    const int bar = wanted > room ? m_scroll->verticalScrollBar()->sizeHint().width() : 0;
    m_scroll->setMinimumSize(m_column->totalMinimumSize().width() + bar, std::min(wanted, room));
}

void ChannelDetailSheet::keepOnScreen() {
    const QScreen* shown = screen();
    if (!shown) return;
    // Grown past the bottom of the screen, the sheet moves up.
    const QRect area = shown->availableGeometry();
    const QRect frame = frameGeometry();
    const int over = std::min(frame.bottom() - area.bottom(), frame.top() - area.top());
    if (over > 0) move(x(), y() - over);
}

void ChannelDetailSheet::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Texts wrap differently at another width.
    if (event->size().width() != event->oldSize().width()) fitHeight();
    if (isVisible() && event->size().height() > event->oldSize().height()) keepOnScreen();
}

} // namespace kestrovel

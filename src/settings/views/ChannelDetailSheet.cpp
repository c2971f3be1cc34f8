#include "settings/views/ChannelDetailSheet.h"

#include "settings/views/ConfirmationDialog.h"
#include "settings/views/SettingsWidgets.h"
#include "uikit/RunDateText.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;

ChannelDetailSheet::ChannelDetailSheet(const ChannelDescriptor& descriptor, SettingsServices& services,
                                       ViewDispatch dispatch, std::unique_ptr<ChannelDetailSheetModel> model,
                                       QWidget* parent)
    : QDialog(parent),
      m_model(model ? std::move(model) : std::make_unique<ChannelDetailSheetModel>(descriptor, services, dispatch)) {
    setWindowTitle(qs(descriptor.displayName));
    setMinimumWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setContentsMargins(24, 20, 24, 20);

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

    auto* footer = new QHBoxLayout;
    m_checkAgain = new QPushButton(QStringLiteral("Check again"));
    m_checkAgain->setObjectName("checkAgain");
    auto* done = new QPushButton(QStringLiteral("Done"));
    done->setDefault(true);
    footer->addWidget(m_checkAgain);
    footer->addStretch(1);
    footer->addWidget(done);
    column->addStretch(1);
    column->addLayout(footer);
    connect(m_checkAgain, &QPushButton::clicked, this, [this] { m_model->refresh(true); });
    connect(done, &QPushButton::clicked, this, &QDialog::accept);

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
    m_error->setVisible(m_model->errorText().has_value());
    m_error->setText(qs(m_model->errorText().value_or("")));
    m_checkAgain->setText(m_model->busy() ? QStringLiteral("Checking\u2026") : QStringLiteral("Check again"));
    m_checkAgain->setEnabled(!m_model->busy());
}

} // namespace kestrovel

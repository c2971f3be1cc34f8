/*
 * Builds the delivery checklist once from a Config: a title, then a group box with three checks,
 * each a heading, a short explanation and a button, then the notes and a skip and retry row. Each
 * button either opens a system place through Workspace or calls one of the Config callbacks. The
 * widget keeps only its two bottom buttons. While config.retrying is set, both are disabled and
 * retry shows the retrying label, so this view cannot start a second attempt.
 */
#include "onboarding/views/IMessageTroubleshootingView.h"

#include "onboarding/SystemSettings.h"
#include "onboarding/views/ViewKit.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace viewkit;
namespace T = IMessageTroubleshooting;

IMessageTroubleshootingView::IMessageTroubleshootingView(Config config, Workspace& workspace, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(title(T::title, 1.3));

    auto* box = new QGroupBox;
    auto* checks = new QVBoxLayout(box);
    auto heading = [](const char* text) { return label(text, Tone::primary, 1.0, QFont::DemiBold); };

    checks->addWidget(heading(T::checkMessagesHeading));
    checks->addWidget(label(T::checkMessagesText, Tone::secondary));
    auto* openMessages = new QPushButton(T::openMessagesButton);
    // The Workspace is captured by reference and used on every click, so it must outlive this
    // widget.
    connect(openMessages, &QPushButton::clicked, this, [&workspace] { workspace.open(SystemSettings::messagesURL); });
    checks->addWidget(openMessages, 0, Qt::AlignLeft);
    checks->addWidget(divider());

    checks->addWidget(heading(T::checkDestinationHeading));
    auto* row = new QHBoxLayout;
    // An address has few places to wrap; let it break after "@" and dots
    // rather than be cut off.
    auto* destination = label(breakable(q(config.destination)).toStdString());
    // The label shows the breakable form of the address, so its accessible name is set to the raw
    // destination and that is what screen readers read.
    destination->setTextInteractionFlags(Qt::NoTextInteraction);
    destination->setAccessibleName(q(config.destination));
    row->addWidget(destination, 1);
    auto* edit = new QPushButton(T::editButton);
    // Each callback is copied into its lambda, so the Config may go out of scope after
    // construction. An empty function makes the button do nothing.
    connect(edit, &QPushButton::clicked, this, [onEdit = config.onEdit] {
        if (onEdit) onEdit();
    });
    row->addWidget(edit);
    checks->addLayout(row);
    checks->addWidget(divider());

    checks->addWidget(heading(T::checkAutomationHeading));
    checks->addWidget(label(T::checkAutomationText, Tone::secondary));
    auto* automation = new QPushButton(T::openAutomationButton);
    connect(automation, &QPushButton::clicked, this,
            [&workspace] { SystemSettings::openPrivacyPane(workspace, SystemSettings::automationAnchor); });
    checks->addWidget(automation, 0, Qt::AlignLeft);
    column->addWidget(box);

    // The permission note appears only for failures that showsPermissionNote accepts.
    if (T::showsPermissionNote(config.failure)) column->addWidget(label(T::permissionNote));
    column->addWidget(label(T::verifyNote, Tone::secondary, 0.85));

    auto* buttons = new QHBoxLayout;
    m_skip = new QPushButton(q(config.skipLabel));
    connect(m_skip, &QPushButton::clicked, this, [onSkip = config.onSkip] {
        if (onSkip) onSkip();
    });
    buttons->addWidget(m_skip);
    buttons->addStretch(1);
    // The label comes from the fixed retrying text while a retry runs, and from the caller's
    // retryLabel otherwise.
    m_retry = new QPushButton(config.retrying ? QString::fromUtf8(T::retryingLabel) : q(config.retryLabel));
    m_retry->setDefault(true);
    connect(m_retry, &QPushButton::clicked, this, [onRetry = config.onRetry] {
        if (onRetry) onRetry();
    });
    buttons->addWidget(m_retry);
    m_skip->setEnabled(!config.retrying);
    m_retry->setEnabled(!config.retrying);
    column->addLayout(buttons);
    column->addStretch(1);
}

} // namespace kestrovel

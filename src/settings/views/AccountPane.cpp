#include "settings/views/AccountPane.h"

#include "settings/SettingsServices.h"
#include "settings/views/ConfirmationDialog.h"
#include "settings/views/SettingsWidgets.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;

AccountPane::AccountPane(SettingsServices& services, ViewDispatch dispatch, QWidget* parent)
    : QWidget(parent), m_services(services), m_model(services, std::move(dispatch)) {
    auto* column = scrollingPage(this, 24, 24);
    column->addWidget(textLabel("Account", 16, Emphasis::primary, true));
    column->addWidget(textLabel("Manage your destination and test delivery in Connections", 0, Emphasis::secondary));
    auto* connections = new QPushButton(QStringLiteral("Open Connections"));
    connections->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(connections, &QPushButton::clicked, this, [this] { m_model.openConnections(); });
    column->addWidget(connections);
    column->addWidget(divider());

    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    section->addWidget(textLabel("Account", 13, Emphasis::primary, true));

    m_signedIn = new QWidget;
    auto* in = new QVBoxLayout(m_signedIn);
    in->setContentsMargins(0, 0, 0, 0);
    in->setSpacing(8);
    auto* who = new QHBoxLayout;
    who->setSpacing(8);
    auto* check = colouredLabel("\xE2\x9C\x94", green(), 16);
    check->setWordWrap(false);
    who->addWidget(check, 0, Qt::AlignVCenter);
    auto* whoText = new QVBoxLayout;
    whoText->setSpacing(2);
    whoText->addWidget(textLabel("Signed in", 13, Emphasis::primary, true));
    m_email = textLabel("", 12, Emphasis::secondary);
    m_email->setObjectName("email");
    whoText->addWidget(m_email);
    who->addLayout(whoText, 1);
    in->addLayout(who);
    auto* signOut = new QPushButton(QStringLiteral("Sign out"));
    signOut->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(signOut, &QPushButton::clicked, this, [this] { m_model.signOut(); });
    in->addWidget(signOut);
    in->addSpacing(4);
    in->addWidget(divider());
    in->addSpacing(4);
    auto* deletion = new QVBoxLayout;
    deletion->setSpacing(6);
    deletion->addWidget(textLabel("Delete account", 13, Emphasis::primary, true));
    deletion->addWidget(textLabel(AccountPaneModel::explanation, 11, Emphasis::secondary));
    m_deleteError = colouredLabel("", red(), 11);
    m_deleteError->setObjectName("deleteError");
    deletion->addWidget(m_deleteError);
    auto* deleteRow = new QHBoxLayout;
    deleteRow->setSpacing(8);
    m_delete = new QPushButton(QStringLiteral("Delete account\u2026"));
    m_delete->setObjectName("deleteAccount");
    m_delete->setStyleSheet("QPushButton { color: #d7261e; } QPushButton:disabled { color: #b0b0b0; }");
    connect(m_delete, &QPushButton::clicked, this, &AccountPane::askDelete);
    m_progress = new QProgressBar;
    m_progress->setRange(0, 0);
    m_progress->setMaximumSize(60, 12);
    m_progress->setTextVisible(false);
    deleteRow->addWidget(m_delete);
    deleteRow->addWidget(m_progress);
    deleteRow->addStretch(1);
    deletion->addLayout(deleteRow);
    in->addLayout(deletion);
    section->addWidget(m_signedIn);

    m_signedOut = new QWidget;
    auto* out = new QVBoxLayout(m_signedOut);
    out->setContentsMargins(0, 0, 0, 0);
    out->setSpacing(8);
    out->addWidget(textLabel("Sign in with Google to start receiving heartbeat reports.", 11, Emphasis::secondary));
    m_authError = colouredLabel("", red(), 11);
    m_authError->setObjectName("authError");
    out->addWidget(m_authError);
    auto* google = new QPushButton(QStringLiteral("\U0001F310  Sign in with Google"));
    google->setObjectName("signIn");
    google->setMinimumHeight(34);
    google->setStyleSheet("QPushButton { background: #0a66d8; color: white; border-radius: 6px; padding: 6px 16px; }");
    google->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(google, &QPushButton::clicked, this, [this] { m_model.signInWithGoogle(); });
    out->addWidget(google);
    section->addWidget(m_signedOut);

    m_keyringLocked = new QWidget;
    m_keyringLocked->setObjectName("keyringLocked");
    auto* locked = new QVBoxLayout(m_keyringLocked);
    locked->setContentsMargins(0, 0, 0, 0);
    locked->setSpacing(8);
    auto* lockedText = new QVBoxLayout;
    lockedText->setSpacing(2);
    lockedText->addWidget(textLabel(AccountPaneModel::keyringLockedTitle, 13, Emphasis::primary, true));
    lockedText->addWidget(textLabel(AccountPaneModel::keyringLockedDetail, 11, Emphasis::secondary));
    locked->addLayout(lockedText);
    auto* unlock = new QPushButton(QStringLiteral("Unlock\u2026"));
    unlock->setObjectName("unlockKeyring");
    unlock->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(unlock, &QPushButton::clicked, this, [this] { m_model.unlockKeyring(); });
    locked->addWidget(unlock);
    section->addWidget(m_keyringLocked);
    column->addLayout(section);
    column->addStretch(1);

    m_model.addObserver([this] { render(); });
    m_subscription = std::make_unique<ServicesSubscription>(services, [this] { render(); });
    render();
}

void AccountPane::askDelete() {
    m_model.beginDelete();
    askConfirmation(
        this, {AccountPaneModel::confirmationTitle, AccountPaneModel::confirmationMessage, "Delete account", true},
        [this](bool confirmed) {
            if (confirmed)
                m_model.confirmDelete();
            else
                m_model.cancelDelete();
        });
}

void AccountPane::render() {
    const bool locked = m_model.showsKeyringLockedContent();
    const bool in = !locked && m_model.showsSignedInContent();
    m_signedIn->setVisible(in);
    m_keyringLocked->setVisible(locked);
    m_signedOut->setVisible(!in && !locked);
    m_email->setText(qs(m_services.signedInEmail().value_or("")));
    const auto deleteError = m_model.visibleDeleteError();
    m_deleteError->setVisible(deleteError.has_value());
    m_deleteError->setText(qs(deleteError.value_or("")));
    const auto authError = m_model.visibleAuthError();
    m_authError->setVisible(authError.has_value());
    m_authError->setText(qs(authError.value_or("")));
    m_delete->setEnabled(!m_model.isDeleting());
    m_progress->setVisible(m_model.isDeleting());
}

} // namespace kestrovel

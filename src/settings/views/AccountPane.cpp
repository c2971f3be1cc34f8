/*
 * Builds the account pane as stacked blocks, one for each account state the model reports: signing
 * out, signed in with the address and account deletion, signed out with sign-in, a locked keyring,
 * and a session being restored. The constructor creates every widget first. Only then does it
 * subscribe render to both the model's observers and the services, so a change in either redraws
 * the pane. render takes all state afresh on each call: it picks the visible block, disables the
 * account buttons during a sign-out and sends a deletion error to one of two labels. Clicks go
 * straight to model methods, except deletion, which first passes through a confirmation.
 */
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

// The double-click timing is only handed on to the model; the view never reads it.
AccountPane::AccountPane(SettingsServices& services, ViewDispatch dispatch, QWidget* parent,
                         SignOut::DoubleClickTiming timing)
    : QWidget(parent), m_services(services), m_model(services, std::move(dispatch), std::move(timing)) {
    auto* column = scrollingPage(this, 24, 24);
    column->addWidget(textLabel("Account", 16, Emphasis::primary, true));
    column->addWidget(textLabel("Manage your destination and test delivery in Connections", 0, Emphasis::secondary));
    // Not kept in m_accountButtons, so render never disables it, whatever the account state.
    auto* connections = new QPushButton(QStringLiteral("Open Connections"));
    connections->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(connections, &QPushButton::clicked, this, [this] { m_model.openConnections(); });
    column->addWidget(connections);
    column->addWidget(divider());

    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    section->addWidget(textLabel("Account", 13, Emphasis::primary, true));

    // A range of 0 to 0 turns the bar into an indeterminate busy indicator, not a percentage; the
    // same bar serves both busy lines and the deletion progress.
    auto smallProgress = [] {
        auto* bar = new QProgressBar;
        bar->setRange(0, 0);
        bar->setMaximumSize(60, 12);
        bar->setTextVisible(false);
        return bar;
    };
    // The two deletion-error labels share this look, and their object names tell them apart.
    auto deleteErrorLabel = [](const char* name) {
        auto* label = colouredLabel("", red(), 11);
        label->setObjectName(name);
        return label;
    };
    // Each button made here joins m_accountButtons, which render enables or disables as a group
    // around a sign-out.
    auto accountButton = [this](const char* title, const char* name) {
        auto* button = new QPushButton(QString::fromUtf8(title));
        button->setObjectName(name);
        button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        m_accountButtons.push_back(button);
        return button;
    };

    // One short line beside its progress: a wrapping label would be squeezed.
    auto busyLine = [&](const auto& text, QHBoxLayout* row) {
        row->setSpacing(8);
        auto* label = textLabel(text, 13, Emphasis::primary, true);
        label->setWordWrap(false);
        row->addWidget(label);
        row->addWidget(smallProgress(), 0, Qt::AlignVCenter);
        row->addStretch(1);
        return row;
    };

    // Each state block is a plain widget with a zero-margin layout, so hiding it removes its whole
    // height from the section.
    m_signingOut = new QWidget;
    m_signingOut->setObjectName("signingOut");
    auto* signingOut = new QVBoxLayout(m_signingOut);
    signingOut->setContentsMargins(0, 0, 0, 0);
    signingOut->setSpacing(2);
    signingOut->addLayout(busyLine(AccountPaneModel::signingOutText, new QHBoxLayout));
    signingOut->addWidget(textLabel(AccountPaneModel::signingOutDetail, 11, Emphasis::secondary));
    section->addWidget(m_signingOut);

    m_signedIn = new QWidget;
    m_signedIn->setObjectName("signedIn");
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
    auto* signOut = accountButton("Sign out", "signOut");
    connect(signOut, &QPushButton::clicked, this, [this] { m_model.signOut(); });
    in->addWidget(signOut);
    in->addSpacing(4);
    in->addWidget(divider());
    in->addSpacing(4);
    auto* deletion = new QVBoxLayout;
    deletion->setSpacing(6);
    deletion->addWidget(textLabel("Delete account", 13, Emphasis::primary, true));
    deletion->addWidget(textLabel(AccountPaneModel::explanation, 11, Emphasis::secondary));
    m_deleteError = deleteErrorLabel("deleteError");
    deletion->addWidget(m_deleteError);
    auto* deleteRow = new QHBoxLayout;
    deleteRow->setSpacing(8);
    // Made without accountButton, because render also disables it while a deletion runs and shows
    // m_progress beside it only then.
    m_delete = new QPushButton(QStringLiteral("Delete account\u2026"));
    m_delete->setObjectName("deleteAccount");
    m_delete->setStyleSheet("QPushButton { color: #d7261e; } QPushButton:disabled { color: #b0b0b0; }");
    connect(m_delete, &QPushButton::clicked, this, &AccountPane::askDelete);
    m_progress = smallProgress();
    deleteRow->addWidget(m_delete);
    deleteRow->addWidget(m_progress);
    deleteRow->addStretch(1);
    deletion->addLayout(deleteRow);
    in->addLayout(deletion);
    section->addWidget(m_signedIn);

    m_signedOut = new QWidget;
    m_signedOut->setObjectName("signedOut");
    auto* out = new QVBoxLayout(m_signedOut);
    out->setContentsMargins(0, 0, 0, 0);
    out->setSpacing(8);
    out->addWidget(textLabel("Sign in with Google to start receiving heartbeat reports.", 11, Emphasis::secondary));
    m_authError = colouredLabel("", red(), 11);
    m_authError->setObjectName("authError");
    out->addWidget(m_authError);
    auto* google = accountButton("\U0001F310  Sign in with Google", "signIn");
    google->setMinimumHeight(34);
    google->setStyleSheet("QPushButton { background: #0a66d8; color: white; border-radius: 6px; padding: 6px 16px; }"
                          "QPushButton:disabled { background: #9dbbe3; }");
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
    auto* lockedButtons = new QHBoxLayout;
    lockedButtons->setSpacing(8);
    auto* unlock = accountButton("Unlock\u2026", "unlockKeyring");
    connect(unlock, &QPushButton::clicked, this, [this] { m_model.unlockKeyring(); });
    lockedButtons->addWidget(unlock);
    // Whoever cannot unlock (a forgotten password) can still end the session.
    auto* lockedSignOut = accountButton("Sign out", "lockedSignOut");
    connect(lockedSignOut, &QPushButton::clicked, this, [this] { m_model.signOut(); });
    lockedButtons->addWidget(lockedSignOut);
    lockedButtons->addStretch(1);
    locked->addLayout(lockedButtons);
    section->addWidget(m_keyringLocked);

    m_restoring = new QWidget;
    m_restoring->setObjectName("restoring");
    auto* restoring = new QVBoxLayout(m_restoring);
    restoring->setContentsMargins(0, 0, 0, 0);
    restoring->setSpacing(2);
    restoring->addLayout(busyLine(AccountPaneModel::restoringTitle, new QHBoxLayout));
    restoring->addWidget(textLabel(AccountPaneModel::restoringDetail, 11, Emphasis::secondary));
    section->addWidget(m_restoring);
    // Sits outside every state block, so a deletion failure stays readable when the content is
    // anything other than signed in.
    m_otherDeleteError = deleteErrorLabel("accountDeleteError");
    section->addWidget(m_otherDeleteError);
    column->addLayout(section);
    column->addStretch(1);

    // Observers are registered only after every widget exists, because render dereferences all of
    // them; the final render draws the state found at construction.
    m_model.addObserver([this] { render(); });
    // Services changes redraw the pane too, since render reads the signed-in address from the
    // services rather than the model.
    m_subscription = std::make_unique<ServicesSubscription>(services, [this] { render(); });
    render();
}

void AccountPane::askDelete() {
    // The model hears of the deletion before the dialog opens. The answer arrives later without
    // blocking, and either confirms or cancels.
    m_model.beginDelete();
    // Marked destructive, so Cancel is the default button and Return does not delete.
    askConfirmation(
        this, {AccountPaneModel::confirmationTitle, AccountPaneModel::confirmationMessage, "Delete account", true},
        [this](bool confirmed) {
            if (confirmed)
                m_model.confirmDelete();
            else
                m_model.cancelDelete();
        });
}

// Recomputes the whole pane from the model and services, so it gives the same result however
// often, or in whatever order, changes arrive.
void AccountPane::render() {
    const auto shown = m_model.content();
    m_signedIn->setVisible(shown == AccountPaneModel::Content::signedIn);
    m_keyringLocked->setVisible(shown == AccountPaneModel::Content::keyringLocked);
    m_restoring->setVisible(shown == AccountPaneModel::Content::restoring);
    m_signedOut->setVisible(shown == AccountPaneModel::Content::signedOut);
    m_signingOut->setVisible(shown == AccountPaneModel::Content::signingOut);
    const bool signingOut = m_model.isSigningOut();
    for (auto* button : m_accountButtons)
        button->setEnabled(!signingOut);
    m_email->setText(qs(m_services.signedInEmail().value_or("")));
    const auto deleteError = m_model.shownDeleteError();
    // While the signed-in block shows, the error goes in its own label; otherwise it goes below
    // the section. With content signedOut and an error present, m_otherDeleteError shows and
    // m_deleteError hides.
    const bool inDeletionBlock = shown == AccountPaneModel::Content::signedIn;
    m_deleteError->setVisible(deleteError && inDeletionBlock);
    m_otherDeleteError->setVisible(deleteError && !inDeletionBlock);
    // Both labels carry the text, so whichever one is visible matches; with no error both are
    // emptied.
    for (auto* label : {m_deleteError, m_otherDeleteError})
        label->setText(qs(deleteError.value_or("")));
    const auto authError = m_model.visibleAuthError();
    m_authError->setVisible(authError.has_value());
    m_authError->setText(qs(authError.value_or("")));
    // A deletion cannot be started again while one runs or during a sign-out.
    m_delete->setEnabled(!m_model.isDeleting() && !signingOut);
    m_progress->setVisible(m_model.isDeleting());
}

} // namespace kestrovel

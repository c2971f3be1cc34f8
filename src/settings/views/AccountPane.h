#pragma once

#include "settings/AccountPaneModel.h"
#include "settings/SettingsServices.h"
#include "uikit/views/DoubleClickTiming.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestrovel {

// Signed in with which address, sign out, Google sign-in, unlocking the
// keyring that holds the session, the session's restore, account deletion.
class AccountPane final : public QWidget {
    Q_OBJECT
public:
    AccountPane(SettingsServices& services, ViewDispatch dispatch, QWidget* parent = nullptr,
                SignOut::DoubleClickTiming timing = SignOut::platformDoubleClickTiming());

    AccountPaneModel& model() { return m_model; }
    void askDelete();

private:
    void render();

    std::unique_ptr<ServicesSubscription> m_subscription;

    SettingsServices& m_services;
    AccountPaneModel m_model;
    QWidget* m_signingOut = nullptr;
    QWidget* m_signedIn = nullptr;
    QWidget* m_signedOut = nullptr;
    QWidget* m_keyringLocked = nullptr;
    QWidget* m_restoring = nullptr;
    QLabel* m_email = nullptr;
    // A deletion's failure: in the deletion block, or under whichever other
    // content showed when it came.
    QLabel* m_deleteError = nullptr;
    QLabel* m_otherDeleteError = nullptr;
    QLabel* m_authError = nullptr;
    QPushButton* m_delete = nullptr;
    QProgressBar* m_progress = nullptr;
    // Each waits while a sign-out is under way.
    std::vector<QPushButton*> m_accountButtons;
};

} // namespace kestrovel

#include "settings/AccountPaneModel.h"

#include "server/AccountDeletionClient.h"
#include "settings/SettingsServices.h"
#include "settings/ViewText.h"

namespace kestrovel {

AccountPaneModel::AccountPaneModel(SettingsServices& services, ViewDispatch dispatch)
    : m_services(services), m_dispatch(std::move(dispatch)) {}

bool AccountPaneModel::showsSignedInContent() const {
    const auto email = m_services.signedInEmail();
    return m_services.isSignedIn() && email && !email->empty();
}

bool AccountPaneModel::showsKeyringLockedContent() const {
    if (!m_services.keyringLocked()) return false;
    // Its question and progress sit in the signed-in content.
    return !((m_confirming || m_deleting) && showsSignedInContent());
}

AccountPaneModel::Phase AccountPaneModel::phase() const {
    if (m_deleting) return Phase::deleting;
    if (m_confirming) return Phase::confirming;
    if (m_services.keyringLocked()) return Phase::keyringLocked;
    return showsSignedInContent() ? Phase::signedInIdle : Phase::signedOut;
}

std::optional<std::string> AccountPaneModel::visibleAuthError() const {
    auto text = m_services.authErrorMessage();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> AccountPaneModel::visibleDeleteError() const {
    if (!m_deleteError || m_deleteError->empty()) return std::nullopt;
    return m_deleteError;
}

void AccountPaneModel::openConnections() {
    m_services.setRequestedSettingsPane(SettingsPane::connections);
}

void AccountPaneModel::signOut() {
    SettingsServices* services = &m_services;
    m_dispatch.background([services] { services->signOut(); });
}

void AccountPaneModel::signInWithGoogle() {
    SettingsServices* services = &m_services;
    m_dispatch.background([services] { services->signInWithGoogle(); });
}

void AccountPaneModel::unlockKeyring() {
    SettingsServices* services = &m_services;
    m_dispatch.background([services] { services->unlockKeyring(); });
}

void AccountPaneModel::beginDelete() {
    m_deleteError.reset();
    m_confirming = true;
    changed();
}

void AccountPaneModel::confirmDelete() {
    if (m_deleting) return;
    m_confirming = false;
    m_deleting = true;
    changed();
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive] {
        std::optional<std::string> failure;
        try {
            services->deleteAccount();
        } catch (...) {
            failure = deletionFailureText(std::current_exception());
        }
        ui([this, alive, failure] {
            if (alive.expired()) return;
            m_deleteError = failure;
            m_deleting = false;
            changed();
        });
    });
}

std::string AccountPaneModel::deletionFailureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AccountDeletionError& e) {
        return e.userFacingMessage();
    } catch (...) {
    }
    return viewtext::failureDescription(failure);
}

} // namespace kestrovel

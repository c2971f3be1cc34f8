/*
 * Drives the Account pane from the SettingsServices state plus its own flags. content() and
 * phase() derive what shows. signOut and confirmDelete run their service calls on the background
 * dispatch, then return through the ui dispatch to clear their flags and notify observers. A
 * deletion failure is stored together with the content shown when it arrived, and each services
 * publication drops it once another content shows. Liveness watches let a late callback find the
 * model gone and do nothing.
 */
#include "settings/AccountPaneModel.h"

#include "server/AccountDeletionClient.h"
#include "settings/SettingsServices.h"
#include "settings/ViewText.h"

namespace kestrovel {

AccountPaneModel::AccountPaneModel(SettingsServices& services, ViewDispatch dispatch, SignOut::DoubleClickTiming timing)
    : m_services(services), m_dispatch(std::move(dispatch)), m_presses(std::move(timing)) {
    // Every publication from the services re-checks the deletion failure, so a sign-out or a
    // keyring lock elsewhere removes a failure that no longer applies.
    m_subscription = std::make_unique<ServicesSubscription>(services, [this] { dropStaleDeleteError(); });
}

bool AccountPaneModel::showsSignedInContent() const {
    const auto email = m_services.signedInEmail();
    return m_services.isSignedIn() && email && !email->empty();
}

AccountPaneModel::Content AccountPaneModel::content() const {
    // The order decides precedence. A running sign-out hides everything. Next, a deletion being
    // asked about or under way keeps the signed-in content even if the keyring locks meanwhile.
    // Restoring shows only while nobody is signed in.
    if (isSigningOut()) return Content::signingOut;
    const bool in = showsSignedInContent();
    // Its question and progress sit in the signed-in content.
    if (in && (m_confirming || m_deleting)) return Content::signedIn;
    if (!m_services.isSignedIn() && m_services.restoringSession()) return Content::restoring;
    if (m_services.keyringLocked()) return Content::keyringLocked;
    return in ? Content::signedIn : Content::signedOut;
}

AccountPaneModel::Phase AccountPaneModel::phase() const {
    // The deletion states win over the content, so phase() reports confirming or deleting even
    // when content() shows another section.
    if (m_deleting) return Phase::deleting;
    if (m_confirming) return Phase::confirming;
    if (isSigningOut()) return Phase::signingOut;
    switch (content()) {
    case Content::restoring:
        return Phase::restoring;
    case Content::keyringLocked:
        return Phase::keyringLocked;
    case Content::signedIn:
        return Phase::signedInIdle;
    case Content::signingOut:
        return Phase::signingOut;
    case Content::signedOut:
        break;
    }
    return Phase::signedOut;
}

bool AccountPaneModel::isSigningOut() const {
    return m_signingOut || m_services.signingOut();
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

std::optional<std::string> AccountPaneModel::shownDeleteError() const {
    if (content() != m_deleteErrorContent) return std::nullopt;
    return visibleDeleteError();
}

void AccountPaneModel::dropStaleDeleteError() {
    if (forgetStaleDeleteError()) changed();
}

bool AccountPaneModel::forgetStaleDeleteError() {
    // The failure is kept while a deletion runs, since that deletion's result overwrites it
    // anyway, and while the content it was recorded with still shows.
    if (!m_deleteError || m_deleting || content() == m_deleteErrorContent) return false;
    m_deleteError.reset();
    return true;
}

void AccountPaneModel::openConnections() {
    m_services.setRequestedSettingsPane(SettingsPane::connections);
}

void AccountPaneModel::signOut() {
    // Each press is recorded before the early return, so a second press during the sign-out still
    // counts toward the double-click window that signInWithGoogle checks.
    m_presses.signOutPressed();
    if (isSigningOut()) return;
    m_signingOut = true;
    // The press alone changes the content: no publication will drop it.
    forgetStaleDeleteError();
    changed();
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive] {
        services->signOut();
        // The ui callback touches the model only after the liveness check, so a pane destroyed
        // during the sign-out ignores its end.
        ui([this, alive] {
            if (alive.expired()) return;
            m_signingOut = false;
            changed();
        });
    });
}

void AccountPaneModel::signInWithGoogle() {
    if (!m_presses.admitsSignIn()) return;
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
            // The failure text is formed on the worker; only the optional string crosses over to
            // the ui callback.
            failure = deletionFailureText(std::current_exception());
        }
        ui([this, alive, failure] {
            if (alive.expired()) return;
            m_deleteError = failure;
            m_deleting = false;
            // Where the person looks now: a keyring that stopped the deletion
            // has by now taken the signed-in content's place.
            m_deleteErrorContent = content();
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

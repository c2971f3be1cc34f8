#pragma once

// The Account pane without its widgets: which content shows, and account
// deletion's confirmation, progress and failure text.

#include "settings/ModelObservers.h"
#include "settings/SettingsServices.h"
#include "settings/ViewDispatch.h"
#include "uikit/SignOut.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class AccountPaneModel : public ModelObservers {
public:
    enum class Phase { signedOut, keyringLocked, restoring, signingOut, signedInIdle, confirming, deleting };
    // Which of the section's contents shows. `signingOut` stands in for all
    // the others while a sign-out runs, as the popover's state does: the
    // session being ended is neither signed in, locked away nor restoring.
    enum class Content { signedIn, signedOut, keyringLocked, restoring, signingOut };

    // `timing`: the desktop's double-click interval, for the sign-in press
    // that may be the second half of a double click on Sign out.
    AccountPaneModel(SettingsServices& services, ViewDispatch dispatch, SignOut::DoubleClickTiming timing = {});

    Content content() const;
    // Signed in with a non-empty e-mail address.
    bool showsSignedInContent() const;
    // The locked keyring keeps the session: nobody is signed in because it
    // could not be read, or the held session cannot be renewed without it.
    // The session is there, so unlocking, not signing in again, is what it
    // takes. A deletion already asked about or under way keeps its content.
    bool showsKeyringLockedContent() const { return content() == Content::keyringLocked; }
    // Nobody is held yet while the session is read from an open keyring:
    // neither signed out nor locked, and it ends on its own.
    bool showsRestoringContent() const { return content() == Content::restoring; }
    Phase phase() const;
    // The sign-in failure line, only when there is text.
    std::optional<std::string> visibleAuthError() const;
    // The last deletion failure, only when there is text.
    std::optional<std::string> visibleDeleteError() const;
    // The deletion failure on screen: it belongs to the content shown when
    // it came, and goes once another content shows.
    std::optional<std::string> shownDeleteError() const;
    bool isConfirmingDelete() const { return m_confirming; }
    bool isDeleting() const { return m_deleting; }
    // From the press of "Sign out" (here or in another window) until the
    // sign-out has ended; the account's buttons wait meanwhile.
    bool isSigningOut() const;

    void openConnections();
    // Ends the session here and at the service; works with the keyring locked.
    void signOut();
    // Ignored within a double click of a Sign out press, whose second press
    // lands on this button when the sign-out ended at once.
    void signInWithGoogle();
    // "Unlock…": the desktop's prompt, on a worker.
    void unlockKeyring();
    // Clears an earlier failure, then asks for confirmation.
    void beginDelete();
    void cancelDelete() { m_confirming = false, changed(); }
    // Runs the deletion on a worker; the button stays disabled until it ends.
    void confirmDelete();

    // A deletion failure's words: the service error's own text, otherwise
    // the error's description.
    static std::string deletionFailureText(std::exception_ptr failure);

    static constexpr const char* keyringLockedTitle = "Your keyring is locked.";
    static constexpr const char* keyringLockedDetail = "Unlock it so Kestrovel can read your sign-in.";
    static constexpr const char* restoringTitle = "Restoring your sign-in\u2026";
    static constexpr const char* restoringDetail = "Kestrovel is reading your sign-in. This can take a moment.";
    static constexpr const char* signingOutText = SignOut::headline;
    static constexpr const char* signingOutDetail = SignOut::detail;
    static constexpr const char* explanation =
        "Removes your Kestrovel account and the associated server records covered by account deletion, plus this "
        "Mac's local run history. Briefs already delivered to Messages stay in Messages.";
    static constexpr const char* confirmationTitle = "Delete your Kestrovel account?";
    static constexpr const char* confirmationMessage =
        "This permanently deletes your account, your settings, and every run record we hold for you on the server, "
        "along with this Mac's local history. It can't be undone.\n\nBriefs already sent to you in Messages aren't "
        "affected \xE2\x80\x94 they're yours and stay where they are.";

private:
    // A deletion failure no longer true once its content gives way.
    void dropStaleDeleteError();
    // The same without telling the observers; true when one was dropped.
    bool forgetStaleDeleteError();

    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    bool m_confirming = false;
    bool m_deleting = false;
    bool m_signingOut = false;
    SignOut::PressGuard m_presses;
    std::optional<std::string> m_deleteError;
    Content m_deleteErrorContent = Content::signedIn;
    std::unique_ptr<ServicesSubscription> m_subscription;
    Liveness m_alive;
};

} // namespace kestrovel

#pragma once

// The Account pane without its widgets: which content shows, and account
// deletion's confirmation, progress and failure text.

#include "settings/ModelObservers.h"
#include "settings/ViewDispatch.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class SettingsServices;

class AccountPaneModel : public ModelObservers {
public:
    enum class Phase { signedOut, keyringLocked, signedInIdle, confirming, deleting };

    AccountPaneModel(SettingsServices& services, ViewDispatch dispatch);

    // Signed in with a non-empty e-mail address.
    bool showsSignedInContent() const;
    // The locked keyring keeps the session: nobody is signed in because it
    // could not be read, or the held session cannot be renewed without it.
    // The session is there, so unlocking, not signing in again, is what it
    // takes. A deletion already asked about or under way keeps its content.
    bool showsKeyringLockedContent() const;
    Phase phase() const;
    // The sign-in failure line, only when there is text.
    std::optional<std::string> visibleAuthError() const;
    std::optional<std::string> visibleDeleteError() const;
    bool isConfirmingDelete() const { return m_confirming; }
    bool isDeleting() const { return m_deleting; }

    void openConnections();
    void signOut();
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
    static constexpr const char* explanation =
        "Removes your Kestrovel account and the associated server records covered by account deletion, plus this "
        "Mac's local run history. Briefs already delivered to Messages stay in Messages.";
    static constexpr const char* confirmationTitle = "Delete your Kestrovel account?";
    static constexpr const char* confirmationMessage =
        "This permanently deletes your account, your settings, and every run record we hold for you on the server, "
        "along with this Mac's local history. It can't be undone.\n\nBriefs already sent to you in Messages aren't "
        "affected \xE2\x80\x94 they're yours and stay where they are.";

private:
    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    bool m_confirming = false;
    bool m_deleting = false;
    std::optional<std::string> m_deleteError;
    Liveness m_alive;
};

} // namespace kestrovel

#pragma once

// The application's hosted-auth client: Google sign-in through the browser
// with PKCE, adopting a stored token pair, refreshing, signing out. Its own
// copy of the session stays in memory; the program keeps the real one.

#include "auth/BrowserSignInFlow.h"
#include "auth/SupabaseAuthAPI.h"
#include "auth/SupabaseAuthClienting.h"
#include "auth/SupabaseConfig.h"

#include <memory>

namespace kestrovel {

class LiveSupabaseAuthClient final : public SupabaseAuthClientBase {
public:
    // `makeSession` creates the browser session of each sign-in (on Linux
    // XdgOpenBrowserSession::factory); `sleeper` paces its 180 s time-out.
    LiveSupabaseAuthClient(const SupabaseConfig& config, std::shared_ptr<PresentationAnchor> anchor,
                           BrowserSignInFlow::SessionFactory makeSession,
                           std::shared_ptr<HttpSession> session = nullptr, std::shared_ptr<Sleeper> sleeper = nullptr,
                           std::shared_ptr<Clock> clock = nullptr);

    AuthSession signInWithGoogle(const std::string& redirectTo) override;

    // The scheme of a redirect URL ("kestrovel-mac" of "kestrovel-mac://auth-callback"); none without one.
    static std::optional<std::string> schemeOf(const std::string& url);

private:
    std::shared_ptr<PresentationAnchor> m_anchor;
    BrowserSignInFlow::SessionFactory m_makeSession;
    std::shared_ptr<Sleeper> m_sleeper;
};

} // namespace kestrovel

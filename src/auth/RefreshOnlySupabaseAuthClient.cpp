/*
 * The helper's client uses the same API as the application's, but over RefreshOnlyAuthStorage and
 * with browser sign-in refused.
 */
#include "auth/RefreshOnlySupabaseAuthClient.h"

#include "auth/AuthError.h"

namespace kestrovel {

RefreshOnlySupabaseAuthClient::RefreshOnlySupabaseAuthClient(const SupabaseConfig& config,
                                                             std::shared_ptr<HttpSession> session,
                                                             std::shared_ptr<Clock> clock)
    : SupabaseAuthClientBase(std::make_shared<SupabaseAuthAPI>(config.url, config.anonKey,
                                                               std::make_shared<RefreshOnlyAuthStorage>(),
                                                               std::move(session), std::move(clock))) {}

AuthSession RefreshOnlySupabaseAuthClient::signInWithGoogle(const std::string&) {
    // Fails at once without any request, so the helper never opens a browser.
    throw AuthError::oauthFailed("Google sign-in is only available in the menu-bar app.");
}

} // namespace kestrovel

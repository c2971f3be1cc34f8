/*
 * Builds the hosted-auth API over in-memory storage and runs Google sign-in through it. The API
 * hands over the authorize URL, and a fresh BrowserSignInFlow opens it and returns the callback
 * URL. Every failure on the way becomes an AuthError, and a cancellation of the calling task, in
 * whatever form it arrives, leaves as oauthCancelled.
 */
#include "auth/LiveSupabaseAuthClient.h"

#include "foundation/Log.h"
#include "platform/TaskCancellation.h"

#include <cctype>

namespace kestrovel {

LiveSupabaseAuthClient::LiveSupabaseAuthClient(const SupabaseConfig& config, std::shared_ptr<PresentationAnchor> anchor,
                                               BrowserSignInFlow::SessionFactory makeSession,
                                               std::shared_ptr<HttpSession> session, std::shared_ptr<Sleeper> sleeper,
                                               std::shared_ptr<Clock> clock)
    : SupabaseAuthClientBase(std::make_shared<SupabaseAuthAPI>(
          config.url, config.anonKey, std::make_shared<InMemoryAuthStorage>(), std::move(session), std::move(clock))),
      m_anchor(std::move(anchor)), m_makeSession(std::move(makeSession)), m_sleeper(std::move(sleeper)) {}

std::optional<std::string> LiveSupabaseAuthClient::schemeOf(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return url.substr(0, colon);
}

AuthSession LiveSupabaseAuthClient::signInWithGoogle(const std::string& redirectTo) {
    try {
        const SupabaseSession session =
            m_client->signInWithOAuth("google", redirectTo, [this, &redirectTo](const std::string& authorizeURL) {
                // A new flow is created for each attempt because a flow holds one attempt's
                // waiting state. The redirect's scheme is the one the browser session returns on.
                auto flow = BrowserSignInFlow::create(m_anchor, m_makeSession, BrowserSignInFlow::defaultTimeoutSeconds,
                                                      m_sleeper);
                return flow->authenticate(authorizeURL, schemeOf(redirectTo));
            });
        // A cancellation that arrives after the exchange succeeded still discards the session
        // instead of returning it.
        if (TaskCancellation::isCancelled()) throw TaskCancelledError();
        Log::info("[auth] session exchange success");
        return SupabaseAuthMapping::toAuthSession(session);
    } catch (const TaskCancelledError&) {
        Log::info("[auth] session exchange cancelled");
        throw AuthError::oauthCancelled();
    } catch (const AuthError&) {
        throw;
    } catch (const HttpTransportError&) {
        // A transfer ended by the task's cancellation is the cancellation.
        if (TaskCancellation::isCancelled()) {
            Log::info("[auth] session exchange cancelled");
            throw AuthError::oauthCancelled();
        }
        Log::info("[auth] session exchange failed code=-1");
        throw AuthError::oauthFailed("Couldn\u2019t connect to sign in. Check your connection and try again.");
    } catch (const SupabaseAuthAPIError& e) {
        Log::info("[auth] session exchange failed code=" + std::to_string(e.status()));
        throw AuthError::oauthFailed(
            "Couldn\u2019t complete sign-in. Try again. If it happens again, contact support.");
    } catch (const std::exception&) {
        Log::info("[auth] session exchange failed code=0");
        throw AuthError::oauthFailed(
            "Couldn\u2019t complete sign-in. Try again. If it happens again, contact support.");
    }
}

} // namespace kestrovel

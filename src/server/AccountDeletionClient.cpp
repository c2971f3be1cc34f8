/*
 * Turns the outcome of the account-deletion request into an AccountDeletionError, and each error
 * kind into a message for the user. deleteAccount checks the configuration first, then sends one
 * authorized DELETE and sorts the reply by its status.
 */
#include "server/AccountDeletionClient.h"

#include "server/KillSwitchState.h"
#include "server/ServiceURL.h"
#include "platform/TaskCancellation.h"

namespace kestrovel {

namespace {
const char* kindName(AccountDeletionError::Kind k) {
    // Indexed by the Kind value, so the names must stay in the enum's order.
    static const char* names[] = {"notConfigured", "serverError", "transport", "unauthorized"};
    return names[static_cast<int>(k)];
}
} // namespace

AccountDeletionError::AccountDeletionError(Kind kind, std::string text)
    : Error("AccountDeletionError", kindName(kind), static_cast<int>(kind), std::move(text)), m_kind(kind) {}

std::string AccountDeletionError::userFacingMessage() const {
    switch (m_kind) {
    case Kind::notConfigured:
        return "Kestrovel isn't connected to the server. Sign in and try again.";
    case Kind::serverError:
        // Only serverError shows a status: a 404 reads "(error 404)". Its detail text is empty for
        // this kind.
        return "The server couldn't delete your account (error " + std::to_string(m_status) +
               "). Nothing was deleted \xE2\x80\x94 try again, or email " + kestrovelSupportEmail + ".";
    case Kind::transport:
        // The detail text here is the what() of the failed send, or a fixed reason.
        return "Couldn't reach the server: " + text() + ". Nothing was deleted.";
    case Kind::unauthorized:
        return "Your session expired. Sign in again, then retry.";
    }
    // Reached only for a value outside the enum, and gives an empty message.
    return {};
}

void AccountDeletionClient::deleteAccount() {
    ServiceConfig cfg = config();
    // Configuration problems are caught before any request. Nothing is sent without a server URL,
    // a non-empty token and a URL that parses.
    if (cfg.serverURL.empty()) throw AccountDeletionError::notConfigured("serverURL is empty");
    if (!cfg.accessToken || cfg.accessToken->empty())
        throw AccountDeletionError::notConfigured("accessToken is missing");
    std::string url = ServiceURL::compose(cfg.serverURL, "/account");
    if (!HttpSession::parsesAsURL(url)) throw AccountDeletionError::notConfigured("invalid URL: " + url);

    const HttpRequest request = authorizedRequest("DELETE", url, "/account", *cfg.accessToken);

    HttpResponse response;
    try {
        // The send is tied to the current task's cancellation. Any std::exception it throws
        // becomes a transport error carrying its what() text.
        response = m_session->send(request, TaskCancellation::current());
    } catch (const std::exception& e) {
        throw AccountDeletionError::transport(e.what());
    }
    if (!response.isHttp) throw AccountDeletionError::transport("Non-HTTP response");
    // Any 2xx counts as deleted and 401 means an expired session. Every other status, 3xx and 404
    // included, becomes a serverError with that status.
    if (response.status >= 200 && response.status <= 299) return;
    if (response.status == 401) throw AccountDeletionError::unauthorized();
    throw AccountDeletionError::serverError(response.status);
}

} // namespace kestrovel

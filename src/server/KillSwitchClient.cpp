/*
 * Fetches the kill-switch state with one authorized GET of /config and turns every failure into a
 * KillSwitchClientError. The configuration checks come first, then the send, and the status then
 * chooses between decoding the body, reading a 403 error code, reporting unauthorized or reporting
 * a plain server error. No retry and no token refresh happen here.
 */
#include "server/KillSwitchClient.h"

#include "foundation/JsonFields.h"
#include "server/ServiceURL.h"
#include "platform/TaskCancellation.h"

namespace kestrovel {

namespace {
// Indexed by the enum's numeric value, so this list must keep the same order as the enumerators of
// Kind.
const char* kindName(KillSwitchClientError::Kind k) {
    static const char* names[] = {"notConfigured", "invalidURL",   "serverError", "decoding",
                                  "transport",     "accessDenied", "unauthorized"};
    return names[static_cast<int>(k)];
}
} // namespace

KillSwitchClientError::KillSwitchClientError(Kind kind, std::string text)
    : Error("KillSwitchClientError", kindName(kind), static_cast<int>(kind), std::move(text)), m_kind(kind) {}

KillSwitchState KillSwitchClient::fetchConfig() {
    ServiceConfig cfg = config();
    if (cfg.serverURL.empty()) throw KillSwitchClientError::notConfigured("serverURL is empty");
    if (!cfg.accessToken || cfg.accessToken->empty())
        throw KillSwitchClientError::notConfigured("accessToken is missing");
    std::string url = ServiceURL::compose(cfg.serverURL, "/config");
    if (!HttpSession::parsesAsURL(url)) throw KillSwitchClientError::invalidURL(url);

    const HttpRequest request = authorizedRequest("GET", url, "/config", *cfg.accessToken);

    HttpResponse response;
    try {
        // Any exception from the send, a stop included, becomes a transport error carrying its
        // text.
        response = m_session->send(request, TaskCancellation::current());
    } catch (const std::exception& e) {
        throw KillSwitchClientError::transport(e.what());
    }
    if (!response.isHttp) throw KillSwitchClientError::transport("Non-HTTP response");

    if (response.status >= 200 && response.status <= 299) {
        try {
            // A decoding failure keeps the description of an Error, or the what() text of any
            // other exception.
            return decodeBody<KillSwitchState>(response.body);
        } catch (const Error& e) {
            throw KillSwitchClientError::decoding(e.description());
        } catch (const std::exception& e) {
            throw KillSwitchClientError::decoding(e.what());
        }
    }
    // Unless the body is a JSON object whose error and message are strings or absent, the result
    // is serverError(403); only a known code gives accessDenied, e.g.
    // {"error":"account_paused","message":"x"} gives paused with message "x".
    if (response.status == 403) {
        std::optional<std::string> error, message;
        try {
            Json j = JSONCoders::decode(response.body);
            jsonfields::object(j);
            error = jsonfields::optionalString(j, "error");
            message = jsonfields::optionalString(j, "message");
        } catch (const std::exception&) {
            throw KillSwitchClientError::serverError(403);
        }
        if (error)
            if (auto state = ServerAccessState::from(*error, message))
                throw KillSwitchClientError::accessDenied(*state);
        throw KillSwitchClientError::serverError(403);
    }
    if (response.status == 401) throw KillSwitchClientError::unauthorized();
    throw KillSwitchClientError::serverError(response.status);
}

} // namespace kestrovel

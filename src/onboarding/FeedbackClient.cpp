/*
 * Turns a written report or a brief verdict into a JSON body, posts it to the service's feedback
 * path and turns every outcome into either a decoded Response or a FeedbackClientError of one
 * kind. Each send encodes first; an encoding failure becomes a validation error. post then reads
 * the config, checks the URL and token, builds and signs the request and sends it through the
 * session with the current task's cancellation. Finally it sorts the reply by HTTP status.
 * description gives the pane's wording for each kind.
 */
#include "onboarding/FeedbackClient.h"

#include "foundation/JSONCoders.h"
#include "foundation/JsonFields.h"
#include "foundation/Text.h"
#include "foundation/store/HeartbeatRun.h"
#include "server/ServiceURL.h"
#include "platform/TaskCancellation.h"
#include "uikit/ProductConstants.h"

namespace kestrovel {

namespace {

const char* kindName(FeedbackClientError::Kind k) {
    // Indexed by the Kind's underlying value, so this order must match the enum's declaration
    // order; a new kind needs its name at the same position.
    static const char* names[] = {"notConfigured", "validation",   "serverError",
                                  "transport",     "unauthorized", "forbidden"};
    return names[static_cast<int>(k)];
}

// What the session accepts as a request target. A relative reference (what a
// base URL of blanks leaves) is left for the session to refuse, as a network
// failure.
bool isURLReference(const std::string& endpoint) {
    if (HttpSession::parsesAsURL(endpoint)) return true;
    // Falls back to a bare absolute path: "/feedback" passes, while "feedback" or "/feed back" (a
    // blank) fails, as does any control character.
    if (endpoint.empty() || endpoint.front() != '/') return false;
    for (unsigned char c : endpoint)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

} // namespace

// The Error code is the kind's enum value; status stays 0 except for serverError.
FeedbackClientError::FeedbackClientError(Kind kind, std::string detail, int status)
    : Error("FeedbackClientError", kindName(kind), static_cast<int>(kind), std::move(detail)), m_kind(kind),
      m_status(status) {}

std::string FeedbackClientError::description() const {
    switch (m_kind) {
    case Kind::notConfigured:
        return "not configured (" + text() + ")";
    case Kind::validation:
        // The detail can be a whole 400 response body, so only its first 120 characters are shown.
        return "request rejected: " + text::prefixCharacters(text(), 120);
    case Kind::serverError:
        return "server error " + std::to_string(m_status);
    case Kind::transport:
        return "network: " + text();
    case Kind::unauthorized:
        return "signed-out \u2014 sign in again and retry";
    case Kind::forbidden:
        return std::string("this account cannot send feedback right now \u2014 contact ") +
               std::string(product::supportEmail);
    }
    // Reached only when m_kind holds a value outside the enum.
    return Error::description();
}

FeedbackClient::BriefFeedbackRequest::BriefFeedbackRequest(const std::string& runID, BriefFeedbackKind kind)
    : run_id(text::uppercased(runID)), client_run_id(run_id), kind(std::string(rawValue(kind))) {}

std::string FeedbackClient::encode(const Request& r) {
    Json j = Json::object();
    j["message"] = r.message;
    j["log_excerpt"] = r.log_excerpt;
    j["last_error_id"] = r.last_error_id;
    j["app_version"] = r.app_version;
    j["build_mode"] = r.build_mode;
    return JSONCoders::encode(j);
}

std::string FeedbackClient::encode(const BriefFeedbackRequest& r) {
    Json j = Json::object();
    j["run_id"] = r.run_id;
    j["client_run_id"] = r.client_run_id;
    j["kind"] = r.kind;
    return JSONCoders::encode(j);
}

FeedbackClient::Response FeedbackClient::send(const Request& request) {
    std::string body;
    try {
        body = encode(request);
    } catch (const std::exception& e) {
        // Keeps send's contract of throwing FeedbackClientError only.
        throw FeedbackClientError::validation(std::string("encode failed: ") + e.what());
    }
    return post(body);
}

FeedbackClient::Response FeedbackClient::send(const BriefFeedbackRequest& request) {
    std::string body;
    try {
        body = encode(request);
    } catch (const std::exception& e) {
        throw FeedbackClientError::validation(std::string("encode failed: ") + e.what());
    }
    return post(body);
}

FeedbackClient::Response FeedbackClient::post(const std::string& body) {
    // Config is read once per post, so the URL and token checked below are the ones used.
    const ServiceConfig cfg = config();
    // The URL is judged before the token, so an empty URL is what the user hears about.
    if (cfg.serverURL.empty()) throw FeedbackClientError::notConfigured("serverURL is empty");
    // An absent token and an empty one both count as not configured.
    if (!cfg.accessToken || cfg.accessToken->empty())
        throw FeedbackClientError::notConfigured("accessToken is missing");
    const std::string endpoint = ServiceURL::compose(cfg.serverURL, path);
    // An endpoint that neither parses as a URL nor is a clean absolute path stops here, before any
    // request is built.
    if (!isURLReference(endpoint)) throw FeedbackClientError::notConfigured("invalid URL: " + endpoint);

    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.timeoutSeconds = m_timeoutSeconds;
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    request.setHeader("Authorization", "Bearer " + *cfg.accessToken);
    // The signature always covers the endpoint's own path, whatever path the
    // base URL carries.
    sign(request, "POST", path, body);
    request.body = body;

    HttpResponse response;
    try {
        response = m_session->send(request, TaskCancellation::current());
    } catch (const FeedbackClientError&) {
        throw;
    } catch (const std::exception& e) {
        throw FeedbackClientError::transport(e.what());
    }
    if (!response.isHttp) throw FeedbackClientError::transport("Non-HTTP response");

    const int status = response.status;
    // A 2xx body must be a JSON object with a bool "accepted" and a string "id". Anything else,
    // including malformed JSON, is a serverError carrying the 2xx status, so a 200 with "{}" reads
    // "server error 200".
    if (status >= 200 && status <= 299) {
        try {
            const Json j = JSONCoders::decode(response.body);
            jsonfields::object(j);
            return Response{jsonfields::requiredBool(j, "accepted"), jsonfields::requiredString(j, "id")};
        } catch (const std::exception&) {
            throw FeedbackClientError::serverError(status);
        }
    }
    if (status == 400)
        throw FeedbackClientError::validation(text::isValidUtf8(response.body) ? response.body : "validation failed");
    if (status == 401) throw FeedbackClientError::unauthorized();
    if (status == 403) throw FeedbackClientError::forbidden();
    // Every other status, such as 302 or 503, is a serverError.
    throw FeedbackClientError::serverError(status);
}

} // namespace kestrovel

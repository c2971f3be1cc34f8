/*
 * Builds the JSON body of a run's final status and sends it in one POST to /heartbeat/status.
 * report() sends nothing when no usable server URL is configured, and turns encoding, sending and
 * HTTP failures into warnings rather than passing them to the caller.
 */
#include "server/StatusReporter.h"

#include "foundation/Error.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "platform/TaskCancellation.h"
#include "server/ServiceURL.h"

namespace kestrovel {

std::string StatusReporter::encode(const Payload& p) {
    Json j = Json::object();
    j["runId"] = p.runId;
    j["status"] = p.status;
    j["summary"] = p.summary;
    // An absent optional field is left out of the object rather than written as null.
    if (p.errorCode) j["errorCode"] = *p.errorCode;
    if (p.errorMessage) j["errorMessage"] = *p.errorMessage;
    j["startedAt"] = p.startedAt;
    j["finishedAt"] = p.finishedAt;
    if (p.scheduledSlotAt) j["scheduledSlotAt"] = *p.scheduledSlotAt;
    if (p.triggerSource) j["triggerSource"] = *p.triggerSource;
    if (p.inputTokensTotal) j["inputTokensTotal"] = *p.inputTokensTotal;
    if (p.outputTokensTotal) j["outputTokensTotal"] = *p.outputTokensTotal;
    if (p.costUsd) j["costUsd"] = *p.costUsd;
    j["deviceUUID"] = p.deviceUUID;
    j["appVersion"] = p.appVersion;
    j["buildMode"] = p.buildMode;
    return JSONCoders::encode(j);
}

void StatusReporter::report(const Payload& payload) {
    try {
        ServiceConfig cfg = config();
        if (cfg.serverURL.empty()) return;
        std::string url = ServiceURL::compose(cfg.serverURL, "/heartbeat/status");
        // A URL that does not parse is dropped silently, just like a missing server URL.
        if (!HttpSession::parsesAsURL(url)) return;

        std::string body;
        try {
            body = encode(payload);
        } catch (const Error& e) {
            Log::warning("[telemetry] status encode failed: " + e.description());
            return;
        }

        HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.timeoutSeconds = m_timeoutSeconds;
        request.setHeader("Content-Type", "application/json");
        request.setHeader("Accept", "application/json");
        request.setHeader("X-Device-UUID", payload.deviceUUID);
        // Only with a non-empty token does the request carry Authorization and a device signature
        // over the exact body; without one it still goes out, identified only by X-Device-UUID.
        if (cfg.accessToken && !cfg.accessToken->empty()) {
            request.setHeader("Authorization", "Bearer " + *cfg.accessToken);
            sign(request, "POST", "/heartbeat/status", body);
        }
        request.body = body;

        HttpResponse response;
        try {
            response = m_session->send(request, TaskCancellation::current());
        } catch (const std::exception& e) {
            Log::warning(std::string("[telemetry] status POST failed: ") + e.what());
            return;
        }
        // Only an HTTP reply with status 400 or above is logged; a 2xx or 3xx reply passes
        // silently.
        if (response.isHttp && response.status >= 400)
            Log::warning("[telemetry] status POST returned " + std::to_string(response.status));
    } catch (const std::exception& e) {
        // A report never reaches its caller as a failure.
        Log::warning("[telemetry] status POST failed: " + logDescription(e));
    }
}

} // namespace kestrovel

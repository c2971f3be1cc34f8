#include "server/ServerClient.h"

#include "foundation/Log.h"
#include "platform/TaskCancellation.h"
#include "server/ServiceURL.h"

#include <cmath>
#include <utility>

namespace kestrovel {

namespace {

constexpr std::string_view kUpstreamCodes[] = {
    "sort_upstream_timeout",        "sort_malformed_response", "sort_deep_upstream_timeout",
    "sort_deep_malformed_response", "rank_upstream_timeout",   "rank_malformed_response",
};

// Reads a reply body as a JSON object; nothing for anything else.
std::optional<Json> bodyObject(std::string_view body) {
    try {
        Json j = JSONCoders::decode(body);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// An optional member of the given kind: absent/null gives none, another type
// fails the whole record.
template <class T> bool optionalMember(const Json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        out = it->template get<std::string>();
    } else {
        if (it->is_number_integer()) {
            if (it->is_number_unsigned() && it->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return false;
            out = it->template get<std::int64_t>();
        } else if (it->is_number_float()) {
            double d = it->template get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
            out = static_cast<std::int64_t>(d);
        } else {
            return false;
        }
    }
    return true;
}

thread_local ServerClient::Announcement* t_announcement = nullptr;

} // namespace

ServerClient::Announcement::Announcement(std::string line)
    : m_line(std::move(line)), m_outer(std::exchange(t_announcement, this)) {}

ServerClient::Announcement::~Announcement() {
    t_announcement = m_outer;
    // Nothing went out: a stop leaves no line, any other end of the call
    // still says what the caller set out to do.
    if (m_written || TaskCancellation::isCancelled()) return;
    try {
        Log::info(m_line);
    } catch (...) {
    }
}

void ServerClient::Announcement::writePending() {
    Announcement* pending = t_announcement;
    if (!pending || std::exchange(pending->m_written, true)) return;
    Log::info(pending->m_line);
}

ServerClient::ServerClient(ServiceConfigProvider configProvider, TokenRefresher tokenRefresher,
                           std::shared_ptr<HttpSession> session, double timeoutSeconds,
                           std::shared_ptr<DeviceSigning> deviceSigner, std::shared_ptr<Sleeper> sleeper,
                           std::shared_ptr<Clock> clock)
    : m_configProvider(std::move(configProvider)), m_tokenRefresher(std::move(tokenRefresher)),
      m_session(std::move(session)), m_timeoutSeconds(timeoutSeconds), m_deviceSigner(std::move(deviceSigner)),
      m_sleeper(sleeper ? std::move(sleeper) : SystemSleeper::shared()),
      m_clock(clock ? std::move(clock) : SystemClock::shared()) {}

HeartbeatClaimResponse ServerClient::claimHeartbeat(const HeartbeatClaimRequest& request,
                                                    const RetryNotification& notification) {
    return call<HeartbeatClaimResponse>("/heartbeat/claim", request, 10, notification);
}

HeartbeatSortResponse ServerClient::sort(const HeartbeatSortRequest& request, const RetryNotification& notification) {
    return call<HeartbeatSortResponse>("/heartbeat/sort", request, 10, notification);
}

HeartbeatSortResponse ServerClient::sortShadow(const HeartbeatSortRequest& request) {
    return call<HeartbeatSortResponse>("/heartbeat/sort", request, 1, {});
}

HeartbeatSortDeepResponse ServerClient::sortDeep(const HeartbeatSortDeepRequest& request) {
    return call<HeartbeatSortDeepResponse>("/heartbeat/sort-deep", request, 2, {});
}

HeartbeatRankResponse ServerClient::rank(const HeartbeatRankRequest& request) {
    return call<HeartbeatRankResponse>("/heartbeat/rank", request, 2, {});
}

template <class Response, class Request>
Response ServerClient::call(const std::string& path, const Request& request, int maxAttempts,
                            const RetryNotification& notification) {
    // Encoding happens inside the pipeline, after the configuration checks.
    // The log line's item count comes from the record itself: the figure
    // itemCountSuffix would read from the bytes, without parsing them again.
    std::string suffix;
    if constexpr (requires { request.items.size(); }) suffix = " items=" + std::to_string(request.items.size());
    std::string body = postWithRetry(
        path, [&request] { return JSONCoders::encode(Json(request)); }, suffix, maxAttempts, notification);
    try {
        return decodeBody<Response>(body);
    } catch (const Error& e) {
        throw ServerClientError::decoding(e.description());
    } catch (const std::exception& e) {
        throw ServerClientError::decoding(e.what());
    }
}

std::string ServerClient::postWithRetry(const std::string& path, const std::function<std::string()>& encode,
                                        const std::string& itemSuffix, int maxAttempts,
                                        const RetryNotification& notification) {
    const auto askProvider = [this] {
        try {
            return m_configProvider();
        } catch (const AccessTokenUnavailable& e) {
            throw ServerClientError::authRequired(e.code());
        } catch (...) {
            throw ServerClientError::authRequired("unknown");
        }
    };
    const auto tokenOf = [](const ServiceConfig& config) {
        if (!config.accessToken || config.accessToken->empty()) throw ServerClientError::authRequired("token_missing");
        return *config.accessToken;
    };
    const ServiceConfig config = askProvider();
    if (config.serverURL.empty()) throw ServerClientError::notConfigured("serverURL is empty");
    std::string token = tokenOf(config);

    std::string url = ServiceURL::compose(config.serverURL, path);
    if (!HttpSession::parsesAsURL(url)) throw ServerClientError::invalidURL(url);
    // A URL the transport will never use (another scheme, plain http to a
    // remote host) fails at once: retrying cannot change the answer, and the
    // bearer token must not go there.
    if (auto refusal = HttpSession::refusalFor(url)) throw ServerClientError::transport(*refusal);
    const std::string encoded = encode();
    // The send would end at once; only requests that go out are logged.
    if (TaskCancellation::isCancelled()) throw ServerClientError::transport("cancelled");

    // The request is named once, when its first attempt is signed and goes
    // out: signing may wait for the device registration, and a stop during
    // that wait sends nothing.
    bool named = false;
    const auto goingOut = [&] {
        if (std::exchange(named, true)) return;
        Announcement::writePending();
        Log::info("[hb] POST " + path + itemSuffix + " bytes=" + std::to_string(encoded.size()));
    };

    const double start = m_clock->now();
    const int immediateLimit = std::min(maxAttempts, immediateAttempts);
    RawReply reply;
    // A token holds for the attempt it was asked for: a sign-out (here or in
    // the other program) or a renewal during a wait must reach the next one.
    // Nothing once the caller is stopping: a stop, before or while the
    // session is asked, is no sign-out.
    const auto tokenForNextAttempt = [&]() -> std::optional<std::string> {
        if (TaskCancellation::isCancelled()) return std::nullopt;
        try {
            std::string fresh = tokenOf(askProvider());
            if (TaskCancellation::isCancelled()) return std::nullopt;
            return fresh;
        } catch (const ServerClientError&) {
            if (TaskCancellation::isCancelled()) return std::nullopt;
            throw;
        }
    };

    for (int attempt = 1;; ++attempt) {
        std::optional<ServerClientError> failure;
        try {
            reply = sendPOST(url, encoded, token, goingOut);
        } catch (const ServerClientError& e) {
            // A send the caller's stop cut short is not the service failing,
            // and every further attempt would end the same way at once.
            if (e.errorKind() != ServerClientError::Kind::transport || attempt >= maxAttempts ||
                TaskCancellation::isCancelled())
                throw;
            Log::info("[hb] retry: " + path + " transport error on attempt " + std::to_string(attempt) + "/" +
                      std::to_string(maxAttempts) + ": " + e.description());
            failure = e;
        }
        if (!failure) {
            if (reply.status == 401 && m_tokenRefresher && attempt == 1) {
                try {
                    token = m_tokenRefresher();
                } catch (...) {
                    throw ServerClientError::of(ServerClientError::Kind::unauthorized);
                }
                reply = sendPOST(url, encoded, token, goingOut);
            }
            // Once the caller is stopping, no attempt follows: the reply in
            // hand is final.
            if (!isRetryable(reply.status, reply.body) || attempt >= maxAttempts || TaskCancellation::isCancelled())
                break;
            Log::info("[hb] retry: " + path + " returned " + std::to_string(reply.status) + " on attempt " +
                      std::to_string(attempt) + "/" + std::to_string(maxAttempts));
        }

        if (attempt >= immediateAttempts) m_sleeper->sleep(delayedRetrySeconds, TaskCancellation::current());
        // The session is asked before the notification as well as after it:
        // nobody is told of retries that will not come.
        std::optional<std::string> next = tokenForNextAttempt();
        if (next && attempt == immediateLimit && notification) {
            notification();
            next = tokenForNextAttempt();
        }
        // A stop during the wait or the notification ends the call with the
        // last attempt's outcome.
        if (!next) {
            if (failure) throw *failure;
            break;
        }
        token = std::move(*next);
    }

    const long long elapsedMs = static_cast<long long>((m_clock->now() - start) * 1000.0);
    Log::info("[hb] \xE2\x86\x90 " + std::to_string(reply.status) + " " + path + " in " + std::to_string(elapsedMs) +
              "ms bytes=" + std::to_string(reply.body.size()));

    if (reply.status >= 200 && reply.status <= 299) return std::move(reply.body);
    if (reply.status == 429) throw ServerClientError::of(ServerClientError::Kind::rateLimited);
    if (reply.status == 401) throw ServerClientError::of(ServerClientError::Kind::unauthorized);
    if (auto mapped = mapErrorBody(reply.body)) throw *mapped;
    throw ServerClientError::serverError(reply.status);
}

ServerClient::RawReply ServerClient::sendPOST(const std::string& url, const std::string& body,
                                              const std::string& accessToken, const std::function<void()>& goingOut) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.timeoutSeconds = m_timeoutSeconds;
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    request.setHeader("Authorization", "Bearer " + accessToken);
    try {
        if (m_deviceSigner)
            for (const auto& [name, value] : m_deviceSigner->headers("POST", ServiceURL::pathOf(url), body))
                request.setHeader(name, value);
        request.body = body;
        // A stop that came while the signature waited sends nothing.
        if (TaskCancellation::isCancelled()) throw ServerClientError::transport("cancelled");
        if (goingOut) goingOut();
        HttpResponse response = m_session->send(request, TaskCancellation::current());
        if (!response.isHttp) throw ServerClientError::transport("Non-HTTP response");
        return {response.status, std::move(response.body)};
    } catch (const ServerClientError&) {
        throw;
    } catch (const std::exception& e) {
        throw ServerClientError::transport(e.what());
    }
}

std::string ServerClient::itemCountSuffix(std::string_view body) {
    auto j = bodyObject(body);
    if (!j) return {};
    auto items = j->find("items");
    auto candidates = j->find("candidates");
    bool hasItems = items != j->end() && !items->is_null();
    bool hasCandidates = candidates != j->end() && !candidates->is_null();
    if ((hasItems && !items->is_array()) || (hasCandidates && !candidates->is_array())) return {};
    if (hasItems) return " items=" + std::to_string(items->size());
    if (hasCandidates) return " candidates=" + std::to_string(candidates->size());
    return {};
}

bool ServerClient::isRetryable(int status, std::string_view body) {
    if (status >= 500 && status <= 599) return true;
    // A body that cannot spell the key "error", neither plainly nor with
    // \u escapes, has no error code: most successful replies stop here
    // without being parsed twice.
    if (body.find("error") == std::string_view::npos && body.find("\\u") == std::string_view::npos) return false;
    auto j = bodyObject(body);
    if (!j) return false;
    std::optional<std::string> error;
    if (!optionalMember(*j, "error", error) || !error) return false;
    for (auto code : kUpstreamCodes)
        if (*error == code) return true;
    return false;
}

std::optional<ServerClientError> ServerClient::mapErrorBody(std::string_view body) {
    auto j = bodyObject(body);
    if (!j) return std::nullopt;
    std::optional<std::string> error, message;
    std::optional<std::int64_t> max, received;
    if (!optionalMember(*j, "error", error) || !optionalMember(*j, "max", max) ||
        !optionalMember(*j, "received", received) || !optionalMember(*j, "message", message))
        return std::nullopt;
    if (!error) return std::nullopt;
    using K = ServerClientError::Kind;
    const std::string& code = *error;
    if (code == "not_allowlisted") return ServerClientError::of(K::notAllowlisted);
    if (code == "account_paused") return ServerClientError::accountPaused(message);
    if (code == "sort_upstream_timeout") return ServerClientError::of(K::sortUpstreamTimeout);
    if (code == "sort_malformed_response") return ServerClientError::of(K::sortMalformedResponse);
    if (code == "sort_deep_upstream_timeout") return ServerClientError::of(K::sortDeepUpstreamTimeout);
    if (code == "sort_deep_malformed_response") return ServerClientError::of(K::sortDeepMalformedResponse);
    if (code == "rank_upstream_timeout") return ServerClientError::of(K::rankUpstreamTimeout);
    if (code == "rank_malformed_response") return ServerClientError::of(K::rankMalformedResponse);
    if (code == "too_many_items") return ServerClientError::tooManyItems(max.value_or(50), received.value_or(0));
    return std::nullopt;
}

} // namespace kestrovel

#pragma once

// The client of the heartbeat service's ranking endpoints: every call builds
// its URL and encodes its body once, and posts with the retry pipeline (three
// immediate attempts, then one every 300 seconds, a single token refresh
// after a 401 to the first attempt, and one notification before the first
// delayed attempt). Every attempt asks the configuration provider for its
// access token afresh, as the first does (the session may have been renewed
// or ended during a wait; the attempt after the notification asks again once
// the notification has run): once there is none, the call ends as a call
// without a session does, with no further notification or attempt. A caller
// that is stopping gets the outcome of the attempt in hand: no further wait,
// notification or attempt.

#include "platform/Clock.h"
#include "server/HeartbeatInferenceClienting.h"
#include "server/HttpSession.h"
#include "server/ServerClientError.h"
#include "server/ServiceConfig.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrovel {

class ServerClient final : public ServerClienting {
public:
    using TokenRefresher = std::function<std::string()>;

    static constexpr double delayedRetrySeconds = 300;
    static constexpr int immediateAttempts = 3;

    struct RawReply {
        int status = 0;
        std::string body;
    };

    ServerClient(ServiceConfigProvider configProvider, TokenRefresher tokenRefresher,
                 std::shared_ptr<HttpSession> session, double timeoutSeconds,
                 std::shared_ptr<DeviceSigning> deviceSigner, std::shared_ptr<Sleeper> sleeper = nullptr,
                 std::shared_ptr<Clock> clock = nullptr);

    using ServerClienting::claimHeartbeat;
    using ServerClienting::sort;

    HeartbeatClaimResponse claimHeartbeat(const HeartbeatClaimRequest& request,
                                          const RetryNotification& onImmediateRetriesExhausted) override;
    HeartbeatSortResponse sort(const HeartbeatSortRequest& request,
                               const RetryNotification& onImmediateRetriesExhausted) override;
    HeartbeatSortResponse sortShadow(const HeartbeatSortRequest& request) override;
    HeartbeatSortDeepResponse sortDeep(const HeartbeatSortDeepRequest& request) override;
    HeartbeatRankResponse rank(const HeartbeatRankRequest& request) override;

    // One signed JSON POST; every HTTP status is returned. Throws only
    // ServerClientError::transport. `goingOut` is called once the request is
    // signed and about to be sent, never for a send the caller's stop ends
    // first.
    RawReply sendPOST(const std::string& url, const std::string& body, const std::string& accessToken,
                      const std::function<void()>& goingOut = {});

    // " items=N", " candidates=N" or "" for an encoded request body.
    static std::string itemCountSuffix(std::string_view body);
    static bool isRetryable(int status, std::string_view body);
    static std::optional<ServerClientError> mapErrorBody(std::string_view body);

    // A caller's own line about the request it is about to make (the run's
    // "[hb] sort → /heartbeat/sort items=N"). It is written when that
    // request goes out, right before the call's "[hb] POST" line, so a call
    // that the program's stop ends before its send names no request at all.
    // A call that ends before sending for any other reason (no token, say)
    // still has it written, when the announcement goes out of scope. It
    // belongs to the thread that creates it, which must make the call.
    class Announcement {
    public:
        explicit Announcement(std::string line);
        ~Announcement();
        Announcement(const Announcement&) = delete;
        Announcement& operator=(const Announcement&) = delete;

    private:
        friend class ServerClient;
        // Writes the line of this thread's innermost announcement, once.
        static void writePending();

        std::string m_line;
        bool m_written = false;
        Announcement* m_outer;
    };

private:
    // Everything but decoding the final 2xx body; returns that body.
    std::string postWithRetry(const std::string& path, const std::function<std::string()>& encode,
                              const std::string& itemSuffix, int maxAttempts,
                              const RetryNotification& onImmediateRetriesExhausted);
    template <class Response, class Request>
    Response call(const std::string& path, const Request& request, int maxAttempts,
                  const RetryNotification& notification);

    ServiceConfigProvider m_configProvider;
    TokenRefresher m_tokenRefresher;
    std::shared_ptr<HttpSession> m_session;
    double m_timeoutSeconds;
    std::shared_ptr<DeviceSigning> m_deviceSigner;
    std::shared_ptr<Sleeper> m_sleeper;
    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrovel

#pragma once

// The three ranking operations, served by the hosted service client and by the
// local model client alike, and the hosted-only additions.

#include "server/HeartbeatApiRecords.h"

#include <functional>

namespace kestrovel {

// Called once, after the immediate retries are used up and before the first
// delayed attempt; the next attempt waits for it to return. Must not throw.
using RetryNotification = std::function<void()>;

class HeartbeatInferenceClienting {
public:
    virtual ~HeartbeatInferenceClienting() = default;
    virtual HeartbeatSortResponse sort(const HeartbeatSortRequest& request,
                                       const RetryNotification& onImmediateRetriesExhausted) = 0;
    virtual HeartbeatSortDeepResponse sortDeep(const HeartbeatSortDeepRequest& request) = 0;
    virtual HeartbeatRankResponse rank(const HeartbeatRankRequest& request) = 0;

    HeartbeatSortResponse sort(const HeartbeatSortRequest& request) { return sort(request, RetryNotification{}); }
};

class ServerClienting : public HeartbeatInferenceClienting {
public:
    using HeartbeatInferenceClienting::sort;

    virtual HeartbeatClaimResponse claimHeartbeat(const HeartbeatClaimRequest& request,
                                                  const RetryNotification& onImmediateRetriesExhausted) = 0;
    // Conformers without a shadow sort of their own send a normal sort.
    virtual HeartbeatSortResponse sortShadow(const HeartbeatSortRequest& request) {
        return sort(request, RetryNotification{});
    }

    HeartbeatClaimResponse claimHeartbeat(const HeartbeatClaimRequest& request) {
        return claimHeartbeat(request, RetryNotification{});
    }
};

} // namespace kestrovel

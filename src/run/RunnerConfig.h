#pragma once

// The settings snapshot of a run, fetched afresh each time a step asks for
// one, and the context that says why a run happens and what it read.

#include "foundation/UserInstructions.h"
#include "foundation/store/HeartbeatRun.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrovel {

class CalendarProviding;

struct RunnerConfig {
    std::string serverURL;
    bool isSignedIn = false;
    std::optional<std::string> userEmail;
    std::optional<std::string> userFullName;
    std::string userIMessageHandle;
    std::optional<UserInstructions> userInstructions;
    std::shared_ptr<CalendarProviding> calendar;
    std::optional<std::string> deviceLabel;
    bool isPaused = false;
    bool testMode = false;
    bool imessageDeliveryConsentAccepted = false;

    // "server URL", "Sign in to Settings → Account & billing", "iMessage
    // handle", in this order, for each setting that is empty (blanks are not).
    std::vector<std::string> missingConfig() const;
    bool isFullyConfigured() const { return missingConfig().empty(); }
    // The first word of the full name, at most 40 characters, or "the user".
    std::string userFirstName() const;
    // E-mail and handle, trimmed and lower-cased; empty ones left out.
    std::set<std::string> userIdentifiers() const;
};

struct HeartbeatRunContext {
    std::optional<double> scheduledSlotAt;
    HeartbeatTriggerSource triggerSource = HeartbeatTriggerSource::manual;
    bool coalesced = false;
    std::optional<HeartbeatScheduleKind> scheduleKind;
    std::optional<std::string> claimSource;
    std::optional<double> lookbackOverride;
    // Filled by collection.
    std::optional<std::vector<std::string>> channelsRead;
    std::optional<std::vector<std::string>> failedChannelIDs;
    std::optional<double> readWindowStart;
    std::optional<double> readWindowEnd;

    static constexpr double manualLookback = 7200;

    static const HeartbeatRunContext& manual();
    static HeartbeatRunContext scheduled(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced);

    bool operator==(const HeartbeatRunContext&) const = default;
};

} // namespace kestrovel

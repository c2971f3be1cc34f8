#pragma once

// The record of one heartbeat run, whatever its outcome, and the small
// enumerations that travel with it. Instants are seconds since 1970.

#include "foundation/JSONCoders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

enum class HeartbeatTriggerSource { scheduled, manual };
enum class HeartbeatScheduleKind { production, halfHourlyTest };
enum class BriefFeedbackKind { wrong, missed };

// Raw values are the case names; a text that names no case gives no value.
std::string_view rawValue(HeartbeatTriggerSource v);
std::string_view rawValue(HeartbeatScheduleKind v);
std::string_view rawValue(BriefFeedbackKind v);
std::optional<HeartbeatTriggerSource> heartbeatTriggerSource(std::string_view raw);
std::optional<HeartbeatScheduleKind> heartbeatScheduleKind(std::string_view raw);
std::optional<BriefFeedbackKind> briefFeedbackKind(std::string_view raw);

namespace BriefFeedbackKinds {
inline constexpr BriefFeedbackKind allCases[] = {BriefFeedbackKind::wrong, BriefFeedbackKind::missed};
}

struct HeartbeatRun {
    enum class Status { success, partial, failed, skipped };

    static std::string_view rawValue(Status s);
    static std::optional<Status> statusFromRaw(std::string_view raw);

    // Argument order differs from the field order on purpose: it is the order
    // every caller builds a run in.
    HeartbeatRun(std::string id, double startedAt, double finishedAt, Status status, std::string summary,
                 std::optional<std::string> reportText, std::optional<std::string> surfaceModel,
                 std::optional<std::string> shadowReportText, std::optional<std::string> shadowModel,
                 std::optional<std::string> shadowErrorMessage, int64_t inputTokensTotal, int64_t outputTokensTotal,
                 double costUsd, std::optional<std::string> errorMessage, std::optional<double> scheduledSlotAt,
                 HeartbeatTriggerSource triggerSource, bool coalesced,
                 std::optional<HeartbeatScheduleKind> scheduleKind,
                 std::optional<std::vector<std::string>> channelsRead,
                 std::optional<std::vector<std::string>> failedChannelIDs, std::optional<double> readWindowStart,
                 std::optional<double> readWindowEnd, std::optional<double> deliveredAt);

    std::string id; // canonical upper-case UUID text
    double startedAt;
    double finishedAt;
    Status status;
    std::string summary;
    std::optional<std::string> reportText;
    std::optional<std::vector<std::string>> channelsRead;
    std::optional<std::vector<std::string>> failedChannelIDs;
    std::optional<double> readWindowStart;
    std::optional<double> readWindowEnd;
    std::optional<double> deliveredAt;
    std::optional<std::string> surfaceModel;
    std::optional<std::string> shadowReportText;
    std::optional<std::string> shadowModel;
    std::optional<std::string> shadowErrorMessage;
    int64_t inputTokensTotal;
    int64_t outputTokensTotal;
    double costUsd;
    std::optional<std::string> errorMessage;
    std::optional<double> scheduledSlotAt;
    HeartbeatTriggerSource triggerSource;
    bool coalesced;
    std::optional<HeartbeatScheduleKind> scheduleKind;

    // "Not run" when the run carries a channel list (even an empty one);
    // runs stored before the list existed cannot say.
    std::string coverageAvailability() const;

    static std::string attentionCountText(int64_t count);

    bool operator==(const HeartbeatRun&) const = default;
};

// Keys equal the field names; absent optionals are left out; a missing
// required key, a wrong type or an unknown enumeration text throws
// JSONDecodingError.
void to_json(Json& json, const HeartbeatRun& run);
HeartbeatRun heartbeatRunFromJson(const Json& json);

// The canonical upper-case form of a UUID text, or nothing when `text` is not
// a UUID (five hyphenated groups of 8-4-4-4-12 hexadecimal digits).
std::optional<std::string> canonicalUUIDString(std::string_view text);

} // namespace kestrovel

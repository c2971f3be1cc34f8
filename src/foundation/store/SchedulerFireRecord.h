/*
 * Declares the stored record of one scheduled-scan launch and the outcome it reached, the
 * conversions between each outcome and its text, and the JSON encoding and decoding for the
 * record.
 */
#pragma once

// One launch of a scheduled scan and how far it got.

#include "foundation/JSONCoders.h"
#include "foundation/store/HeartbeatRun.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

enum class SchedulerFireOutcome {
    launched,
    lockHeld,
    noDueSlot,
    alreadyCompleted,
    scanStarted,
    scanFinished,
    scanFailed,
};

std::string_view rawValue(SchedulerFireOutcome v);
std::optional<SchedulerFireOutcome> schedulerFireOutcome(std::string_view raw);

struct SchedulerFireRecord {
    std::string id; // canonical upper-case UUID text
    double firedAt;
    HeartbeatScheduleKind scheduleKind;
    std::string plistName;
    std::optional<double> selectedSlotAt;
    SchedulerFireOutcome outcome;
    bool coalesced;
    std::optional<std::string> errorMessage;
    std::optional<double> finishedAt;

    // The defaulted equality compares every field in declaration order, including the optional
    // slot time, error message and finish time.
    bool operator==(const SchedulerFireRecord&) const = default;
};

void to_json(Json& json, const SchedulerFireRecord& fire);
SchedulerFireRecord schedulerFireRecordFromJson(const Json& json);

} // namespace kestrovel

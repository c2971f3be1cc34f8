#include "foundation/store/SchedulerFireRecord.h"

#include "foundation/store/StoreJsonFields.h"

namespace kestrovel {

using namespace storejson;

std::string_view rawValue(SchedulerFireOutcome v) {
    switch (v) {
    case SchedulerFireOutcome::launched:
        return "launched";
    case SchedulerFireOutcome::lockHeld:
        return "lock_held";
    case SchedulerFireOutcome::noDueSlot:
        return "no_due_slot";
    case SchedulerFireOutcome::alreadyCompleted:
        return "already_completed";
    case SchedulerFireOutcome::scanStarted:
        return "scan_started";
    case SchedulerFireOutcome::scanFinished:
        return "scan_finished";
    case SchedulerFireOutcome::scanFailed:
        return "scan_failed";
    }
    return "launched";
}

std::optional<SchedulerFireOutcome> schedulerFireOutcome(std::string_view raw) {
    static constexpr SchedulerFireOutcome all[] = {
        SchedulerFireOutcome::launched,         SchedulerFireOutcome::lockHeld,    SchedulerFireOutcome::noDueSlot,
        SchedulerFireOutcome::alreadyCompleted, SchedulerFireOutcome::scanStarted, SchedulerFireOutcome::scanFinished,
        SchedulerFireOutcome::scanFailed,
    };
    for (auto o : all)
        if (rawValue(o) == raw) return o;
    return std::nullopt;
}

void to_json(Json& j, const SchedulerFireRecord& f) {
    j = Json::object();
    j["id"] = f.id;
    j["firedAt"] = JSONCoders::encodeDate(f.firedAt);
    j["scheduleKind"] = rawValue(f.scheduleKind);
    j["plistName"] = f.plistName;
    if (f.selectedSlotAt) j["selectedSlotAt"] = JSONCoders::encodeDate(*f.selectedSlotAt);
    j["outcome"] = rawValue(f.outcome);
    j["coalesced"] = f.coalesced;
    if (f.errorMessage) j["errorMessage"] = *f.errorMessage;
    if (f.finishedAt) j["finishedAt"] = JSONCoders::encodeDate(*f.finishedAt);
}

SchedulerFireRecord schedulerFireRecordFromJson(const Json& j) {
    requireObject(j);
    std::string id = requiredUUID(j, "id");
    double firedAt = JSONCoders::decodeDate(requiredKey(j, "firedAt"));
    std::string kindText = stringValue(requiredKey(j, "scheduleKind"), "scheduleKind");
    auto kind = heartbeatScheduleKind(kindText);
    if (!kind) badEnum("scheduleKind", kindText);
    std::string plistName = stringValue(requiredKey(j, "plistName"), "plistName");
    std::string outcomeText = stringValue(requiredKey(j, "outcome"), "outcome");
    auto outcome = schedulerFireOutcome(outcomeText);
    if (!outcome) badEnum("outcome", outcomeText);
    bool coalesced = boolValue(requiredKey(j, "coalesced"), "coalesced");
    return SchedulerFireRecord{std::move(id),
                               firedAt,
                               *kind,
                               std::move(plistName),
                               optionalDate(j, "selectedSlotAt"),
                               *outcome,
                               coalesced,
                               optionalString(j, "errorMessage"),
                               optionalDate(j, "finishedAt")};
}

} // namespace kestrovel

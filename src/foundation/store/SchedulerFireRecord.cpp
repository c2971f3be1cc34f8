/*
 * Converts scheduler fire records to and from JSON, and each fire outcome to and from its stored
 * snake_case text. Encoding writes every required field and leaves out each optional field that
 * has no value. Decoding checks that the input is an object and reads each required field. Text
 * naming an unknown schedule kind or outcome is handed to badEnum with the field's name.
 */
#include "foundation/store/SchedulerFireRecord.h"

#include "foundation/store/StoreJsonFields.h"

namespace kestrovel {

namespace jf = jsonfields;
using storejson::badEnum;
using storejson::requiredUUID;

// The return after the switch gives "launched" for a value outside the listed cases.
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

// Compares `raw` against the text of each of the seven outcomes in turn, so the match is exact:
// "lock_held" gives lockHeld, while "lockHeld" or "" gives nullopt.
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

// Absent optionals are omitted rather than written as null, and the decoder's optional readers
// give them back as nullopt.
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
    jf::object(j);
    std::string id = requiredUUID(j, "id");
    double firedAt = jf::requiredDate(j, "firedAt");
    std::string kindText = jf::requiredString(j, "scheduleKind");
    auto kind = heartbeatScheduleKind(kindText);
    if (!kind) badEnum("scheduleKind", kindText);
    std::string plistName = jf::requiredString(j, "plistName");
    std::string outcomeText = jf::requiredString(j, "outcome");
    auto outcome = schedulerFireOutcome(outcomeText);
    if (!outcome) badEnum("outcome", outcomeText);
    bool coalesced = jf::requiredBool(j, "coalesced");
    // The braced initializer is positional, so this order must follow the order of
    // SchedulerFireRecord's members.
    return SchedulerFireRecord{std::move(id),
                               firedAt,
                               *kind,
                               std::move(plistName),
                               jf::optionalDate(j, "selectedSlotAt"),
                               *outcome,
                               coalesced,
                               jf::optionalString(j, "errorMessage"),
                               jf::optionalDate(j, "finishedAt")};
}

} // namespace kestrovel

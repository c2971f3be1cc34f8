/*
 * Maps heartbeat-run records and their small enums to raw strings and JSON. Each enum has a
 * rawValue function and a parser that returns nothing for unknown text. heartbeatRunFromJson reads
 * the required fields first, passes bad enum text to badEnum, and then builds the run through the
 * long constructor, whose parameter order differs from the member order. canonicalUUIDString
 * checks a hyphenated UUID text and upper-cases it.
 */
#include "foundation/store/HeartbeatRun.h"

#include "foundation/store/StoreJsonFields.h"

#include <cctype>

namespace kestrovel {

namespace jf = jsonfields;
using storejson::badEnum;
using storejson::requiredInteger;
using storejson::requiredUUID;

std::string_view rawValue(HeartbeatTriggerSource v) {
    // Each two-value enum writes its second raw value for anything that is not its first value.
    return v == HeartbeatTriggerSource::scheduled ? "scheduled" : "manual";
}

std::string_view rawValue(HeartbeatScheduleKind v) {
    return v == HeartbeatScheduleKind::production ? "production" : "halfHourlyTest";
}

std::string_view rawValue(BriefFeedbackKind v) {
    return v == BriefFeedbackKind::wrong ? "wrong" : "missed";
}

std::optional<HeartbeatTriggerSource> heartbeatTriggerSource(std::string_view raw) {
    // Matching is exact and case-sensitive, so "Scheduled" gives nothing.
    if (raw == "scheduled") return HeartbeatTriggerSource::scheduled;
    if (raw == "manual") return HeartbeatTriggerSource::manual;
    return std::nullopt;
}

std::optional<HeartbeatScheduleKind> heartbeatScheduleKind(std::string_view raw) {
    if (raw == "production") return HeartbeatScheduleKind::production;
    if (raw == "halfHourlyTest") return HeartbeatScheduleKind::halfHourlyTest;
    return std::nullopt;
}

std::optional<BriefFeedbackKind> briefFeedbackKind(std::string_view raw) {
    if (raw == "wrong") return BriefFeedbackKind::wrong;
    if (raw == "missed") return BriefFeedbackKind::missed;
    return std::nullopt;
}

std::string_view HeartbeatRun::rawValue(Status s) {
    switch (s) {
    case Status::success:
        return "success";
    case Status::partial:
        return "partial";
    case Status::failed:
        return "failed";
    case Status::skipped:
        return "skipped";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer;
    // that value is written as "failed".
    return "failed";
}

std::optional<HeartbeatRun::Status> HeartbeatRun::statusFromRaw(std::string_view raw) {
    if (raw == "success") return Status::success;
    if (raw == "partial") return Status::partial;
    if (raw == "failed") return Status::failed;
    if (raw == "skipped") return Status::skipped;
    return std::nullopt;
}

// The parameters come in a different order from the members: channelsRead, failedChannelIDs, the
// read window and deliveredAt come last here. Callers must follow this list, while the initializer
// list names each member explicitly.
HeartbeatRun::HeartbeatRun(std::string id_, double startedAt_, double finishedAt_, Status status_, std::string summary_,
                           std::optional<std::string> reportText_, std::optional<std::string> surfaceModel_,
                           std::optional<std::string> shadowReportText_, std::optional<std::string> shadowModel_,
                           std::optional<std::string> shadowErrorMessage_, int64_t inputTokensTotal_,
                           int64_t outputTokensTotal_, double costUsd_, std::optional<std::string> errorMessage_,
                           std::optional<double> scheduledSlotAt_, HeartbeatTriggerSource triggerSource_,
                           bool coalesced_, std::optional<HeartbeatScheduleKind> scheduleKind_,
                           std::optional<std::vector<std::string>> channelsRead_,
                           std::optional<std::vector<std::string>> failedChannelIDs_,
                           std::optional<double> readWindowStart_, std::optional<double> readWindowEnd_,
                           std::optional<double> deliveredAt_)
    : id(std::move(id_)), startedAt(startedAt_), finishedAt(finishedAt_), status(status_), summary(std::move(summary_)),
      reportText(std::move(reportText_)), channelsRead(std::move(channelsRead_)),
      failedChannelIDs(std::move(failedChannelIDs_)), readWindowStart(readWindowStart_), readWindowEnd(readWindowEnd_),
      deliveredAt(deliveredAt_), surfaceModel(std::move(surfaceModel_)), shadowReportText(std::move(shadowReportText_)),
      shadowModel(std::move(shadowModel_)), shadowErrorMessage(std::move(shadowErrorMessage_)),
      inputTokensTotal(inputTokensTotal_), outputTokensTotal(outputTokensTotal_), costUsd(costUsd_),
      errorMessage(std::move(errorMessage_)), scheduledSlotAt(scheduledSlotAt_), triggerSource(triggerSource_),
      coalesced(coalesced_), scheduleKind(scheduleKind_) {}

std::string HeartbeatRun::coverageAvailability() const {
    // A run with a channelsRead list, even an empty one, gives "Not run"; a run without the list
    // gives the older-run text.
    return channelsRead ? "Not run" : "Unavailable for this older run";
}

std::string HeartbeatRun::attentionCountText(int64_t count) {
    std::string s = std::to_string(count);
    // Only exactly 1 is singular: 0 gives "0 messages need attention", and 1 gives "1 message
    // needs attention".
    s += count == 1 ? " message needs attention" : " messages need attention";
    return s;
}

void to_json(Json& j, const HeartbeatRun& r) {
    j = Json::object();
    j["id"] = r.id;
    j["startedAt"] = JSONCoders::encodeDate(r.startedAt);
    j["finishedAt"] = JSONCoders::encodeDate(r.finishedAt);
    j["status"] = HeartbeatRun::rawValue(r.status);
    j["summary"] = r.summary;
    // Required fields are always written; optional ones only when present, so an absent value has
    // no key rather than null.
    if (r.reportText) j["reportText"] = *r.reportText;
    if (r.channelsRead) j["channelsRead"] = *r.channelsRead;
    if (r.failedChannelIDs) j["failedChannelIDs"] = *r.failedChannelIDs;
    if (r.readWindowStart) j["readWindowStart"] = JSONCoders::encodeDate(*r.readWindowStart);
    if (r.readWindowEnd) j["readWindowEnd"] = JSONCoders::encodeDate(*r.readWindowEnd);
    if (r.deliveredAt) j["deliveredAt"] = JSONCoders::encodeDate(*r.deliveredAt);
    if (r.surfaceModel) j["surfaceModel"] = *r.surfaceModel;
    if (r.shadowReportText) j["shadowReportText"] = *r.shadowReportText;
    if (r.shadowModel) j["shadowModel"] = *r.shadowModel;
    if (r.shadowErrorMessage) j["shadowErrorMessage"] = *r.shadowErrorMessage;
    j["inputTokensTotal"] = r.inputTokensTotal;
    j["outputTokensTotal"] = r.outputTokensTotal;
    j["costUsd"] = r.costUsd;
    if (r.errorMessage) j["errorMessage"] = *r.errorMessage;
    if (r.scheduledSlotAt) j["scheduledSlotAt"] = JSONCoders::encodeDate(*r.scheduledSlotAt);
    // Enums are stored by raw value, so changing a raw string changes how runs already written in
    // JSON are read back.
    j["triggerSource"] = rawValue(r.triggerSource);
    j["coalesced"] = r.coalesced;
    if (r.scheduleKind) j["scheduleKind"] = rawValue(*r.scheduleKind);
}

HeartbeatRun heartbeatRunFromJson(const Json& j) {
    jf::object(j);
    std::string id = requiredUUID(j, "id");
    double startedAt = jf::requiredDate(j, "startedAt");
    double finishedAt = jf::requiredDate(j, "finishedAt");
    std::string statusText = jf::requiredString(j, "status");
    auto status = HeartbeatRun::statusFromRaw(statusText);
    // Unknown status text goes to badEnum together with its key.
    if (!status) badEnum("status", statusText);
    std::string summary = jf::requiredString(j, "summary");
    int64_t input = requiredInteger(j, "inputTokensTotal");
    int64_t output = requiredInteger(j, "outputTokensTotal");
    // Token totals go through requiredInteger, while cost goes through jf::number on the required
    // value.
    double cost = jf::number(jf::required(j, "costUsd"), "costUsd");
    std::string triggerText = jf::requiredString(j, "triggerSource");
    auto trigger = heartbeatTriggerSource(triggerText);
    if (!trigger) badEnum("triggerSource", triggerText);
    bool coalesced = jf::requiredBool(j, "coalesced");
    std::optional<HeartbeatScheduleKind> kind;
    // scheduleKind may be missing, but when it is present its text must be a known kind.
    if (auto kindText = jf::optionalString(j, "scheduleKind")) {
        kind = heartbeatScheduleKind(*kindText);
        if (!kind) badEnum("scheduleKind", *kindText);
    }

    // The arguments follow the constructor's order, not the JSON key order; the optional strings,
    // arrays and dates are read inline here.
    return HeartbeatRun(std::move(id), startedAt, finishedAt, *status, std::move(summary),
                        jf::optionalString(j, "reportText"), jf::optionalString(j, "surfaceModel"),
                        jf::optionalString(j, "shadowReportText"), jf::optionalString(j, "shadowModel"),
                        jf::optionalString(j, "shadowErrorMessage"), input, output, cost,
                        jf::optionalString(j, "errorMessage"), jf::optionalDate(j, "scheduledSlotAt"), *trigger,
                        coalesced, kind, jf::optionalStringArray(j, "channelsRead"),
                        jf::optionalStringArray(j, "failedChannelIDs"), jf::optionalDate(j, "readWindowStart"),
                        jf::optionalDate(j, "readWindowEnd"), jf::optionalDate(j, "deliveredAt"));
}

std::optional<std::string> canonicalUUIDString(std::string_view text) {
    // Only the 36-character hyphenated form is accepted, so braces, prefixes or missing hyphens
    // give nothing.
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        // Hyphens are required at offsets 8, 13, 18 and 23 (groups of 8-4-4-4-12), and every other
        // position must be a hex digit.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (hyphen) {
            if (c != '-') return std::nullopt;
        } else {
            if (!std::isxdigit(c)) return std::nullopt;
            // Hex letters are upper-cased: "a1b2c3d4-0000-4000-8000-00000000000f" becomes
            // "A1B2C3D4-0000-4000-8000-00000000000F".
            out[i] = static_cast<char>(std::toupper(c));
        }
    }
    return out;
}

} // namespace kestrovel

/*
 * Tests HeartbeatRun and SchedulerFireRecord as values: the attention and coverage texts, the
 * raw-string conversions of their enums, field-by-field equality, and JSON encoding and decoding.
 * The JSON tests fix the exact key order, which optionals are left out, how older objects with
 * missing keys still decode, and which JSONDecodingError kind each broken object raises.
 */
#include "foundation/store/HeartbeatRun.h"
#include "foundation/store/SchedulerFireRecord.h"

#include "support/StoreFixtures.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

TEST(HeartbeatRunTexts, AttentionCountUsesSingularOnlyForExactlyOne) {
    // Only a count of exactly 1 is singular; 0, negative counts and large counts all take the
    // plural.
    const std::pair<int64_t, const char*> cases[] = {
        {1, "1 message needs attention"},   {0, "0 messages need attention"},       {2, "2 messages need attention"},
        {-1, "-1 messages need attention"}, {1000, "1000 messages need attention"},
    };
    for (const auto& [count, text] : cases)
        EXPECT_EQ(HeartbeatRun::attentionCountText(count), text) << count;
}

TEST(HeartbeatRunTexts, CoverageAvailabilityDependsOnWhetherTheListExists) {
    HeartbeatRun run = test::simpleRun(100);
    // A list that exists but is empty reads as "Not run", while an absent list gives the older-run
    // text.
    run.channelsRead = std::vector<std::string>{};
    EXPECT_EQ(run.coverageAvailability(), "Not run");
    run.channelsRead.reset();
    EXPECT_EQ(run.coverageAvailability(), "Unavailable for this older run");
}

TEST(HeartbeatRunEnums, RawValuesRoundTripAndUnknownTextsBuildNothing) {
    for (auto s : {HeartbeatRun::Status::success, HeartbeatRun::Status::partial, HeartbeatRun::Status::failed,
                   HeartbeatRun::Status::skipped})
        EXPECT_EQ(HeartbeatRun::statusFromRaw(HeartbeatRun::rawValue(s)), s);
    // Raw values are case-sensitive, so the capitalised form builds nothing.
    EXPECT_FALSE(HeartbeatRun::statusFromRaw("Success"));
    EXPECT_FALSE(HeartbeatRun::statusFromRaw("cancelled"));
    EXPECT_EQ(heartbeatTriggerSource("scheduled"), HeartbeatTriggerSource::scheduled);
    EXPECT_FALSE(heartbeatTriggerSource("Manual"));
    EXPECT_EQ(heartbeatScheduleKind("halfHourlyTest"), HeartbeatScheduleKind::halfHourlyTest);
    EXPECT_FALSE(heartbeatScheduleKind("half_hourly_test"));
    EXPECT_EQ(briefFeedbackKind("missed"), BriefFeedbackKind::missed);
    EXPECT_FALSE(briefFeedbackKind(""));
    // There are exactly two feedback kinds, in the order wrong, then missed.
    ASSERT_EQ(std::size(BriefFeedbackKinds::allCases), 2u);
    EXPECT_EQ(BriefFeedbackKinds::allCases[0], BriefFeedbackKind::wrong);
    EXPECT_EQ(BriefFeedbackKinds::allCases[1], BriefFeedbackKind::missed);

    // Scheduler outcomes use snake_case raw values, so the camelCase name is refused; the
    // heartbeat kinds above, whose raw values are camelCase, work the other way.
    EXPECT_EQ(schedulerFireOutcome("lock_held"), SchedulerFireOutcome::lockHeld);
    EXPECT_FALSE(schedulerFireOutcome("lockHeld"));
    for (auto o : {SchedulerFireOutcome::launched, SchedulerFireOutcome::lockHeld, SchedulerFireOutcome::noDueSlot,
                   SchedulerFireOutcome::alreadyCompleted, SchedulerFireOutcome::scanStarted,
                   SchedulerFireOutcome::scanFinished, SchedulerFireOutcome::scanFailed})
        EXPECT_EQ(schedulerFireOutcome(rawValue(o)), o);
}

TEST(HeartbeatRunEquality, EveryFieldCounts) {
    const HeartbeatRun a = test::fullRun(1000);
    HeartbeatRun b = a;
    EXPECT_EQ(a, b);
    // A difference of 0.0001 in a double breaks equality, so the comparison is exact, with no
    // tolerance.
    b.costUsd = a.costUsd + 0.0001;
    EXPECT_NE(a, b);
    b = a;
    // An empty list differs from fullRun's value for this field.
    b.failedChannelIDs = std::vector<std::string>{};
    EXPECT_NE(a, b);
    b = a;
    b.deliveredAt = *a.deliveredAt + 0.001;
    EXPECT_NE(a, b);
}

TEST(HeartbeatRunJson, RoundTripsWithFieldNamedKeysAndOmitsAbsentOptionals) {
    // The .125 fraction is exact in binary, so the timestamps survive encoding unchanged and the
    // round trip can compare with ==.
    const HeartbeatRun full = test::fullRun(1'767'225'600.125);
    Json j = full;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // Keys must come out in exactly this order, not just as a set.
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "startedAt",
                                              "finishedAt",
                                              "status",
                                              "summary",
                                              "reportText",
                                              "channelsRead",
                                              "failedChannelIDs",
                                              "readWindowStart",
                                              "readWindowEnd",
                                              "deliveredAt",
                                              "surfaceModel",
                                              "shadowReportText",
                                              "shadowModel",
                                              "shadowErrorMessage",
                                              "inputTokensTotal",
                                              "outputTokensTotal",
                                              "costUsd",
                                              "errorMessage",
                                              "scheduledSlotAt",
                                              "triggerSource",
                                              "coalesced",
                                              "scheduleKind"}));
    EXPECT_EQ(heartbeatRunFromJson(JSONCoders::decode(JSONCoders::encode(j))), full);

    const HeartbeatRun manual = test::simpleRun(1'767'225'600);
    Json m = manual;
    EXPECT_FALSE(m.contains("scheduledSlotAt"));
    EXPECT_FALSE(m.contains("scheduleKind"));
    EXPECT_FALSE(m.contains("reportText"));
    // An empty list is still written, unlike absent optionals, and the default values manual and
    // false are written too.
    EXPECT_EQ(m["channelsRead"], Json::array());
    EXPECT_EQ(m["triggerSource"], "manual");
    EXPECT_EQ(m["coalesced"], false);
    EXPECT_EQ(heartbeatRunFromJson(m), manual);
}

TEST(HeartbeatRunJson, OlderObjectsDecodeAndBrokenOnesFail) {
    Json base = test::fullRun(1'767'225'600);
    {
        Json older = base;
        for (const char* k : {"channelsRead", "failedChannelIDs", "readWindowStart", "readWindowEnd", "deliveredAt"})
            older.erase(k);
        // Null on an optional field decodes as absent, the same as a missing key.
        older["reportText"] = nullptr; // null reads as absent
        HeartbeatRun run = heartbeatRunFromJson(older);
        EXPECT_FALSE(run.channelsRead);
        EXPECT_FALSE(run.failedChannelIDs);
        EXPECT_FALSE(run.readWindowStart);
        EXPECT_FALSE(run.deliveredAt);
        EXPECT_FALSE(run.reportText);
    }
    struct Broken {
        const char* name;
        std::function<void(Json&)> change;
        const char* kind;
    };
    // A null required field raises valueNotFound, while a missing one raises keyNotFound. 2^63 is
    // one past the largest signed 64-bit value, so it fails like 1e30.
    const Broken broken[] = {
        {"missing summary", [](Json& j) { j.erase("summary"); }, "keyNotFound"},
        {"missing costUsd", [](Json& j) { j.erase("costUsd"); }, "keyNotFound"},
        {"null startedAt", [](Json& j) { j["startedAt"] = nullptr; }, "valueNotFound"},
        {"capitalised status", [](Json& j) { j["status"] = "Success"; }, "dataCorrupted"},
        {"unknown status", [](Json& j) { j["status"] = "cancelled"; }, "dataCorrupted"},
        {"unknown schedule kind", [](Json& j) { j["scheduleKind"] = "weekly"; }, "dataCorrupted"},
        {"id not a UUID", [](Json& j) { j["id"] = "run-1"; }, "dataCorrupted"},
        {"tokens as text", [](Json& j) { j["inputTokensTotal"] = "12"; }, "typeMismatch"},
        {"fractional tokens", [](Json& j) { j["inputTokensTotal"] = 12.5; }, "typeMismatch"},
        {"tokens beyond 64 bits", [](Json& j) { j["outputTokensTotal"] = 1e30; }, "typeMismatch"},
        {"tokens at 2^63", [](Json& j) { j["outputTokensTotal"] = 9223372036854775808.0; }, "typeMismatch"},
        {"list of numbers", [](Json& j) { j["channelsRead"] = Json::array({1}); }, "typeMismatch"},
        {"not an object", [](Json& j) { j = Json::array(); }, "typeMismatch"},
    };
    // Each case edits a fresh copy of base. A decode that succeeds is reported as a failure, and
    // an exception of another type escapes the loop and fails the test.
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        Json j = base;
        b.change(j);
        try {
            heartbeatRunFromJson(j);
            ADD_FAILURE() << "decoded";
        } catch (const JSONDecodingError& e) {
            EXPECT_EQ(e.kind(), b.kind);
        }
    }
}

TEST(SchedulerFireRecordJson, RoundTrips) {
    SchedulerFireRecord fire = test::makeFire(1'767'225'600.5, SchedulerFireOutcome::scanFailed);
    fire.errorMessage = "boom";
    fire.selectedSlotAt = 1'767'225'000;
    Json j = fire;
    // The outcome is written as its snake_case raw value, and finishedAt, left unset, is omitted.
    EXPECT_EQ(j["outcome"], "scan_failed");
    EXPECT_FALSE(j.contains("finishedAt"));
    EXPECT_EQ(schedulerFireRecordFromJson(j), fire);
}

} // namespace
} // namespace kestrovel

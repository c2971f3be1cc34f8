/*
 * Table-driven tests of the onboarding step model's pure rules: step titles and back targets,
 * migration of stored step strings, destination validation for e-mail addresses and phone numbers,
 * the continue gates for the delivery and permissions steps, which run the ready check keeps, and
 * when a send outcome may move the test delivery state. Each test walks a table and compares it
 * against one free or static function, so no test shares state with another. The helper builds
 * successful runs that differ only in id and trigger source.
 */
#include "onboarding/OnboardingStepModel.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using Phase = TestDeliveryState::Phase;
using S = OnboardingStep;

namespace {

// Builds a successful run from the given id and trigger source, with every other field fixed, so
// the ready-check test varies only what ReadyCheckResult::record looks at.
HeartbeatRun run(std::string id, HeartbeatTriggerSource source) {
    return HeartbeatRun(std::move(id), 1, 2, HeartbeatRun::Status::success, "2 items", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt, source, false,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

} // namespace

// done takes the same title as ready and also goes back to test; welcome goes back to itself, so
// previous never leaves the first step.
TEST(OnboardingStepModel, TitlesAndPreviousSteps) {
    const std::vector<std::tuple<S, std::string, S>> table{
        {S::welcome, "Welcome", S::welcome},
        {S::delivery, "Your brief", S::welcome},
        {S::permissions, "Connect", S::delivery},
        {S::test, "Test", S::permissions},
        {S::ready, "Ready", S::test},
        {S::done, "Ready", S::test},
    };
    // The title is streamed on a failed expectation so the message names the row that broke.
    for (const auto& [step, title, previous] : table) {
        EXPECT_EQ(OnboardingSteps::title(step), title);
        EXPECT_EQ(OnboardingSteps::previous(step), previous) << title;
    }
}

// Stored strings match case-sensitively: "ready" maps to ready, but "Ready" and "TEST" fall back
// to welcome like the empty string. Older stored names map to the step that now holds their
// screen, e.g. both consent-era names land on delivery.
TEST(OnboardingStepModel, StoredStepsMigrate) {
    const std::vector<std::pair<std::string, S>> table{
        {"", S::welcome},
        {"signIn", S::welcome},
        {"iMessageHandle", S::delivery},
        {"iMessageConsent", S::delivery},
        {"fda", S::permissions},
        {"eventKit", S::permissions},
        {"messagesAutomation", S::permissions},
        {"testReport", S::test},
        {"done", S::done},
        {"ready", S::ready},
        {"Ready", S::welcome},
        {"TEST", S::welcome},
    };
    for (const auto& [stored, step] : table)
        EXPECT_EQ(OnboardingStepMigration::migrated(stored), step) << stored;
    // "signIn" is accepted only by migration; the raw parser rejects it, so the migration table is
    // what covers names the current enum lacks.
    EXPECT_FALSE(onboardingStepFromRaw("signIn"));
}

// Leading and trailing white space is trimmed first. With an "@" the e-mail rule decides: one "@"
// only, non-empty parts, no inner space and a domain with a dot and text after it. Without one, a
// phone number needs a leading "+" and 7 to 15 digits: "+123456" (6) fails, "+1234567" (7) passes,
// 15 passes, 16 fails. Spaces, parentheses and hyphens may separate digits; dots, slashes and a
// second "+" may not.
TEST(OnboardingStepModel, ValidDestinationTable) {
    const std::vector<std::pair<std::string, bool>> table{
        {"me@example.com", true},
        {"  me@example.com \n", true},
        {"me @example.com", false},
        {"me@@example.com", false},
        {"me@ex@ample.com", false},
        {"me@example", false},
        {"@example.com", false},
        {"me@example.", false},
        {"+1@example", false}, // "@" decides: the phone rule never applies
        {"+1234567", true},
        {"+123456", false},
        {"+123456789012345", true},
        {"+1234567890123456", false},
        {"+1 (555) 123-4567", true},
        {"+1.555.123.4567", false},
        {"+1/5551234567", false},
        {"+1+5551234567", false},
        {"15551234567", false},
        {"", false},
        {"   ", false},
        {"+", false},
        {"+\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97", true}, // full width
        {"+\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7", true},                             // Arabic-Indic
        {"+1234567\xCC\x81", true},     // "7" with a combining accent: the first scalar decides
        {"\xE2\x80\x8A+1234567", true}, // hair space trimmed
        // Right-to-left marks are not white space: one before the "+" or between
        // the digits spoils a phone number; the e-mail rule takes any non-blank.
        {"\xE2\x80\x8F+15551234567", false},
        {"+1555\xE2\x80\x8F" "1234567", false},
        {"+15551234567\xE2\x80\x8F", false},
        {"\xE2\x80\x8Fme@example.com", true},
    };
    // PrintToString escapes the bytes, so a failing row with invisible characters can be told
    // apart in the output.
    for (const auto& [destination, valid] : table)
        EXPECT_EQ(OnboardingSteps::validDestination(destination), valid) << testing::PrintToString(destination);
}

// Delivery may continue only with a valid destination and consent given; permissions only when the
// flag is set and the automation value is exactly "granted", compared case-sensitively.
TEST(OnboardingStepModel, GatingPredicates) {
    EXPECT_TRUE(OnboardingSteps::canContinueDelivery("+15551234567", true));
    EXPECT_FALSE(OnboardingSteps::canContinueDelivery("+15551234567", false));
    EXPECT_FALSE(OnboardingSteps::canContinueDelivery("me@example", true));
    EXPECT_TRUE(OnboardingSteps::canContinuePermissions(true, "granted"));
    EXPECT_FALSE(OnboardingSteps::canContinuePermissions(true, "Granted"));
    EXPECT_FALSE(OnboardingSteps::canContinuePermissions(true, "unknown"));
    EXPECT_FALSE(OnboardingSteps::canContinuePermissions(false, "granted"));
}

// With no previous id and the flag set, even a new manual run is not kept; a missing run, a run
// whose id equals the previous id, and a scheduled run are dropped too. Only a manual run with a
// new id is kept.
TEST(OnboardingStepModel, ReadyCheckKeepsOnlyANewManualRun) {
    ReadyCheckResult r;
    r.record(run("A", HeartbeatTriggerSource::manual), std::nullopt, true);
    EXPECT_FALSE(r.run);
    r.record(std::nullopt, std::nullopt, false);
    EXPECT_FALSE(r.run);
    r.record(run("A", HeartbeatTriggerSource::manual), std::string("A"), false);
    EXPECT_FALSE(r.run);
    r.record(run("B", HeartbeatTriggerSource::scheduled), std::string("A"), false);
    EXPECT_FALSE(r.run);
    r.record(run("B", HeartbeatTriggerSource::manual), std::string("A"), false);
    ASSERT_TRUE(r.run);
    EXPECT_EQ(r.run->id, "B");
    r.record(std::nullopt, std::nullopt, false);
    // A later record without a run leaves the kept run in place.
    EXPECT_EQ(r.run->id, "B") << "never cleared";
}

// Only a sending state whose attempt id and destination both match the outcome moves on; a
// different attempt, a different destination, a missing attempt id, or any phase but sending
// leaves the phase as it was.
TEST(OnboardingStepModel, LateSendOutcomesChangeNothing) {
    struct Case {
        TestDeliveryState state;
        std::string attempt, destination;
        Phase expected;
    };
    // Shared starting state for the rows that vary only the outcome's attempt id or destination.
    const TestDeliveryState sending{Phase::sending, "a1", "+15551234567"};
    const std::vector<Case> table{
        {sending, "a1", "+15551234567", Phase::awaitingReceipt},
        {sending, "a2", "+15551234567", Phase::sending},
        {sending, "a1", "+15559999999", Phase::sending},
        {{Phase::sending, std::nullopt, "+15551234567"}, "a1", "+15551234567", Phase::sending},
        {{Phase::idle, "a1", "+15551234567"}, "a1", "+15551234567", Phase::idle},
        {{Phase::failed, "a1", "+15551234567"}, "a1", "+15551234567", Phase::failed},
        {{Phase::confirmed, "a1", "+15551234567"}, "a1", "+15551234567", Phase::confirmed},
    };
    // Each case is taken by value, so applySendOutcome changes a copy and the const table stays as
    // written.
    for (auto c : table) {
        c.state.applySendOutcome(c.attempt, c.destination, Phase::awaitingReceipt);
        EXPECT_EQ(c.state.phase, c.expected);
    }
}

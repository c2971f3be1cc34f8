/*
 * Exercises AppConfig over a fake defaults store and a fake clock. The tests cover first-start
 * values, removal and migration of old keys, and how the server URL depends on the build mode.
 * They also cover setter side effects, observer order and write order. Each call to the fixture's
 * make() builds a new AppConfig over whatever `defaults` points to at that moment, so a test can
 * swap stores between configs. The free functions resolveBuildMode, oauthRedirectURL and
 * OnboardingStepMigration::migrated are checked on their own with tables of inputs.
 */
#include "foundation/AppConfig.h"

#include "foundation/IMessageConsent.h"
#include "platform/UserDefaults.h"

#include "support/FakeUserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::FakeUserDefaults;

class AppConfigTest : public ::testing::Test {
protected:
    // Each test starts with an empty fake store, and assertions read it directly to see what
    // AppConfig wrote, kept or removed.
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    // Instruction edits stamp this clock's value, so the expected stamps are this start value plus
    // whatever the test advances.
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(1767225600.0);

    // The plist lookup answers only KV_SERVER_URL, and passing std::nullopt models an Info.plist
    // without that key. `defaults` is read when make() runs, not when the fixture is built.
    AppConfig make(BuildMode mode = BuildMode::shipped,
                   std::optional<std::string> plistServer = "https://plist.example") {
        AppConfig::Environment env;
        env.buildMode = mode;
        // Captures plistServer by value so the lookup stays valid after make() returns.
        env.plistLookup = [plistServer](const std::string& key) -> std::optional<std::string> {
            if (key == "KV_SERVER_URL") return plistServer;
            return std::nullopt;
        };
        env.clock = clock;
        return AppConfig(defaults, env);
    }
};

// On an empty store every getter returns its default, and the server URL comes from the plist
// lookup because the default mode is shipped.
TEST_F(AppConfigTest, FirstStartWithAnEmptyDomain) {
    auto c = make();
    EXPECT_FALSE(c.isPaused());
    EXPECT_EQ(c.userIMessageHandle(), "");
    EXPECT_EQ(c.userInstructionsAlert(), "");
    EXPECT_EQ(c.userInstructionsDontAlert(), "");
    EXPECT_EQ(c.userInstructionsUpdatedAt(), std::nullopt);
    EXPECT_FALSE(c.testMode());
    EXPECT_FALSE(c.onboardingComplete());
    EXPECT_EQ(c.onboardingStep(), OnboardingStep::welcome);
    EXPECT_FALSE(c.iMessageDeliveryUnverified());
    EXPECT_FALSE(c.imessageDeliveryConsentAccepted());
    // Reading consent on first start resolves it in memory without storing a value.
    EXPECT_FALSE(defaults->hasValue(IMessageConsent::consentKey));
    EXPECT_EQ(c.legalAcceptedVersion(), "");
    EXPECT_EQ(c.serverURL(), "https://plist.example");
    EXPECT_EQ(c.automationLastKnown(), "unknown");
    EXPECT_FALSE(c.isFullyConfigured());
}

// Construction deletes the obsolete appConfig.serverURL key instead of reading it, so the plist
// value still wins.
TEST_F(AppConfigTest, ObsoleteServerKeyIsRemoved) {
    defaults->setString("appConfig.serverURL", "https://old.example");
    auto c = make();
    EXPECT_FALSE(defaults->hasValue("appConfig.serverURL"));
    EXPECT_EQ(c.serverURL(), "https://plist.example");
}

// A KV_SERVER_URL value in defaults overrides the plist only in debug and pro builds. An all-blank
// override counts as absent, so pro falls back to the plist. With no plist value either, the URL
// is the empty string.
TEST_F(AppConfigTest, ServerURLOverrideOnlyInNonShippedBuilds) {
    defaults->setString("KV_SERVER_URL", "https://override.example");
    EXPECT_EQ(make(BuildMode::shipped).serverURL(), "https://plist.example");
    EXPECT_EQ(make(BuildMode::debug).serverURL(), "https://override.example");
    defaults->setString("KV_SERVER_URL", "   ");
    EXPECT_EQ(make(BuildMode::pro).serverURL(), "https://plist.example");
    EXPECT_EQ(make(BuildMode::pro, std::nullopt).serverURL(), "");
}

// The legacy single instructions string is copied untrimmed into the alert key and the legacy key
// is removed. This migration does not set the updated-at stamp.
TEST_F(AppConfigTest, LegacyInstructionsMigrateOnlyWhenNewKeysAreAbsent) {
    defaults->setString("appConfig.userInstructions", " legacy text ");
    auto c = make();
    EXPECT_EQ(c.userInstructionsAlert(), " legacy text ");
    EXPECT_EQ(c.userInstructionsDontAlert(), "");
    EXPECT_EQ(defaults->string("appConfig.userInstructions.alert"), " legacy text ");
    EXPECT_FALSE(defaults->hasValue("appConfig.userInstructions"));
    EXPECT_EQ(c.userInstructionsUpdatedAt(), std::nullopt);

    auto both = std::make_shared<FakeUserDefaults>();
    both->setString("appConfig.userInstructions", "legacy");
    both->setString("appConfig.userInstructions.alert", "current");
    // Repointing `defaults` makes the next make() read this store, where the alert key already
    // exists, so the legacy key is left in place.
    defaults = both;
    auto kept = make();
    EXPECT_EQ(kept.userInstructionsAlert(), "current");
    EXPECT_EQ(both->string("appConfig.userInstructions"), "legacy");
}

// With onboarding complete and no consent key, consent resolves to accepted and true is written to
// the store. An explicitly stored false is kept even though onboarding is complete.
TEST_F(AppConfigTest, ConsentFromOnboardingIsWrittenOnceAndStoredFalseStays) {
    defaults->setBool("appConfig.onboarding.complete", true);
    EXPECT_TRUE(make().imessageDeliveryConsentAccepted());
    EXPECT_EQ(defaults->object(IMessageConsent::consentKey), PlistValue(true));

    auto declined = std::make_shared<FakeUserDefaults>();
    declined->setBool("appConfig.onboarding.complete", true);
    declined->setBool(IMessageConsent::consentKey, false);
    defaults = declined;
    EXPECT_FALSE(make().imessageDeliveryConsentAccepted());
}

// Values of the right type load as stored, without trimming. A string under the date key loads as
// absent. The old step text "fda" is mapped to permissions in memory only.
TEST_F(AppConfigTest, StoredValuesLoadWithTheirDefaultsForWrongTypes) {
    defaults->setBool("appConfig.isPaused", true);
    defaults->setString("appConfig.userIMessageHandle", " me ");
    defaults->setString("appConfig.userInstructionsUpdatedAt", "not a date");
    defaults->setString("appConfig.onboarding.step", "fda");
    defaults->setString("appConfig.legalAcceptedVersion", "2026-01-01");
    defaults->setString("appConfig.automationLastKnown", "granted");
    auto c = make();
    EXPECT_TRUE(c.isPaused());
    EXPECT_EQ(c.userIMessageHandle(), " me "); // kept as stored
    EXPECT_EQ(c.userInstructionsUpdatedAt(), std::nullopt);
    EXPECT_EQ(c.onboardingStep(), OnboardingStep::permissions);
    EXPECT_EQ(defaults->string("appConfig.onboarding.step"), "fda"); // not written back
    EXPECT_EQ(c.legalAcceptedVersion(), "2026-01-01");
    EXPECT_EQ(c.automationLastKnown(), "granted");
}

// Setting identical handle text changes neither the unverified flag nor the pending test
// destination. Any textual difference, including case alone, sets the flag in memory and in
// defaults and clears the pending destination.
TEST_F(AppConfigTest, HandleChangesMarkDeliveryUnverifiedAndDropThePendingTest) {
    defaults->setString("appConfig.userIMessageHandle", "me@example.com");
    auto c = make();
    c.setPendingTestDestination("me@example.com");

    c.setUserIMessageHandle("me@example.com"); // same text: rewritten, nothing else
    EXPECT_FALSE(c.iMessageDeliveryUnverified());
    EXPECT_EQ(c.pendingTestDestination(), "me@example.com");

    c.setUserIMessageHandle("Me@example.com"); // differs only in case
    EXPECT_TRUE(c.iMessageDeliveryUnverified());
    EXPECT_TRUE(defaults->boolValue("appConfig.iMessageDeliveryUnverified"));
    EXPECT_EQ(c.pendingTestDestination(), std::nullopt);
    EXPECT_EQ(defaults->string("appConfig.userIMessageHandle"), "Me@example.com");
}

// Every instruction setter stamps the current clock time, even when the text is unchanged. The
// first edit stamps 1767225600, the repeat after +60 stamps 1767225660, and the dont-alert edit
// after +1 stamps 1767225661.
TEST_F(AppConfigTest, InstructionEditsStampTheEditTimeEvenWhenUnchanged) {
    auto c = make();
    c.setUserInstructionsAlert("family");
    EXPECT_EQ(c.userInstructionsUpdatedAt(), 1767225600.0);
    clock->advance(60);
    c.setUserInstructionsAlert("family");
    EXPECT_EQ(c.userInstructionsUpdatedAt(), 1767225660.0);
    EXPECT_EQ(defaults->date("appConfig.userInstructionsUpdatedAt"), 1767225660.0);
    clock->advance(1);
    c.setUserInstructionsDontAlert("ads");
    EXPECT_EQ(defaults->date("appConfig.userInstructionsUpdatedAt"), 1767225661.0);

    c.setUserInstructionsUpdatedAt(std::nullopt); // changes the object only
    EXPECT_EQ(defaults->date("appConfig.userInstructionsUpdatedAt"), 1767225661.0);
}

// Observers are called before and after each assignment, even one that repeats the current value.
// The second setIsPaused(true) still yields will0T and did0T, where 0 is the Property value
// reported for isPaused.
TEST_F(AppConfigTest, AssignmentsWriteTheirKeysAndNotifyBeforeAndAfter) {
    auto c = make();
    std::vector<std::string> events;
    // Reading isPaused inside the callback records whether the new value is already visible: F
    // before the first change, T after it.
    c.addWillChangeObserver([&](AppConfig::Property p) {
        events.push_back("will" + std::to_string(static_cast<int>(p)) + (c.isPaused() ? "T" : "F"));
    });
    c.addDidChangeObserver([&](AppConfig::Property p) {
        events.push_back("did" + std::to_string(static_cast<int>(p)) + (c.isPaused() ? "T" : "F"));
    });
    c.setIsPaused(true);
    c.setIsPaused(true);
    EXPECT_EQ(events, (std::vector<std::string>{"will0F", "did0T", "will0T", "did0T"}));

    c.setTestMode(true);
    c.setOnboardingComplete(true);
    c.setOnboardingStep(OnboardingStep::ready);
    // acceptLegalDisclosure stores consent as true and then the accepted legal version. The fake's
    // write log shows these as its last two writes, in that order.
    c.acceptLegalDisclosure();
    EXPECT_TRUE(defaults->boolValue("appConfig.isPaused"));
    EXPECT_TRUE(defaults->boolValue("appConfig.testMode"));
    EXPECT_TRUE(defaults->boolValue("appConfig.onboarding.complete"));
    EXPECT_EQ(defaults->string("appConfig.onboarding.step"), "ready");
    EXPECT_TRUE(defaults->boolValue(IMessageConsent::consentKey));
    EXPECT_EQ(defaults->string("appConfig.legalAcceptedVersion"), "2026-09-19");
    // writes() returns the written keys in the order they were written.
    const auto w = defaults->writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2], IMessageConsent::consentKey); // consent before the version
    EXPECT_EQ(w.back(), "appConfig.legalAcceptedVersion");
}

// resolveBuildMode trims surrounding whitespace and matches exact lowercase names. Absent, empty,
// differently cased or unknown text all resolve to shipped.
TEST(BuildModeTest, ResolvesTrimmedExactNames) {
    const std::vector<std::pair<std::optional<std::string>, BuildMode>> cases = {
        {std::nullopt, BuildMode::shipped}, {"", BuildMode::shipped},
        {" debug\n", BuildMode::debug},     {"pro", BuildMode::pro},
        {"Debug", BuildMode::shipped},      {"beta", BuildMode::shipped},
        {"shipped", BuildMode::shipped},
    };
    for (const auto& [text, mode] : cases)
        EXPECT_EQ(resolveBuildMode(text), mode) << text.value_or("<absent>");
}

// oauthRedirectURL appends "://auth-callback" to the first scheme of the first CFBundleURLTypes
// entry. A missing Info dictionary or key, or an empty types list, gives the kestrovel-mac
// fallback.
TEST(OAuthRedirectURLTest, FirstSchemeOfFirstURLTypeElseFallback) {
    using D = PlistValue::Dictionary;
    using A = PlistValue::Array;
    // Wraps a URL-types value in an Info dictionary under CFBundleURLTypes.
    auto info = [](PlistValue types) { return std::optional<PlistValue>(PlistValue(D{{"CFBundleURLTypes", types}})); };
    EXPECT_EQ(AppConfig::oauthRedirectURL(std::nullopt), "kestrovel-mac://auth-callback");
    EXPECT_EQ(AppConfig::oauthRedirectURL(PlistValue(D{})), "kestrovel-mac://auth-callback");
    EXPECT_EQ(AppConfig::oauthRedirectURL(
                  info(PlistValue(A{PlistValue(D{{"CFBundleURLSchemes", PlistValue(A{"kv", "other"})}})}))),
              "kv://auth-callback");
    // The first URL type has no schemes: a later one is not consulted.
    EXPECT_EQ(
        AppConfig::oauthRedirectURL(info(PlistValue(
            A{PlistValue(D{{"CFBundleURLName", "x"}}), PlistValue(D{{"CFBundleURLSchemes", PlistValue(A{"late"})}})}))),
        "kestrovel-mac://auth-callback");
    EXPECT_EQ(AppConfig::oauthRedirectURL(info(PlistValue(A{}))), "kestrovel-mac://auth-callback");
    // A list holding an entry of another kind is unusable as a whole, even
    // when its first entry would do.
    EXPECT_EQ(AppConfig::oauthRedirectURL(
                  info(PlistValue(A{PlistValue(D{{"CFBundleURLSchemes", PlistValue(A{"kv"})}}), PlistValue("x")}))),
              "kestrovel-mac://auth-callback");
    // A non-string entry in the schemes list also forces the fallback, even though the first
    // scheme is a usable string.
    EXPECT_EQ(AppConfig::oauthRedirectURL(
                  info(PlistValue(A{PlistValue(D{{"CFBundleURLSchemes", PlistValue(A{"kv", PlistValue(1)})}})}))),
              "kestrovel-mac://auth-callback");
}

// Stored texts of former steps collapse onto the current steps. Matching is case-sensitive, so
// "Done", empty and unknown texts all give welcome.
TEST(OnboardingStepTest, MigratesStoredStepTexts) {
    const std::vector<std::pair<std::string, OnboardingStep>> cases = {
        {"signIn", OnboardingStep::welcome},
        {"iMessageHandle", OnboardingStep::delivery},
        {"iMessageConsent", OnboardingStep::delivery},
        {"fda", OnboardingStep::permissions},
        {"eventKit", OnboardingStep::permissions},
        {"messagesAutomation", OnboardingStep::permissions},
        {"testReport", OnboardingStep::test},
        {"ready", OnboardingStep::ready},
        {"done", OnboardingStep::done},
        {"Done", OnboardingStep::welcome},
        {"", OnboardingStep::welcome},
        {"unknown", OnboardingStep::welcome},
    };
    for (const auto& [text, step] : cases)
        EXPECT_EQ(OnboardingStepMigration::migrated(text), step) << text;
    // Every current step's raw text maps back to that step, so stored current values survive
    // migration unchanged.
    for (auto step : allOnboardingSteps)
        EXPECT_EQ(OnboardingStepMigration::migrated(rawValue(step)), step);
}

} // namespace
} // namespace kestrovel

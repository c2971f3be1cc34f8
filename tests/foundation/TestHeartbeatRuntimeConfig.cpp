/*
 * Tests HeartbeatRuntimeConfig, a value snapshot loaded from a defaults store, an Info.plist
 * lookup and the build mode. The load tests check that loading never writes to the store. The
 * bundle tests build real application trees on disk under a temporary home. They override the
 * process identity so MainBundle reports a chosen executable path and arguments. From that
 * identity, isSchedulerProcess, infoPlistString and sharedDefaults decide which Info.plist and
 * which defaults domain the process uses.
 */
#include "foundation/HeartbeatRuntimeConfig.h"

#include "foundation/StandardDefaults.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"

#include "support/FakeUserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using test::FakeUserDefaults;

// Builds a lookup that answers only KV_SERVER_URL, returning server for it and nullopt for every
// other key.
HeartbeatRuntimeConfig::PlistLookup plistWith(std::optional<std::string> server) {
    return [server](const std::string& key) -> std::optional<std::string> {
        if (key == "KV_SERVER_URL") return server;
        return std::nullopt;
    };
}

// An empty store with no plist URL loads all defaults and records no writes.
TEST(HeartbeatRuntimeConfigLoad, EmptyStoreGivesDefaults) {
    FakeUserDefaults d;
    const auto c = HeartbeatRuntimeConfig::load(d, plistWith(std::nullopt), BuildMode::debug);
    EXPECT_EQ(c, HeartbeatRuntimeConfig::make("", "", std::nullopt, false, false, false));
    EXPECT_TRUE(d.writes().empty());
}

// Shipped builds use only the plist URL. Debug and pro builds prefer the trimmed stored URL and
// fall back to the trimmed plist value when the stored one is blank or absent, else the empty
// string.
TEST(HeartbeatRuntimeConfigLoad, ServerURLAndTestModeFollowTheBuildMode) {
    struct Case {
        BuildMode mode;
        std::optional<std::string> stored;
        std::optional<std::string> plist;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {BuildMode::shipped, "https://defaults.example", "https://plist.example", "https://plist.example"},
        {BuildMode::debug, "https://defaults.example", "https://plist.example", "https://defaults.example"},
        {BuildMode::pro, " https://defaults.example\n", "https://plist.example", "https://defaults.example"},
        {BuildMode::debug, " \n\t", " https://plist.example ", "https://plist.example"},
        {BuildMode::debug, std::nullopt, std::nullopt, ""},
        {BuildMode::shipped, "https://defaults.example", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        FakeUserDefaults d;
        if (c.stored) d.setString("KV_SERVER_URL", *c.stored);
        // testMode is stored as true in every case, so the loaded flag shows the build-mode gate:
        // it stays true only when the build is not shipped.
        d.setBool("appConfig.testMode", true);
        const auto config = HeartbeatRuntimeConfig::load(d, plistWith(c.plist), c.mode);
        EXPECT_EQ(config.serverURL, c.expected) << rawValue(c.mode);
        EXPECT_EQ(config.testMode, c.mode != BuildMode::shipped) << rawValue(c.mode);
    }
}

// The handle and alert text are trimmed, and the legacy instructions key is not read. With
// onboarding complete, consent resolves to true without being written. A stored false overrides
// that.
TEST(HeartbeatRuntimeConfigLoad, TrimsHandleAndInstructionsAndResolvesConsent) {
    FakeUserDefaults d;
    d.setString("appConfig.userIMessageHandle", "  +15551234567\n");
    d.setString("appConfig.userInstructions.alert", "  family  ");
    d.setString("appConfig.userInstructions", "legacy is never read here");
    d.setBool("appConfig.onboarding.complete", true);
    d.setBool("appConfig.isPaused", true);
    const auto c = HeartbeatRuntimeConfig::load(d, plistWith(std::nullopt), BuildMode::shipped);
    EXPECT_EQ(c.userIMessageHandle, "+15551234567");
    ASSERT_TRUE(c.userInstructions);
    EXPECT_EQ(c.userInstructions->alert, "family");
    EXPECT_EQ(c.userInstructions->dontAlert, std::nullopt);
    EXPECT_TRUE(c.imessageDeliveryConsentAccepted); // onboarding done before consent existed
    EXPECT_TRUE(c.isPaused);
    EXPECT_FALSE(d.hasValue("appConfig.imessageDeliveryConsentAccepted")); // nothing written

    d.setBool("appConfig.imessageDeliveryConsentAccepted", false);
    EXPECT_FALSE(
        HeartbeatRuntimeConfig::load(d, plistWith(std::nullopt), BuildMode::shipped).imessageDeliveryConsentAccepted);
}

// Both texts are trimmed and blank ones become nullopt. When both are blank, the whole result is
// nullopt.
TEST(HeartbeatRuntimeConfigLoad, BuildUserInstructions) {
    using U = UserInstructions;
    struct Case {
        std::string alert, dontAlert;
        std::optional<U> expected;
    };
    const std::vector<Case> cases = {
        {"", "", std::nullopt},
        {" \n ", "\t", std::nullopt},
        {"  word  ", "", U{"word", std::nullopt}},
        {"", " skip ads ", U{std::nullopt, "skip ads"}},
        {"a", "b", U{"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeartbeatRuntimeConfig::buildUserInstructions(c.alert, c.dontAlert), c.expected)
            << "'" << c.alert << "' '" << c.dontAlert << "'";
}

// A bundle tree on disk: Kestrovel.app with the helper inside LoginItems.
class BundleLayoutTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir dir;
    // The application's Contents folder. The helper's bundle sits below it in Library/LoginItems.
    fs::path app() const { return dir.path() / "Kestrovel.app" / "Contents"; }
    fs::path helper() const { return app() / "Library" / "LoginItems" / "KestrovelScheduler.app" / "Contents"; }

    static void writePlist(const fs::path& file, PlistValue::Dictionary entries) {
        fs::create_directories(file.parent_path());
        test::writeFile(file, PropertyList::serializeBinary(PlistValue(std::move(entries))));
    }
    // The application's plist holds a server URL, a build mode and a non-string value. The
    // helper's plist has a key the application lacks, which shows which file a lookup read.
    void SetUp() override {
        writePlist(app() / "Info.plist", {{"CFBundleIdentifier", "app.kestrovel.mac"},
                                          {"KV_SERVER_URL", "https://app.example"},
                                          {"BUILD_MODE", "debug"},
                                          {"NotText", PlistValue(true)}});
        writePlist(helper() / "Info.plist", {{"CFBundleIdentifier", "app.kestrovel.mac.scheduler"},
                                             {"KV_SUPABASE_URL", "https://auth.example"}});
    }
    void TearDown() override { platform::MainBundle::overrideProcessIdentity(std::nullopt); }
    // Sets the executable path and arguments that MainBundle reports for this process.
    static void runAs(const fs::path& exe, std::vector<std::string> args) {
        platform::MainBundle::overrideProcessIdentity(platform::ProcessIdentity{exe, std::move(args)});
    }
};

// From the helper's executable, lookups read the enclosing application's Info.plist, so the
// helper-only key is absent. A non-string value also reads as nullopt. sharedDefaults opens the
// application's domain.
TEST_F(BundleLayoutTest, HelperReadsTheEnclosingApplicationsInfoPlistAndDomain) {
    const fs::path exe = helper() / "MacOS" / "KestrovelScheduler";
    runAs(exe, {exe.string()});
    EXPECT_TRUE(HeartbeatRuntimeConfig::isSchedulerProcess());
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("KV_SERVER_URL"), "https://app.example");
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("CFBundleIdentifier"), "app.kestrovel.mac");
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("KV_SUPABASE_URL"), std::nullopt);
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("NotText"), std::nullopt);

    // Written by the application, read by the helper through the shared domain.
    PlistFileUserDefaults("app.kestrovel.mac").setString("appConfig.userIMessageHandle", "me@example.com");
    auto shared = HeartbeatRuntimeConfig::sharedDefaults();
    EXPECT_EQ(shared->string("appConfig.userIMessageHandle"), "me@example.com");
}

// A truncated binary preferences file loads as defaults on every run, with the server URL still
// taken from the application's Info.plist. Only one warning is logged across all three loads.
TEST_F(BundleLayoutTest, DamagedSettingsFileGivesDefaultsAndOneLoggedWarning) {
    const fs::path exe = helper() / "MacOS" / "KestrovelScheduler";
    runAs(exe, {exe.string()});
    const fs::path prefs = home.library() / "Preferences";
    fs::create_directories(prefs);
    test::writeFile(prefs / "app.kestrovel.mac.plist", "bplist00\x01\x02 truncated");

    test::LogCapture capture;
    const auto lookup = HeartbeatRuntimeConfig::defaultPlistLookup();
    for (int run = 0; run < 3; ++run) {
        const auto c =
            HeartbeatRuntimeConfig::load(*HeartbeatRuntimeConfig::sharedDefaults(), lookup, BuildMode::debug);
        EXPECT_EQ(c, HeartbeatRuntimeConfig::make("https://app.example", "", std::nullopt, false, false, false));
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::warning);

    // The application's next write replaces the damaged file.
    PlistFileUserDefaults("app.kestrovel.mac", {}, [](const std::string&) {}).setBool("appConfig.isPaused", true);
    // Once rewritten, the file parses again and the stored flag is seen.
    EXPECT_TRUE(
        HeartbeatRuntimeConfig::load(*HeartbeatRuntimeConfig::sharedDefaults(), lookup, BuildMode::debug).isPaused);
}

// Run as the application itself, the process is not the scheduler, reads its own Info.plist, and
// its standard domain is its bundle identifier.
TEST_F(BundleLayoutTest, ApplicationReadsItsOwnInfoPlistAndDomain) {
    const fs::path exe = app() / "MacOS" / "Kestrovel";
    runAs(exe, {exe.string()});
    EXPECT_FALSE(HeartbeatRuntimeConfig::isSchedulerProcess());
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("KV_SERVER_URL"), "https://app.example");
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("Missing"), std::nullopt);
    EXPECT_EQ(StandardDefaults::standardDomain(), "app.kestrovel.mac");
}

// The helper's bundle identifier marks the scheduler whatever the executable is called. Otherwise
// the name KestrovelScheduler marks it only when it comes from the first argument. With no
// arguments the name check fails even though the path ends in that name.
TEST_F(BundleLayoutTest, SchedulerIsRecognisedByIdentifierOrExecutableName) {
    // Identifier of the helper, any executable name.
    fs::path exe = helper() / "MacOS" / "renamed";
    runAs(exe, {});
    EXPECT_TRUE(HeartbeatRuntimeConfig::isSchedulerProcess());
    // Another identifier but the helper's executable name.
    writePlist(dir.path() / "Other.app" / "Contents" / "Info.plist", {{"CFBundleIdentifier", "com.example.other"}});
    exe = dir.path() / "Other.app" / "Contents" / "MacOS" / "KestrovelScheduler";
    runAs(exe, {exe.string()});
    EXPECT_TRUE(HeartbeatRuntimeConfig::isSchedulerProcess());
    runAs(exe, {});
    EXPECT_FALSE(HeartbeatRuntimeConfig::isSchedulerProcess());
    runAs(dir.path() / "tool", {"./bin/Kestrovel"});
    EXPECT_FALSE(HeartbeatRuntimeConfig::isSchedulerProcess());
}

// When the helper's bundle is renamed, it reads its own Info.plist and uses its own identifier's
// domain.
TEST_F(BundleLayoutTest, MisplacedHelpersFallBackToTheirOwnDomain) {
    // Bundle folder renamed: the helper reads its own Info.plist.
    const fs::path renamed = dir.path() / "Copy.app" / "Contents";
    writePlist(renamed / "Info.plist", {{"CFBundleIdentifier", "app.kestrovel.mac.scheduler"}});
    fs::path exe = renamed / "MacOS" / "KestrovelScheduler";
    runAs(exe, {exe.string()});
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("CFBundleIdentifier"), "app.kestrovel.mac.scheduler");
    PlistFileUserDefaults("app.kestrovel.mac").setString("k", "app");
    PlistFileUserDefaults("app.kestrovel.mac.scheduler").setString("k", "helper");
    EXPECT_EQ(HeartbeatRuntimeConfig::sharedDefaults()->string("k"), "helper");

    // Named KestrovelScheduler.app but not inside an application.
    const fs::path loose = dir.path() / "KestrovelScheduler.app" / "Contents";
    writePlist(loose / "Info.plist", {{"CFBundleIdentifier", "app.kestrovel.mac.scheduler"}});
    exe = loose / "MacOS" / "KestrovelScheduler";
    runAs(exe, {exe.string()});
    // A KestrovelScheduler.app that is not inside an application yields no Info.plist value, yet
    // sharedDefaults still resolves to the helper's domain.
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("CFBundleIdentifier"), std::nullopt);
    EXPECT_EQ(HeartbeatRuntimeConfig::sharedDefaults()->string("k"), "helper");
}

// With no executable path, the walk starts from the first argument and resolves the ".." segment.
// With neither a path nor arguments, no Info.plist is found.
TEST_F(BundleLayoutTest, WalkUsesTheFirstArgumentWhenThereIsNoExecutablePath) {
    platform::MainBundle::overrideProcessIdentity(platform::ProcessIdentity{
        std::nullopt, {(helper() / "MacOS" / ".." / "MacOS" / "KestrovelScheduler").string()}});
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("KV_SERVER_URL"), "https://app.example");
    platform::MainBundle::overrideProcessIdentity(platform::ProcessIdentity{std::nullopt, {}});
    EXPECT_EQ(HeartbeatRuntimeConfig::infoPlistString("KV_SERVER_URL"), std::nullopt);
}

} // namespace
} // namespace kestrovel

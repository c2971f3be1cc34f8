/*
 * Tests the process-wide Telemetry facade, the install identifier from DeviceIdentity, and the
 * fallback to CrashReporting when no telemetry client is installed. Telemetry holds global state,
 * so the fixture resets it before and after each test, sets an environment of a scheduler flag,
 * plist lookup and install id, and then installs a RecordingTelemetryClient whose events and
 * breadcrumbs the tests read back. The cases cover event message and tag layout, which parts are
 * redacted, dropping while no client is running, build-mode normalization, category raw values,
 * and creating, keeping and sharing the install UUID.
 */
#include "foundation/CrashReporting.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"

#include "support/FakeUserDefaults.h"
#include "support/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace kestrovel;
using Category = Telemetry::Category;

namespace {

class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Telemetry::resetForTesting();
        client = std::make_shared<test::RecordingTelemetryClient>();
        useEnvironment(false, {{"BUILD_MODE", "pro"}, {"CFBundleShortVersionString", "2.4"}});
        Telemetry::setClient(client);
    }
    void TearDown() override { Telemetry::resetForTesting(); }

    // The three callables answer whether this process is the scheduler, look up a plist key with
    // nullopt for absent keys, and return a fixed install id.
    void useEnvironment(bool scheduler, std::map<std::string, std::string> plist) {
        Telemetry::setEnvironment({[scheduler] { return scheduler; },
                                   [plist](const std::string& key) -> std::optional<std::string> {
                                       auto it = plist.find(key);
                                       if (it == plist.end()) return std::nullopt;
                                       return it->second;
                                   },
                                   [] { return std::string("INSTALL-1"); }});
    }

    std::shared_ptr<test::RecordingTelemetryClient> client;
};

} // namespace

// The message is "<category raw value>: <code>". Tags keep this fixed order. process_role is "app"
// because the fixture's scheduler flag is false, device_uuid comes from the environment's install
// id, and with no detail there are no extras.
TEST_F(TelemetryTest, OperationalFailureEventCarriesItsTagsInOrder) {
    Telemetry::captureOperationalFailure(Category::heartbeatClaim, "failed");
    auto events = client->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "heartbeat.claim: failed");
    EXPECT_EQ(events[0].level, Telemetry::Level::warning);
    using Tags = decltype(events[0].tags);
    EXPECT_EQ(events[0].tags, (Tags{{"category", "heartbeat.claim"},
                                    {"error_code", "failed"},
                                    {"process_role", "app"},
                                    {"build_mode", "pro"},
                                    {"app_version", "2.4"},
                                    {"device_uuid", "INSTALL-1"}}));
    EXPECT_TRUE(events[0].extras.empty());
}

// The error code goes unredacted into both the message and tags[1], the error_code tag. Only the
// detail passes through Log::redact into a "detail" extra, and an empty detail still yields that
// extra with an empty value.
TEST_F(TelemetryTest, OnlyTheDetailIsRedacted) {
    const std::string code = "user@example.com token=abc";
    Telemetry::captureOperationalFailure(Category::auth, code, std::string("sent to me@example.com"));
    Telemetry::captureOperationalFailure(Category::auth, "x", std::string(""));
    auto events = client->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "auth: " + code);
    EXPECT_EQ(events[0].tags[1].second, code);
    ASSERT_EQ(events[0].extras.size(), 1u);
    EXPECT_EQ(events[0].extras[0].second, Log::redact("sent to me@example.com"));
    EXPECT_NE(events[0].extras[0].second.find("<email>"), std::string::npos);
    EXPECT_EQ(events[1].extras, (decltype(events[1].extras){{"detail", ""}}));

    // Breadcrumbs use the category raw value and have their message redacted.
    Telemetry::captureBreadcrumb(Category::helper, "to me@example.com", Telemetry::Level::info);
    ASSERT_EQ(client->breadcrumbs().size(), 1u);
    EXPECT_EQ(client->breadcrumbs()[0].category, "helper");
    EXPECT_EQ(client->breadcrumbs()[0].message, Log::redact("to me@example.com"));
}

// Events are dropped while the client reports not running, and also after the client is cleared
// when no crash reporter is running. The test keeps its own pointer, so it can still inspect the
// client.
TEST_F(TelemetryTest, NothingHappensWhileTheClientIsNotRunning) {
    client->running = false;
    Telemetry::captureOperationalFailure(Category::scheduler, "lock_failed");
    Telemetry::captureBreadcrumb(Category::scheduler, "m", Telemetry::Level::error);
    Telemetry::setClient(nullptr);
    Telemetry::captureOperationalFailure(Category::scheduler, "lock_failed");
    EXPECT_TRUE(client->events().empty());
    EXPECT_TRUE(client->breadcrumbs().empty());
}

TEST_F(TelemetryTest, BuildModeVersionAndRole) {
    struct Row {
        std::optional<std::string> buildMode;
        const char* expected;
    };
    // The value is trimmed and matched case-sensitively against "debug" and "pro". Anything else,
    // including empty or absent, becomes "shipped"; " debug \n" gives "debug" but "Debug" gives
    // "shipped".
    const Row rows[] = {{" debug \n", "debug"}, {"Debug", "shipped"},      {"pro", "pro"},
                        {"", "shipped"},        {std::nullopt, "shipped"}, {"beta", "shipped"}};
    for (const auto& row : rows) {
        std::map<std::string, std::string> plist;
        if (row.buildMode) plist["BUILD_MODE"] = *row.buildMode;
        useEnvironment(true, plist);
        EXPECT_EQ(Telemetry::buildMode(), row.expected) << row.buildMode.value_or("<none>");
    }
    // The last environment has no CFBundleShortVersionString, so the version falls back to "0",
    // and its scheduler flag makes the role "scheduler".
    EXPECT_EQ(Telemetry::appVersion(), "0");
    EXPECT_EQ(Telemetry::processRole(), "scheduler");
}

TEST(TelemetryCategory, RawValuesRoundTripExactly) {
    const char* raws[] = {"heartbeat.sort",
                          "heartbeat.sort_deep",
                          "heartbeat.rank",
                          "heartbeat.delivery",
                          "heartbeat.provider",
                          "heartbeat.claim",
                          "heartbeat.kill_switch",
                          "heartbeat.watermark",
                          "heartbeat.body_fetch",
                          "scheduler",
                          "auth",
                          "helper"};
    // Relies on the enum values 0 to 11 being declared in the same order as raws. The reverse
    // lookup is exact and case-sensitive.
    for (int i = 0; i < 12; ++i) {
        auto c = static_cast<Category>(i);
        EXPECT_EQ(Telemetry::rawValue(c), raws[i]);
        EXPECT_EQ(Telemetry::categoryFromRawValue(raws[i]), c);
    }
    EXPECT_FALSE(Telemetry::categoryFromRawValue("heartbeatSort"));
    EXPECT_FALSE(Telemetry::categoryFromRawValue("Auth"));
}

// A fresh ID is 36 uppercase hex characters with dashes at 8, 13, 18 and 23 and a '4' at index 14.
// It is written under userDefaultsKey and returned as stored on later calls, while a separate
// store gets a different ID.
TEST(DeviceIdentity, CreatedOnceThenReturnedAsStored) {
    test::FakeUserDefaults defaults;
    auto first = DeviceIdentity::installUUID(defaults);
    ASSERT_EQ(first.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u})
        EXPECT_EQ(first[i], '-');
    for (char c : first)
        EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(first[14], '4');
    EXPECT_EQ(defaults.string(DeviceIdentity::userDefaultsKey), first);
    EXPECT_EQ(DeviceIdentity::installUUID(defaults), first);

    test::FakeUserDefaults other;
    EXPECT_NE(DeviceIdentity::installUUID(other), first);
}

// Any non-empty string is kept as it is, even lowercase or not in UUID form. An empty string, a
// date or data is replaced by a new 36-character ID that is written back.
TEST(DeviceIdentity, StoredValuesAreKeptUnlessEmptyOrNotText) {
    struct Row {
        PlistValue stored;
        std::optional<std::string> kept;
    };
    const Row rows[] = {
        {PlistValue("abc"), "abc"},
        {PlistValue("0f6a3c1e-5b7d-4e2a-9c11-3d5e7f9a1b2c"), "0f6a3c1e-5b7d-4e2a-9c11-3d5e7f9a1b2c"},
        {PlistValue(""), std::nullopt},
        {PlistValue(PlistDate{1.0}), std::nullopt},
        {PlistValue(PlistData{}), std::nullopt},
    };
    for (const auto& row : rows) {
        test::FakeUserDefaults defaults;
        defaults.set(DeviceIdentity::userDefaultsKey, row.stored);
        auto id = DeviceIdentity::installUUID(defaults);
        if (row.kept) {
            EXPECT_EQ(id, *row.kept);
        } else {
            EXPECT_EQ(id.size(), 36u);
            EXPECT_EQ(defaults.string(DeviceIdentity::userDefaultsKey), id);
        }
    }
}

// The jthreads join when the block closes, before seen is read. All eight first reads must agree,
// so creating and storing the ID cannot race into two different values.
TEST(DeviceIdentity, ConcurrentFirstReadsSeeOneValue) {
    test::FakeUserDefaults defaults;
    std::vector<std::string> seen(8);
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < 8; ++i)
            readers.emplace_back([&, i] { seen[i] = DeviceIdentity::installUUID(defaults); });
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

namespace {
// Records every message passed to captureMessage, in order.
class MessageRecorder final : public CrashReportingClient {
public:
    void captureMessage(const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};
} // namespace

// After the reset no telemetry client is installed, so events reach CrashReporting only between
// start and stop; events before and after are dropped, leaving one message.
TEST(TelemetryCrashReporting, WithoutAnInstalledClientEventsGoToTheRunningCrashReporter) {
    Telemetry::resetForTesting();
    Telemetry::captureOperationalFailure(Category::helper, "self_test_failed"); // not started: dropped
    auto recorder = std::make_shared<MessageRecorder>();
    CrashReporting::start(recorder);
    Telemetry::captureOperationalFailure(Category::helper, "self_test_failed");
    CrashReporting::stop();
    Telemetry::captureOperationalFailure(Category::helper, "after_stop");
    EXPECT_EQ(recorder->messages, std::vector<std::string>{"helper: self_test_failed"});
}

#include "CrashCollectorStandIn.h"
#include "app/CrashReporter.h"
#include "app/SentryConfig.h"
#include "app/SentryDsn.h"
#include "app/SentryRedactor.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "server/HttpSession.h"
#include "support/FakeUserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace kestrovel {
namespace {

using standin::CrashCollectorStandIn;

SentryConfig::PlistLookup plist(std::map<std::string, std::string> values) {
    return [values](const std::string& key) -> std::optional<std::string> {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(SentryConfigTest, DsnLookupOrderAndBuildModeGate) {
    test::FakeUserDefaults defaults;
    auto bundle = plist({{"KV_SENTRY_DSN", " https://k@plist.example/1 \n"}});
    defaults.set("KV_SENTRY_DSN", PlistValue(std::string("   ")));
    EXPECT_EQ(SentryConfig::loadDSN(bundle, defaults, BuildMode::debug), "https://k@plist.example/1");
    defaults.set("KV_SENTRY_DSN", PlistValue(std::string("https://k@defaults.example/2")));
    EXPECT_EQ(SentryConfig::loadDSN(bundle, defaults, BuildMode::pro), "https://k@defaults.example/2");
    // A shipped build reports only where its bundle says.
    EXPECT_EQ(SentryConfig::loadDSN(bundle, defaults, BuildMode::shipped), "https://k@plist.example/1");
    EXPECT_EQ(SentryConfig::loadDSN(plist({}), test::FakeUserDefaults{}, BuildMode::debug), std::nullopt);

    EXPECT_EQ(SentryConfig::releaseName(plist({})), "kestrovel-mac@0+0");
    EXPECT_EQ(SentryConfig::releaseName(plist({{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "212"}})),
              "kestrovel-mac@1.4.0+212");
}

TEST(SentryDsnTest, ParsesUsableDsnsOnly) {
    auto dsn = SentryDsn::parse("https://a1b2:secret@o45.ingest.us.sentry.io/4505");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->publicKey, "a1b2");
    EXPECT_EQ(dsn->envelopeURL(), "https://o45.ingest.us.sentry.io/api/4505/envelope/");
    EXPECT_EQ(SentryDsn::parse("https://key@example.com/sentry/42")->envelopeURL(),
              "https://example.com/sentry/api/42/envelope/");
    EXPECT_EQ(SentryDsn::parse("http://key@127.0.0.1:9000/7")->envelopeURL(), "http://127.0.0.1:9000/api/7/envelope/");
    for (const char* bad :
         {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1", "https://k@h", "https://k@h/",
          "http://k@example.com/1", "https://k\r\nX: y@h/1", "https://k@h/1?x=y"})
        EXPECT_FALSE(SentryDsn::parse(bad)) << bad;
}

TEST(SentryRedactorTest, SensitiveKeysNestedValuesAndCase) {
    Json extra = Json::parse(R"({
        "subject": "Lease renewal!",
        "count": 3,
        "Subject": "Dinner plans",
        "note": "write to dana@example.com",
        "nested": {"body": "call me tonight", "deeper": [{"FROM": "Dana"}], "ok": true},
        "snippet": ["first secret", "second"]
    })");
    Json out = SentryRedactor::scrub(extra);
    EXPECT_EQ(out["subject"], "<subject:14>");
    EXPECT_EQ(out["count"], 3);
    EXPECT_EQ(out["Subject"], "<Subject:12>");
    EXPECT_EQ(out["note"].get<std::string>().find("dana@example.com"), std::string::npos);
    EXPECT_EQ(out["nested"]["body"], "<body:15>");
    EXPECT_EQ(out["nested"]["deeper"][0]["FROM"], "<FROM:4>");
    EXPECT_EQ(out["nested"]["ok"], true);
    EXPECT_EQ(out["snippet"], Json::array({"<snippet:12>", "<snippet:6>"}));
    // Keys stay in their order.
    EXPECT_EQ(out.begin().key(), "subject");
}

TEST(SentryRedactorTest, EventKeepsOnlyTheRedactedFormattedMessage) {
    Json event = Json::parse(R"({"message": {"message": "hi %s", "params": ["dana@example.com"],
        "formatted": "hi dana@example.com"}, "exception": {"values": [{"type": "E", "value": "token for dana@example.com"}]},
        "tags": {"category": "auth"}})");
    SentryRedactor::scrubEvent(event);
    EXPECT_FALSE(event.contains("message"));
    ASSERT_TRUE(event["logentry"].is_object());
    EXPECT_EQ(event["logentry"].size(), 1u);
    EXPECT_EQ(event["logentry"]["formatted"].get<std::string>().find("dana@"), std::string::npos);
    EXPECT_EQ(event["exception"]["values"][0]["value"].get<std::string>().find("dana@"), std::string::npos);
    EXPECT_EQ(event["tags"]["category"], "auth");
}

CrashReporter::Options options() {
    CrashReporter::Options o;
    o.release = "kestrovel-mac@1.4.0+212";
    o.appVersion = "1.4.0";
    o.buildNumber = "212";
    o.requestTimeoutSeconds = 5;
    return o;
}

struct ReporterRig {
    CrashCollectorStandIn collector;
    std::shared_ptr<CrashReporter> reporter;

    explicit ReporterRig(CrashReporter::Options o = options()) {
        o.dsn = *SentryDsn::parse(collector.dsn());
        reporter = std::make_shared<CrashReporter>(o, std::make_shared<CurlHttpSession>(), nullptr);
    }
    std::vector<CrashCollectorStandIn::Item> items(const std::string& type) {
        EXPECT_TRUE(reporter->flush(10));
        std::vector<CrashCollectorStandIn::Item> out;
        for (const auto& e : collector.envelopes())
            for (const auto& i : e.items)
                if (i.type == type) out.push_back(i);
        return out;
    }
};

TEST(CrashReporterTest, EnvelopesCarryScrubbedEventsAndSession) {
    ReporterRig rig;
    for (int i = 0; i < 60; ++i)
        rig.reporter->addBreadcrumb(
            {Telemetry::Level::info, "auth", "crumb " + std::to_string(i) + " dana@example.com"});
    rig.reporter->captureMessage(Telemetry::Event{"heartbeat.claim: failed",
                                                  Telemetry::Level::warning,
                                                  {{"category", "heartbeat.claim"}, {"error_code", "failed"}},
                                                  {{"detail", "HTTP 503"}, {"subject", "Lease renewal!"}}});
    auto events = rig.items("event");
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0].payload;
    EXPECT_EQ(e["level"], "warning");
    EXPECT_EQ(e["release"], "kestrovel-mac@1.4.0+212");
    EXPECT_EQ(e["environment"], "production");
    EXPECT_EQ(e["logentry"]["formatted"], "heartbeat.claim: failed");
    EXPECT_EQ(e["tags"]["error_code"], "failed");
    EXPECT_EQ(e["extra"]["detail"], "HTTP 503");
    EXPECT_EQ(e["extra"]["subject"], "<subject:14>");
    EXPECT_EQ(e["breadcrumbs"]["values"].size(), 50u);
    EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"].get<std::string>().rfind("crumb 10 ", 0), 0u);
    EXPECT_FALSE(e["threads"]["values"][0]["stacktrace"]["frames"].empty());
    for (const auto& raw : rig.collector.rawBodies())
        EXPECT_EQ(raw.find("dana@example.com"), std::string::npos);
    EXPECT_EQ(rig.collector.envelopes().front().header.value("sdk", Json::object()).value("name", ""), "kestrovel.cpp");

    auto sessions = rig.items("session");
    ASSERT_GE(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].payload["init"], true);
    EXPECT_EQ(sessions[0].payload["status"], "ok");
    EXPECT_EQ(sessions[0].payload["attrs"]["release"], "kestrovel-mac@1.4.0+212");

    auto* collector = &rig.collector;
    rig.reporter.reset(); // quitting ends the session
    auto last = collector->envelopes().back();
    ASSERT_EQ(last.items.size(), 1u);
    EXPECT_EQ(last.items[0].payload["status"], "exited");
}

TEST(CrashReporterTest, RateLimitDropsAndServerErrorsDoNotStopReporting) {
    ReporterRig rig;
    rig.reporter->flush(10);
    rig.collector.setMode(CrashCollectorStandIn::Mode::serverError);
    rig.reporter->captureMessage("first");
    rig.reporter->flush(10);
    rig.collector.setMode(CrashCollectorStandIn::Mode::accept);
    rig.reporter->captureMessage("second");
    EXPECT_EQ(rig.items("event").size(), 1u);

    rig.collector.setMode(CrashCollectorStandIn::Mode::rateLimited);
    rig.reporter->captureMessage("limited");
    rig.reporter->flush(10);
    const int before = rig.collector.requestCount();
    rig.collector.setMode(CrashCollectorStandIn::Mode::accept);
    rig.reporter->captureMessage("dropped while limited");
    rig.reporter->flush(10);
    EXPECT_EQ(rig.collector.requestCount(), before);
}

TEST(CrashReporterTest, AHangingCollectorNeverBlocksTheCaller) {
    auto o = options();
    o.requestTimeoutSeconds = 1;
    ReporterRig rig(o);
    rig.reporter->flush(10);
    rig.collector.setMode(CrashCollectorStandIn::Mode::hang, 30);
    rig.reporter->captureMessage("the worker is now stuck on this one");
    // Capturing while the worker waits on the collector, and past the queue's
    // cap, returns without touching the network.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        rig.reporter->captureMessage("line " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Quitting gives the collector a short grace, then cuts it off.
    const auto quit = std::chrono::steady_clock::now();
    rig.reporter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(10));
}

TEST(CrashReporterTest, StartUpGatesAndTheLogSeam) {
    test::LogCapture log;
    EXPECT_FALSE(CrashReporter::start({true, std::string("http://k@127.0.0.1:1/1"), options(), nullptr, nullptr}));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_FALSE(CrashReporter::start({false, std::nullopt, options(), nullptr, nullptr}));
    EXPECT_TRUE(log.contains("[sentry] DSN not configured — error reporting disabled"));
    EXPECT_FALSE(CrashReporter::start({false, std::string("https://nokey.example/1"), options(), nullptr, nullptr}));
    EXPECT_FALSE(CrashReporting::isEnabled());

    CrashCollectorStandIn collector;
    auto reporter =
        CrashReporter::start({false, collector.dsn(), options(), std::make_shared<CurlHttpSession>(), nullptr});
    ASSERT_TRUE(reporter);
    EXPECT_TRUE(log.contains("[sentry] initialized in environment=production"));
    Log::error("sync failed for dana@example.com");
    Telemetry::captureOperationalFailure(Telemetry::Category::auth, "remote_signout_failed", "timed out");
    ASSERT_TRUE(reporter->flush(10));
    CrashReporting::stop();
    Telemetry::setClient(nullptr);

    std::vector<std::string> messages;
    for (const auto& e : collector.envelopes())
        for (const auto& i : e.items)
            if (i.type == "event") messages.push_back(i.payload["logentry"]["formatted"]);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("sync failed"), std::string::npos);
    EXPECT_EQ(messages[0].find("dana@example.com"), std::string::npos);
    EXPECT_EQ(messages[1], "auth: remote_signout_failed");
}

TEST(CrashCollectorTest, RejectsMalformedEnvelopes) {
    EXPECT_FALSE(CrashCollectorStandIn::parse("not json\n"));
    EXPECT_FALSE(CrashCollectorStandIn::parse("{}\n{\"type\":\"event\",\"length\":99}\n{}\n"));
    auto ok = CrashCollectorStandIn::parse(CrashReporter::envelope(Json::object(), "event", Json{{"a", "b\nc"}}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->items.at(0).payload["a"], "b\nc");
}

} // namespace
} // namespace kestrovel

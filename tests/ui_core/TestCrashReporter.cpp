#include "CrashCollectorStandIn.h"
#include "app/CrashReporter.h"
#include "app/CrashReporterDebugImages.h"
#include "app/CrashReporterSignalHandler.h"
#include "app/SentryDsn.h"
#include "app/SentryRateLimits.h"
#include "app/SentryRedactor.h"
#include "foundation/DateKit.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "platform/ProcessRunner.h"
#include "server/HttpSession.h"
#include "support/FakeUserDefaults.h"
#include "support/TestSupport.h"
#include "uikit/SentryConfig.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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

// Whether every address lies in one of the images the event lists.
::testing::AssertionResult framesLieInImages(const nlohmann::json& frames, const nlohmann::json& images) {
    if (frames.empty() || images.empty()) return ::testing::AssertionFailure() << "no frames or no images";
    for (const auto& frame : frames) {
        const auto pc = std::stoull(frame["instruction_addr"].get<std::string>(), nullptr, 16);
        bool inside = false;
        for (const auto& image : images) {
            const auto base = std::stoull(image["image_addr"].get<std::string>(), nullptr, 16);
            inside = inside || (pc >= base && pc < base + image["image_size"].get<std::uint64_t>());
        }
        if (!inside) return ::testing::AssertionFailure() << frame << " lies in no image";
    }
    return ::testing::AssertionSuccess();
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
    EXPECT_TRUE(framesLieInImages(e["threads"]["values"][0]["stacktrace"]["frames"], e["debug_meta"]["images"]));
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
    for (auto failure : {CrashCollectorStandIn::Mode::serverError, CrashCollectorStandIn::Mode::unavailable,
                         CrashCollectorStandIn::Mode::reset}) {
        rig.collector.setMode(failure);
        rig.reporter->captureMessage("lost");
        rig.reporter->flush(10);
    }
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

// The real transport, telling the test when a request is under way and when it ended.
class WatchedSession final : public HttpSession {
public:
    HttpResponse send(const HttpRequest& request, std::stop_token stop) override {
        change([this] { ++m_started; });
        struct Ended {
            WatchedSession* session;
            ~Ended() {
                session->change([s = session] { ++s->m_ended; });
            }
        } ended{this};
        return m_inner.send(request, stop);
    }
    bool waitUntilStarted(int count, std::chrono::seconds backstop) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, backstop, [&] { return m_started >= count; });
    }
    std::pair<int, int> startedAndEnded() const {
        std::lock_guard lock(m_mutex);
        return {m_started, m_ended};
    }

private:
    template <typename F> void change(F f) {
        {
            std::lock_guard lock(m_mutex);
            f();
        }
        m_changed.notify_all();
    }
    CurlHttpSession m_inner;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
    int m_ended = 0;
};

TEST(CrashReporterTest, AHangingCollectorNeverBlocksTheCaller) {
    // The collector never answers and the request's own limit is out of
    // reach: only quitting can end the worker's first request.
    CrashCollectorStandIn collector;
    collector.setMode(CrashCollectorStandIn::Mode::hang, 3600);
    auto o = options();
    o.requestTimeoutSeconds = 3600;
    o.dsn = *SentryDsn::parse(collector.dsn());
    auto session = std::make_shared<WatchedSession>();
    auto reporter = std::make_shared<CrashReporter>(o, session, nullptr);
    // The session's start is that request.
    ASSERT_TRUE(session->waitUntilStarted(1, std::chrono::seconds(60)));

    // Capturing while the worker is held, and past the queue's cap, returns
    // without touching the network. The wait is only a backstop.
    std::promise<void> captured;
    std::thread caller([reporter, &captured]() mutable {
        for (int i = 0; i < 100; ++i)
            reporter->captureMessage("line " + std::to_string(i));
        reporter.reset();
        captured.set_value();
    });
    EXPECT_EQ(captured.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(session->startedAndEnded(), std::make_pair(1, 0)) << "the worker was not held throughout";
    caller.join();

    // Quitting gives the collector a short grace, then cuts the request off;
    // the bound is a backstop far below the collector's hang.
    const auto quit = std::chrono::steady_clock::now();
    reporter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(60));
    EXPECT_EQ(session->startedAndEnded(), std::make_pair(1, 1));
}

TEST(CrashReporterTest, EventsCarryTheModulesLoadedWhenReportingStarted) {
    auto named = [](const std::vector<CrashReporterDebugImages::Image>& images, const std::string& part) {
        return std::any_of(images.begin(), images.end(),
                           [&](const auto& image) { return image.codeFile.find(part) != std::string::npos; });
    };
    // A small library of the C library's own that nothing here links.
    const std::string library = "libanl.so.1";
    ASSERT_FALSE(named(CrashReporterDebugImages::loaded({}), library));
    ReporterRig rig;
    void* later = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(later) << ::dlerror();
    ASSERT_TRUE(named(CrashReporterDebugImages::loaded({}), library));
    rig.reporter->captureMessage("after a library was loaded");
    const auto events = rig.items("event");
    ::dlclose(later);
    ASSERT_EQ(events.size(), 1u);
    const auto& images = events[0].payload["debug_meta"]["images"];
    EXPECT_TRUE(framesLieInImages(events[0].payload["threads"]["values"][0]["stacktrace"]["frames"], images));
    for (const auto& image : images)
        EXPECT_EQ(image["code_file"].get<std::string>().find(library), std::string::npos) << image;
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

TEST(SentryRateLimitsTest, HeadersLimitCategoriesForTheirSeconds) {
    struct Row {
        const char* name;
        int status;
        std::optional<std::string> rateLimits;
        std::optional<std::string> retryAfter;
        // Seconds each category stays limited after a reply at t = 0 (0: not at all).
        double defaultFor, errorFor, sessionFor;
    };
    const Row rows[] = {
        {"one category", 200, "60:default:key", std::nullopt, 60, 0, 0},
        {"several, with reason", 429, "2700:default;error;security:organization:quota_exceeded", "5", 2700, 2700, 0},
        {"empty categories mean all", 200, "30::organization", std::nullopt, 30, 30, 30},
        {"no category field means all", 200, "30", std::nullopt, 30, 30, 30},
        {"two limits in one header", 200, "10:session:key, 20:error:key", std::nullopt, 0, 20, 10},
        {"the longer of two wins", 200, "100:error:key, 10:error:key", std::nullopt, 0, 100, 0},
        {"fractional seconds", 200, "1.5:session:key", std::nullopt, 0, 0, 1.5},
        {"only unknown categories are ignored", 200, "60:transaction;foo:key", std::nullopt, 0, 0, 0},
        {"unknown beside known", 200, "60:foo;default:key", std::nullopt, 60, 0, 0},
        {"unreadable seconds ignored", 429, "abc:default:key, -5:error:key", std::nullopt, 0, 0, 0},
        {"429 with Retry-After only", 429, std::nullopt, "30", 30, 30, 30},
        {"429 with neither header", 429, std::nullopt, std::nullopt, 60, 60, 60},
        {"429 with an HTTP date", 429, std::nullopt, "Wed, 21 Oct 2026 07:28:00 GMT", 60, 60, 60},
        {"429 with a blank rate-limit header", 429, " ", "7", 7, 7, 7},
        {"200 without headers", 200, std::nullopt, "30", 0, 0, 0},
        {"503", 503, std::nullopt, "30", 0, 0, 0},
    };
    for (const auto& row : rows) {
        SentryRateLimits limits;
        limits.update(row.status, row.rateLimits, row.retryAfter, 0);
        const std::pair<const char*, double> expected[] = {
            {"default", row.defaultFor}, {"error", row.errorFor}, {"session", row.sessionFor}};
        for (const auto& [category, seconds] : expected) {
            EXPECT_EQ(limits.isLimited(category, seconds - 0.25), seconds > 0) << row.name << " " << category;
            EXPECT_FALSE(limits.isLimited(category, seconds)) << row.name << " " << category;
        }
    }
    // A later, shorter limit does not shorten a running one.
    SentryRateLimits limits;
    limits.update(200, "100:error:key", std::nullopt, 0);
    limits.update(429, "5:error:key", std::nullopt, 10);
    EXPECT_TRUE(limits.isLimited("error", 99));
}

TEST(CrashReporterTest, RateLimitHeadersHoldBackOnlyTheirCategoryAndBodiesAreGzipped) {
    ReporterRig rig;
    rig.reporter->flush(10);
    // A limit on message events, announced on an accepted reply.
    rig.collector.setLimitHeaders("3600:default:key", std::nullopt);
    rig.reporter->captureMessage("accepted, and the reply limits what follows");
    rig.reporter->flush(10);
    rig.collector.setLimitHeaders(std::nullopt, std::nullopt);
    const int before = rig.collector.requestCount();
    rig.reporter->captureMessage("held back");
    rig.reporter->flush(10);
    EXPECT_EQ(rig.collector.requestCount(), before);
    // Sessions are another category: the end of this one still goes out.
    auto* collector = &rig.collector;
    rig.reporter.reset();
    EXPECT_EQ(collector->requestCount(), before + 1);
    EXPECT_EQ(collector->envelopes().back().items.at(0).payload["status"], "exited");
    for (const auto& encoding : collector->contentEncodings())
        EXPECT_EQ(encoding, "gzip");
    for (const auto& envelope : collector->envelopes()) {
        EXPECT_TRUE(envelope.header.contains("sent_at"));
        // Only an envelope that carries an event names one.
        EXPECT_EQ(envelope.header.contains("event_id"), envelope.items.at(0).type == "event");
    }
}

TEST(CrashReporterTest, ResponseHeadersReachTheCaller) {
    CrashCollectorStandIn collector;
    collector.setMode(CrashCollectorStandIn::Mode::rateLimited);
    collector.setLimitHeaders("60:error:key", "42");
    HttpRequest request;
    request.method = "POST";
    request.url = SentryDsn::parse(collector.dsn())->envelopeURL();
    request.body = "{}\n";
    request.setHeader("X-Sentry-Auth",
                      std::string("Sentry sentry_version=7, sentry_key=") + CrashCollectorStandIn::defaultKey);
    const auto response = CurlHttpSession().send(request);
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.header("x-sentry-rate-limits"), "60:error:key");
    EXPECT_EQ(response.header("Retry-After"), "42");
    EXPECT_EQ(response.header("X-Absent"), std::nullopt);
}

TEST(CrashReporterDebugImagesTest, LoadedModulesWithBuildIdsAndHomeRelativePaths) {
    // The collector's own example pair.
    EXPECT_EQ(CrashReporterDebugImages::debugId("68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434"),
              "e20a2268-5dc6-c165-b6aa-a12fa6765a6e");
    EXPECT_EQ(CrashReporterDebugImages::debugId("0102"), "00000201-0000-0000-0000-000000000000");
    for (const char* bad : {"", "abc", "xyz0", "ABCD"})
        EXPECT_FALSE(CrashReporterDebugImages::debugId(bad)) << bad;

    const auto self = std::filesystem::canonical("/proc/self/exe");
    const auto images = CrashReporterDebugImages::loaded(self.parent_path().parent_path());
    const auto program = std::find_if(images.begin(), images.end(), [&](const auto& image) {
        return image.codeFile == "~/" + self.parent_path().filename().string() + "/" + self.filename().string();
    });
    ASSERT_NE(program, images.end());
    EXPECT_EQ(program->buildId.size(), 40u); // the linker's default SHA-1 build id
    EXPECT_GT(program->size, 0u);
    const auto json = CrashReporterDebugImages::toJson(*program);
    EXPECT_EQ(json["type"], "elf");
    EXPECT_EQ(json["code_id"], program->buildId);
    EXPECT_EQ(json["debug_id"], *CrashReporterDebugImages::debugId(program->buildId));
}

TEST(CrashRecordTest, ReadsOwnRecordsAndRefusesOthers) {
    const std::string good = "kestrovel-crash-record 1\nrelease kestrovel-mac@1.4.0+212\nenvironment production\n"
                             "sid 0123456789abcdef0123456789abcdef\nstarted 1781510000.250\nsignal 11\ncode 1\n"
                             "address 0x10\ntime 1781510400.123\nframe 0xabc\nframe 0x7f00\nlater-field x\n"
                             "image 0x7f00 4096 68220ae2 ~/My Apps/libx.so\nimage 0x1000 0 - /bad/size\n"
                             "image 0x9000 16 - /no/build-id\nimage 0x9000 16 XYZ /odd/id\nimage 0x1 2\nend\n";
    auto record = CrashReporterSignalHandler::parse(good);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->release, "kestrovel-mac@1.4.0+212");
    EXPECT_EQ(record->sessionId, "0123456789abcdef0123456789abcdef");
    EXPECT_DOUBLE_EQ(record->sessionStarted, 1781510000.25);
    EXPECT_EQ(record->signal, SIGSEGV);
    EXPECT_EQ(record->code, 1);
    EXPECT_EQ(record->address, 0x10u);
    EXPECT_DOUBLE_EQ(record->time, 1781510400.123);
    EXPECT_EQ(record->frames, (std::vector<std::uint64_t>{0xabc, 0x7f00}));
    ASSERT_EQ(record->images.size(), 3u);
    EXPECT_EQ(record->images[0].codeFile, "~/My Apps/libx.so");
    EXPECT_EQ(record->images[0].address, 0x7f00u);
    EXPECT_EQ(record->images[0].size, 4096u);
    EXPECT_EQ(record->images[0].buildId, "68220ae2");
    EXPECT_EQ(record->images[1].buildId, "");
    EXPECT_EQ(record->images[2].buildId, "");
    for (const std::string& bad :
         {std::string(), std::string("signal 11\n"), std::string("kestrovel-crash-record 2\nsignal 11\n"),
          std::string("kestrovel-crash-record 1\nrelease x\n"), std::string("kestrovel-crash-record 1\nsignal -3\n"),
          std::string("kestrovel-crash-record 1\nsignal 99999999999999999999999\n"),
          "kestrovel-crash-record 1\nsignal 6\n" + std::string(300000, 'x')})
        EXPECT_FALSE(CrashReporterSignalHandler::parse(bad)) << bad.substr(0, 40);
    // Damaged values are left out rather than read wrongly.
    record =
        CrashReporterSignalHandler::parse("kestrovel-crash-record 1\nsignal 6\nframe 0xZZ\nframe 12\ntime 1e400\n");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->frames.empty());
    EXPECT_EQ(record->time, 0);
}

// The previous launch as a separate process that records its fatal signal
// and dies; this process then starts the reporter again over the same folder.
struct PreviousLaunch {
    test::TempDir folder;
    CrashCollectorStandIn collector;
    platform::ProcessResult result;
    std::string sessionId;

    explicit PreviousLaunch(const std::string& mode) {
        const auto program = std::filesystem::path(KESTROVEL_TEST_PROGRAM_DIR) / "ui_core_CrashingApp";
        platform::ProcessOptions o;
        o.timeoutSeconds = 60;
        result = platform::ProcessRunner::run(program, {collector.dsn(), folder.path().string(), mode}, o);
        for (const auto& e : collector.envelopes())
            for (const auto& i : e.items)
                if (i.type == "session" && i.payload.value("init", false)) sessionId = i.payload["sid"];
    }
    std::shared_ptr<CrashReporter> nextLaunch() {
        auto o = options();
        o.dsn = *SentryDsn::parse(collector.dsn());
        o.stateFolder = folder.path();
        return std::make_shared<CrashReporter>(o, std::make_shared<CurlHttpSession>(), nullptr);
    }
};

TEST(CrashReporterTest, AFatalSignalIsReportedByTheNextLaunch) {
    for (const std::string& mode : {std::string("segv"), std::string("abort")}) {
        PreviousLaunch previous(mode);
        const auto& r = previous.result;
        ASSERT_FALSE(r.timedOut) << mode;
        // Killed by its signal, or ended by a sanitizer's own report of it.
        EXPECT_TRUE(r.terminatingSignal || (r.exitStatus && *r.exitStatus != 0)) << mode << r.standardError;
        ASSERT_FALSE(previous.sessionId.empty()) << mode << r.standardError;
        const auto record = previous.folder.path() / "crash.record";
        ASSERT_TRUE(std::filesystem::exists(record)) << mode << r.standardError;
        struct stat st {};
        ASSERT_EQ(::stat(record.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const int before = static_cast<int>(previous.collector.envelopes().size());

        auto reporter = previous.nextLaunch();
        ASSERT_TRUE(reporter->flush(10));
        auto envelopes = previous.collector.envelopes();
        ASSERT_EQ(static_cast<int>(envelopes.size()), before + 2) << mode;
        const auto& crash = envelopes[before];
        ASSERT_EQ(crash.items.size(), 2u);
        const auto& event = crash.items[0].payload;
        EXPECT_EQ(crash.items[0].type, "event");
        EXPECT_EQ(crash.header["event_id"], event["event_id"]);
        EXPECT_EQ(event["level"], "fatal");
        // The crashed release, not this one.
        EXPECT_EQ(event["release"], "kestrovel-mac@1.3.0+100");
        const auto& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], mode == "segv" ? "SIGSEGV" : "SIGABRT");
        EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], mode == "segv" ? SIGSEGV : SIGABRT);
        EXPECT_TRUE(framesLieInImages(exception["stacktrace"]["frames"], event["debug_meta"]["images"])) << mode;
        const auto& session = crash.items[1].payload;
        EXPECT_EQ(crash.items[1].type, "session");
        EXPECT_EQ(session["sid"], previous.sessionId);
        EXPECT_EQ(session["status"], "crashed");
        EXPECT_EQ(session["errors"], 1);
        EXPECT_EQ(session["init"], false);
        EXPECT_GE(session["duration"], 0);
        EXPECT_EQ(session["attrs"]["release"], "kestrovel-mac@1.3.0+100");
        // Then this launch's own session.
        const auto& fresh = envelopes[before + 1].items.at(0).payload;
        EXPECT_EQ(fresh["init"], true);
        EXPECT_NE(fresh["sid"], previous.sessionId);
        // Reported once: the record is gone, the session file is this launch's.
        EXPECT_FALSE(std::filesystem::exists(record));
        reporter.reset();
        EXPECT_FALSE(std::filesystem::exists(previous.folder.path() / CrashReporter::sessionFileName));
        auto again = previous.nextLaunch();
        ASSERT_TRUE(again->flush(10));
        int events = 0;
        for (const auto& e : previous.collector.envelopes())
            for (const auto& i : e.items)
                events += i.type == "event";
        EXPECT_EQ(events, 1) << mode;
    }
}

TEST(CrashReporterTest, AnUnseenEndIsReportedAsAbnormal) {
    PreviousLaunch previous("vanish");
    ASSERT_EQ(previous.result.exitStatus, 0) << previous.result.standardError;
    ASSERT_FALSE(previous.sessionId.empty());
    EXPECT_FALSE(std::filesystem::exists(previous.folder.path() / "crash.record"));
    const auto before = previous.collector.envelopes().size();
    auto reporter = previous.nextLaunch();
    ASSERT_TRUE(reporter->flush(10));
    const auto envelopes = previous.collector.envelopes();
    ASSERT_EQ(envelopes.size(), before + 2);
    const auto& stale = envelopes[before].items.at(0);
    EXPECT_EQ(stale.type, "session");
    EXPECT_EQ(stale.payload["sid"], previous.sessionId);
    EXPECT_EQ(stale.payload["status"], "abnormal");
    EXPECT_EQ(stale.payload["errors"], 0);
    EXPECT_EQ(envelopes[before + 1].items.at(0).payload["status"], "ok");
}

TEST(CrashReporterTest, DamagedStateFilesAreReadSafelyAndCleared) {
    struct Row {
        const char* name;
        std::string session;
        std::string record;
        bool abnormalSent;
    };
    const std::string recent = std::to_string(date::systemNow() - 60);
    const Row rows[] = {
        {"wrong types", R"({"sid":"abc","started":)" + recent + R"(,"release":5,"environment":[],"errors":"many"})", "",
         true},
        {"huge error count", R"({"sid":"abc","started":)" + recent + R"(,"errors":18446744073709551615})", "", true},
        {"not JSON", "{\"sid\":", "kestrovel-crash-record 1\nno signal here\n", false},
        {"no sid", R"({"started":)" + recent + "}", "garbage", false},
        {"older than five days", R"({"sid":"abc","started":1000})", "", false},
    };
    for (const auto& row : rows) {
        test::TempDir folder;
        test::writeFile(folder.path() / CrashReporter::sessionFileName, row.session);
        if (!row.record.empty()) test::writeFile(folder.path() / "crash.record", row.record);
        CrashCollectorStandIn collector;
        auto o = options();
        o.dsn = *SentryDsn::parse(collector.dsn());
        o.stateFolder = folder.path();
        auto reporter = std::make_shared<CrashReporter>(o, std::make_shared<CurlHttpSession>(), nullptr);
        ASSERT_TRUE(reporter->flush(10));
        int abnormal = 0, events = 0;
        for (const auto& e : collector.envelopes())
            for (const auto& i : e.items) {
                events += i.type == "event";
                if (i.type == "session" && i.payload["status"] == "abnormal") {
                    ++abnormal;
                    EXPECT_EQ(i.payload["attrs"]["release"], "kestrovel-mac@1.4.0+212") << row.name;
                    EXPECT_GE(i.payload["errors"], 0) << row.name;
                }
            }
        EXPECT_EQ(abnormal, row.abnormalSent ? 1 : 0) << row.name;
        EXPECT_EQ(events, 0) << row.name;
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "crash.record")) << row.name;
    }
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

#include "foundation/Log.h"

#include "foundation/CrashReporting.h"
#include "foundation/DateKit.h"
#include "foundation/FileLogSink.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

// The process's shared sink is created once; point HOME at a temporary tree
// before any test logs, so its files land there.
class LogHome : public ::testing::Environment {
public:
    void SetUp() override { m_home = std::make_unique<test::TempHome>(); }
    void TearDown() override {
        FileLogSink::shared().flush();
        m_home.reset();
    }

private:
    std::unique_ptr<test::TempHome> m_home;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogHome);

TEST(LogRedaction, Examples) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // key=value pairs: allow-listed keys stay.
        {"status=200 items=12 mode=fast", "status=200 items=12 mode=<mode:4>"},
        {"user=a b c path=/x", "user=<user:5> path=/x"},
        {"a=1,b=2", "a=<a:1>,b=<b:1>"},
        {"x= y", "x= y"},
        {"Status=200 status=200", "Status=<Status:3> status=200"},
        // An address is replaced first, so its length never shows.
        {"from=alice@example.com", "from=<from:7>"},
        {"[hb] sent to bob.smith+tag@mail.example.org ok", "[hb] sent to <email> ok"},
        // JSON pairs.
        {R"({"status":"ok","subject":"Hello"})", R"({"status":"ok","subject":"<subject:5>"})"},
        {R"({"note" : "abc"})", R"({"note":"<note:3>"})"},
        {R"({"body":"say \"hi\""})", R"({"body":"<body:10>"})"},
        {R"({"status":"ok","body":"Dear Ann, the meet)", R"({"status":"ok","body":"<body:18>)"},
        {R"({"content-type":"text/html","subject":"Hi"})", R"({"content-type":"text/html","subject":"<subject:2>"})"},
        {R"({"source":"bob@example.com"})", R"({"source":"<email>"})"},
        // Credentials.
        {"Authorization: bearer abc.DEF-123_+/=", "Authorization: Bearer <redacted>"},
        {"BEARER\txyz", "Bearer <redacted>"},
        {"token "
         "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_"
         "adQssw5c done",
         "token <redacted-jwt> done"},
        {"short.jwt.like ok", "short.jwt.like ok"},
        // N counts user-perceived characters.
        {"subject=cafe\u0301 \U0001F44D\U0001F3FD", "subject=<subject:6>"},
        {R"({"title":"🇫🇷 día"})", R"({"title":"<title:5>"})"},
        {"[hb] plain text stays", "[hb] plain text stays"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(Log::redact(input), expected) << input;
}

TEST(LogRedaction, InvalidUtf8IsReplacedNotPassedThrough) {
    EXPECT_EQ(Log::redact(std::string("note=a\xff") + "b"), "note=<note:3>");
}

class CapturingClient : public CrashReportingClient {
public:
    void captureMessage(const std::string& m) override { messages.push_back(m); }
    std::vector<std::string> messages;
};

TEST(LogFacade, LevelsReachObserverFileAndCrashReporterAsSpecified) {
    test::LogCapture capture;
    auto client = std::make_shared<CapturingClient>();

    const double before = FileLogSink::shared().now();
    Log::debug("[hb] debug detail");
    Log::info("[hb] manual check requested");
    Log::warning("[hb] slow mode=fast");
    Log::error("[hb] without reporter");
    CrashReporting::start(client);
    EXPECT_TRUE(CrashReporting::isEnabled());
    Log::info("[hb] info is never captured");
    Log::error("[hb] failed to=me@example.com");
    CrashReporting::stop();
    Log::error("[hb] after stop");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].level, LogLevel::info);
    EXPECT_EQ(lines[1].level, LogLevel::warning);
    EXPECT_EQ(lines[1].text, "[hb] slow mode=<mode:4>");
    EXPECT_EQ(client->messages, std::vector<std::string>{"[hb] failed to=<to:7>"});

    ASSERT_TRUE(FileLogSink::shared().flush());
    const auto file = FileLogSink::shared().baseURL() / FileLogSink::dayFileName(date::utcDayString(before));
    const std::string content = test::readFile(file);
    EXPECT_EQ(content.find("debug detail"), std::string::npos);
    EXPECT_NE(content.find("] [info] [app.kestrovel.mac.heartbeat] [hb] manual check requested\n"), std::string::npos);
    EXPECT_NE(content.find("] [warning] [app.kestrovel.mac.heartbeat] [hb] slow mode=<mode:4>\n"), std::string::npos);
    EXPECT_NE(content.find("] [error] [app.kestrovel.mac.heartbeat] [hb] without reporter\n"), std::string::npos);
    EXPECT_NE(content.find("[hb] failed to=<to:7>\n"), std::string::npos);
    EXPECT_EQ(content.find("me@example.com"), std::string::npos);
}

TEST(LogFacade, UnusableLogFolderDoesNotStopLogging) {
    namespace fs = std::filesystem;
    const fs::path folder = FileLogSink::shared().baseURL();
    ASSERT_TRUE(FileLogSink::shared().flush());
    const fs::path aside = folder.string() + ".aside";
    std::error_code ec;
    fs::rename(folder, aside, ec);
    fs::create_directories(folder.parent_path());
    test::writeFile(folder, "a file where the folder should be");

    test::LogCapture capture;
    Log::info("[hb] still logging");
    Log::error("[hb] still logging errors");
    EXPECT_TRUE(FileLogSink::shared().flush());
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[hb] still logging", "[hb] still logging errors"}));

    fs::remove(folder);
    if (fs::exists(aside)) fs::rename(aside, folder);
}

TEST(LogFacade, ConcurrentCallersLoseNoLines) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Log::info("[hb] thread=" + std::to_string(t) + " n=" + std::to_string(i));
        });
    threads.clear();
    ASSERT_TRUE(FileLogSink::shared().flush());
    const auto file =
        FileLogSink::shared().baseURL() / FileLogSink::dayFileName(date::utcDayString(FileLogSink::shared().now()));
    const std::string content = test::readFile(file);
    std::size_t count = 0;
    for (std::size_t pos = content.find("[hb] thread="); pos != std::string::npos;
         pos = content.find("[hb] thread=", pos + 1))
        ++count;
    EXPECT_EQ(count, 800u);
}

} // namespace
} // namespace kestrovel

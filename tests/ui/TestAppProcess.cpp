// The tray application as a whole process, offscreen, in a private HOME:
// crash reporting starts from its DSN setting, a fatal signal is recorded and
// sent by the next launch with its crashed session, a launch that was killed
// outright is reported as an abnormal end, logout and Ctrl-C end it as Quit
// does, a second launch hands its request over even without a display, and
// a launch while the running instance relaunches never makes a second one.
#include "CrashCollectorStandIn.h"
#include "auth/SignInCallbackChannel.h"
#include "platform/UserDefaults.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

extern char** environ;

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using standin::CrashCollectorStandIn;

struct AppRig {
    test::TempDir root;
    CrashCollectorStandIn collector;
    fs::path home = root.path() / "home";
    fs::path runtime = root.path() / "runtime";
    fs::path systemctl = root.path() / "systemctl";

    AppRig() {
        fs::create_directories(home / "Library" / "Preferences");
        fs::create_directories(runtime);
        // Not a test host, so the application reconciles its scheduled agent:
        // a stand-in without a user manager answers, never the real one.
        fs::create_directories(systemctl);
        std::ofstream(systemctl / "no-bus").put('\n');
        fs::permissions(runtime, fs::perms::owner_all);
        // The bundle of the build is a debug build, where this setting holds.
        PlistFileUserDefaults("app.kestrovel.mac", home / "Library" / "Preferences")
            .setString("KV_SENTRY_DSN", collector.dsn());
    }

    // This process's environment without the test-host mark, in the private HOME.
    // Without `display`, as started from a console or a session whose
    // display is gone: no platform a GUI could open.
    std::vector<std::string> environment(bool display = true) const {
        auto replaced = [](const std::string& entry) {
            for (const char* name :
                 {"KESTROVEL_TEST=", "HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "QT_QPA_PLATFORM=",
                  "KESTROVEL_SYSTEMCTL=", "KESTROVEL_OSASCRIPT=", "KESTROVEL_OPEN=", "DISPLAY=", "WAYLAND_DISPLAY="})
                if (entry.rfind(name, 0) == 0) return true;
            return false;
        };
        std::vector<std::string> out;
        for (char** e = environ; e && *e; ++e)
            if (!replaced(*e)) out.emplace_back(*e);
        out.push_back("HOME=" + home.string());
        out.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        if (display) out.push_back("QT_QPA_PLATFORM=offscreen");
        out.push_back(std::string("KESTROVEL_SYSTEMCTL=") + KESTROVEL_SOURCE_DIR +
                      "/tests/scan/support/fake-systemctl");
        out.push_back("FAKE_SYSTEMCTL_DIR=" + systemctl.string());
        out.push_back("FAKE_SYSTEMCTL_UNITS=" + (home / ".config" / "systemd" / "user").string());
        // Nothing the application might run for a user's action is real either.
        out.push_back("KESTROVEL_OSASCRIPT=/bin/false");
        out.push_back("KESTROVEL_OPEN=/bin/false");
        return out;
    }

    std::unique_ptr<test::ChildProcess> launch(const std::vector<std::string>& arguments = {}, bool display = true) {
        const fs::path app = fs::path(KESTROVEL_BINARY_DIR) / "Kestrovel.app" / "Contents" / "MacOS" / "Kestrovel";
        return std::make_unique<test::ChildProcess>(app, arguments, "/dev/null", environment(display));
    }

    fs::path socket() const { return runtime / "app.kestrovel.mac" / "app.sock"; }

    // Every log file's text, in name order.
    std::string logText() const {
        const fs::path logs = home / "Library" / "Logs" / "Kestrovel";
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logs, ec))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::string out;
        for (const auto& f : files)
            out += test::readFile(f);
        return out;
    }

    // Crash events only: error log lines (the agent stand-in's refusal
    // among them) arrive as events of their own, at times of their own.
    std::vector<CrashCollectorStandIn::Item> fatalEvents() const {
        std::vector<CrashCollectorStandIn::Item> out;
        for (const auto& i : items("event"))
            if (i.payload.value("level", "") == "fatal") out.push_back(i);
        return out;
    }

    std::vector<CrashCollectorStandIn::Item> items(const std::string& type) const {
        std::vector<CrashCollectorStandIn::Item> out;
        for (const auto& e : collector.envelopes())
            for (const auto& i : e.items)
                if (i.type == type) out.push_back(i);
        return out;
    }

    // The session updates with this status, in the order received.
    std::vector<nlohmann::json> sessions(const std::string& status) const {
        std::vector<nlohmann::json> out;
        for (const auto& i : items("session"))
            if (i.payload.value("status", "") == status) out.push_back(i.payload);
        return out;
    }

    bool waitUntil(const std::function<bool()>& done, double seconds = 60) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    fs::path stateFolder() const {
        return home / "Library" / "Application Support" / "app.kestrovel.mac" / "crash-reporting";
    }
};

TEST(AppProcessTest, ACrashIsReportedByTheNextLaunchAndAKillAsAnAbnormalEnd) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // ThreadSanitizer runs a handler for a fault signal at once, even when the
    // signal from outside lands inside the sanitizer's own runtime: the
    // handler's first atomic operation then waits for a lock its own thread
    // holds, and the program never ends.
    GTEST_SKIP() << "a fault signal sent from outside can deadlock ThreadSanitizer's runtime";
#endif
#endif
    AppRig rig;
    auto first = rig.launch();
    ASSERT_TRUE(rig.waitUntil([&] { return rig.sessions("ok").size() == 1; })) << "no session from the first launch";
    const std::string crashedSid = rig.sessions("ok")[0]["sid"];
    first->kill(SIGSEGV);
    const auto status = first->waitFor(30);
    ASSERT_TRUE(status);
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(fs::exists(rig.stateFolder() / "crash.record"));

    auto second = rig.launch();
    ASSERT_TRUE(rig.waitUntil([&] { return rig.sessions("ok").size() == 2 && !rig.fatalEvents().empty(); }));
    const auto events = rig.fatalEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["exception"]["values"][0]["type"], "SIGSEGV");
    const auto crashed = rig.sessions("crashed");
    ASSERT_EQ(crashed.size(), 1u);
    EXPECT_EQ(crashed[0]["sid"], crashedSid);
    EXPECT_TRUE(rig.waitUntil([&] { return !fs::exists(rig.stateFolder() / "crash.record"); }, 10));
    const std::string killedSid = rig.sessions("ok")[1]["sid"];
    second->kill(SIGKILL);
    ASSERT_TRUE(second->waitFor(30));

    auto third = rig.launch();
    ASSERT_TRUE(rig.waitUntil([&] { return rig.sessions("ok").size() == 3 && !rig.sessions("abnormal").empty(); }));
    const auto abnormal = rig.sessions("abnormal");
    ASSERT_EQ(abnormal.size(), 1u);
    EXPECT_EQ(abnormal[0]["sid"], killedSid);
    EXPECT_EQ(rig.fatalEvents().size(), 1u);
    // The agent's reconciliation reached the stand-in.
    EXPECT_TRUE(rig.waitUntil([&] { return fs::exists(rig.systemctl / "calls"); }, 20));
    third->kill(SIGKILL);
    ASSERT_TRUE(third->waitFor(30));
}

TEST(AppProcessTest, LaunchTidiesTheLogFolderBeforeTheTrayShows) {
    AppRig rig;
    const fs::path logs = rig.home / "Library" / "Logs" / "Kestrovel";
    fs::create_directories(logs);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    const fs::path today = logs / ("kestrovel-" + std::string(day) + ".log");
    const fs::path old = logs / "kestrovel-2020-01-01.log";
    test::writeFile(today, "");
    fs::resize_file(today, 5'242'881);
    test::writeFile(old, "old\n");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 15));

    auto app = rig.launch();
    ASSERT_TRUE(rig.waitUntil(
        [&] { return fs::exists(today) && test::readFile(today).find("[app] tray icon shown") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(old));
    // Moved aside to the first free rotated name, with the lines queued
    // before it (crash reporting's start); everything after went to a new file.
    const fs::path rotated = logs / ("kestrovel-" + std::string(day) + "-1.log");
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_GE(fs::file_size(rotated), 5'242'881u);
    EXPECT_LT(fs::file_size(today), 1'000'000u);
    app->kill(SIGKILL);
    ASSERT_TRUE(app->waitFor(30));
}

TEST(AppProcessTest, LogoutAndInterruptEndTheAppAsQuitDoes) {
    AppRig rig;
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : signals) {
        SCOPED_TRACE(name);
        const std::size_t before = rig.sessions("ok").size();
        auto app = rig.launch();
        ASSERT_TRUE(rig.waitUntil([&] { return rig.sessions("ok").size() == before + 1 && fs::exists(rig.socket()); }));
        const std::string sid = rig.sessions("ok").back()["sid"];
        app->kill(signal);
        const auto status = app->waitFor(60);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        // The session ends cleanly, the next launch finds no stale socket, and
        // the log holds lines queued up to the end.
        EXPECT_TRUE(rig.waitUntil(
            [&] {
                const auto exited = rig.sessions("exited");
                return std::any_of(exited.begin(), exited.end(), [&](const auto& s) { return s["sid"] == sid; });
            },
            10));
        EXPECT_FALSE(fs::exists(rig.socket()));
        EXPECT_NE(rig.logText().find(std::string("[app] quitting on ") + name), std::string::npos);
    }
    // Nothing is left to report as an abnormal end.
    auto last = rig.launch();
    ASSERT_TRUE(rig.waitUntil([&] { return rig.sessions("ok").size() == 4; }));
    last->kill(SIGTERM);
    ASSERT_TRUE(last->waitFor(60));
    EXPECT_TRUE(rig.sessions("abnormal").empty());
    EXPECT_TRUE(rig.fatalEvents().empty());
}

TEST(AppProcessTest, ASecondLaunchWithoutADisplayHandsOverToTheRunningInstance) {
    AppRig rig;
    auto running = rig.launch();
    ASSERT_TRUE(rig.waitUntil([&] { return fs::exists(rig.socket()) && !rig.sessions("ok").empty(); }));
    struct Case {
        std::vector<std::string> arguments;
        int status; // 0: taken; 1: heard but no sign-in was waiting for it
        const char* logged;
    };
    const Case cases[] = {
        {{"kestrovel-mac://auth-callback?code=c0de&state=s1"}, 1, "[auth] callback dropped: no sign-in pending"},
        {{}, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto second = rig.launch(c.arguments, false);
        const auto status = second->waitFor(60);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << "wait status " << *status;
        if (c.logged) {
            EXPECT_TRUE(rig.waitUntil([&] { return rig.logText().find(c.logged) != std::string::npos; }, 30));
        }
    }
    // The running instance stays the only one.
    EXPECT_EQ(rig.sessions("ok").size(), 1u);
    EXPECT_EQ(running->waitFor(0), std::nullopt);
    running->kill(SIGKILL);
    ASSERT_TRUE(running->waitFor(30));
}

// The running instance relaunches through an opener that starts the bundle's
// program (or fails) when the test says so; meanwhile the user launches the
// application again. Whatever the opener's outcome, one instance is left.
class RelaunchRig {
public:
    explicit RelaunchRig(AppRig& app) : m_app(app) {
        // The instance the opener starts outlives the opener: it becomes this
        // process's child, so it can be waited for and never outlives the test.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const std::string d = m_dir.path().string();
        test::writeFile(opener(), "#!/bin/sh\n"
                                  ": > '" +
                                      d +
                                      "/started'\n"
                                      "while [ ! -e '" +
                                      d +
                                      "/go' ]; do sleep 0.02; done\n"
                                      "if [ \"$(cat '" +
                                      d +
                                      "/status')\" = 0 ]; then\n"
                                      "  \"$2/Contents/MacOS/Kestrovel\" >/dev/null 2>&1 </dev/null &\n"
                                      "  echo $! > '" +
                                      d +
                                      "/new-instance'\n"
                                      "fi\n"
                                      "exit \"$(cat '" +
                                      d + "/status')\"\n");
        ::chmod(opener().c_str(), 0700);
    }
    ~RelaunchRig() {
        if (m_started > 0) {
            ::kill(m_started, SIGKILL);
            ::waitpid(m_started, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    fs::path opener() const { return m_dir.path() / "open"; }
    fs::path output() const { return m_dir.path() / "instance.out"; }
    std::string said() const { return fs::exists(output()) ? test::readFile(output()) : std::string(); }

    // The running instance, relaunching at once.
    std::unique_ptr<test::ChildProcess> startRelaunching() {
        const fs::path bundle = fs::path(KESTROVEL_BINARY_DIR) / "Kestrovel.app";
        std::vector<std::string> arguments{bundle.string(),
                                           "HOME=" + m_app.home.string(),
                                           "XDG_RUNTIME_DIR=" + m_app.runtime.string(),
                                           "TMPDIR=" + m_dir.path().string(),
                                           "KESTROVEL_OPEN=" + opener().string(),
                                           "-KESTROVEL_TEST"};
        return std::make_unique<test::ChildProcess>(test::testProgram("ui_RelaunchingInstance"), arguments, output(),
                                                    m_app.environment());
    }
    bool openerStarted() const { return test::waitForFile(m_dir.path() / "started", 60); }
    void go(int status) {
        test::writeFile(m_dir.path() / "status", std::to_string(status));
        test::writeFile(m_dir.path() / "go", "");
    }
    // The instance the opener started, once it has.
    pid_t startedInstance() {
        if (m_started <= 0 && test::waitForFile(m_dir.path() / "new-instance", 60)) {
            m_app.waitUntil([&] { return !test::readFile(m_dir.path() / "new-instance").empty(); }, 10);
            m_started = static_cast<pid_t>(std::stol(test::readFile(m_dir.path() / "new-instance")));
        }
        return m_started;
    }
    // The started instance's wait status once it ended within `seconds`.
    std::optional<int> waitForStarted(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            int status = 0;
            if (::waitpid(m_started, &status, WNOHANG) == m_started) {
                m_started = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

private:
    AppRig& m_app;
    test::TempDir m_dir;
    pid_t m_started = -1;
};

bool exitedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The running instance relaunches, and once its opener runs the user launches
// the application again; set-up ends when that launch has been told to wait,
// or has (wrongly) started a tray of its own.
class RelaunchProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        running = relaunch.startRelaunching();
        ASSERT_TRUE(relaunch.openerStarted()) << relaunch.said();
        launched = rig.launch();
        ASSERT_TRUE(rig.waitUntil([&] {
            return relaunch.said().find("waits until this instance has ended") != std::string::npos || !rig.sessions("ok").empty();
        }));
    }

    AppRig rig;
    RelaunchRig relaunch{rig};
    std::unique_ptr<test::ChildProcess> running;
    std::unique_ptr<test::ChildProcess> launched;
};

TEST_F(RelaunchProcessTest, ALaunchDuringAFailedRelaunchHandsOverToTheInstanceThatStays) {
    // The launch never starts a tray of its own while the opener runs.
    EXPECT_TRUE(rig.sessions("ok").empty()) << "the launch started a second instance";

    relaunch.go(1);
    EXPECT_TRUE(exitedCleanly(launched->waitFor(60))) << "the launch did not hand its request over";
    EXPECT_TRUE(rig.waitUntil([&] { return relaunch.said().find("relaunch failed") != std::string::npos; }, 30));
    EXPECT_EQ(running->waitFor(0), std::nullopt) << "the instance that stays ended";
    EXPECT_TRUE(rig.sessions("ok").empty());
    EXPECT_EQ(relaunch.said().find("another instance is listening"), std::string::npos) << relaunch.said();
    running->kill(SIGKILL);
    ASSERT_TRUE(running->waitFor(30));
}

TEST_F(RelaunchProcessTest, ALaunchDuringASuccessfulRelaunchLeavesOneInstance) {
    relaunch.go(0);
    EXPECT_TRUE(exitedCleanly(running->waitFor(60))) << relaunch.said();
    ASSERT_GT(relaunch.startedInstance(), 0);
    // Of the launch and the instance the opener started, one runs the tray
    // and the other hands over to it and ends.
    std::optional<int> launchedStatus, startedStatus;
    ASSERT_TRUE(rig.waitUntil([&] {
        if (!launchedStatus) launchedStatus = launched->waitFor(0);
        if (!startedStatus) startedStatus = relaunch.waitForStarted(0);
        return rig.sessions("ok").size() == 1 && (launchedStatus || startedStatus);
    }));
    EXPECT_TRUE(exitedCleanly(launchedStatus ? launchedStatus : startedStatus));
    EXPECT_FALSE(launchedStatus && startedStatus) << "no instance is left";
    EXPECT_TRUE(SignInCallbackChannel::send(rig.socket(), "show"));
    EXPECT_EQ(rig.sessions("ok").size(), 1u);
}

} // namespace
} // namespace kestrovel

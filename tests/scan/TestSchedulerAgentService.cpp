/*
 * Tests SchedulerAgentService, which keeps the scheduler agent that matches the current schedule
 * registered and unregisters the other one, the production agent or the half-hourly test agent. It
 * also tests SystemdAgentRegistry, which turns the agent property lists in the application bundle
 * into systemd user service and timer units and drives systemctl. The first half builds the
 * service over closures that record each status, register and unregister call, so the exact call
 * order of a reconcile can be asserted. The second half runs the registry against the program at
 * fakeSystemctl(). Environment variables pass that program a state folder and the units folder,
 * and it logs each invocation to a calls file.
 */
#include "scan/SchedulerAgentService.h"
#include "scan/SystemdAgentRegistry.h"

#include "platform/MainBundle.h"
#include "sources/MessagesSender.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;
using S = SchedulerAgentStatus;

TEST(SchedulerAgentStatus, RawValuesNamesAndHealth) {
    // Each row gives a status, its raw value, its display name and whether it counts as healthy;
    // only enabled is healthy.
    const std::tuple<S, const char*, const char*, bool> rows[] = {
        {S::enabled, "enabled", "Enabled", true},
        {S::notRegistered, "notRegistered", "Not registered", false},
        {S::requiresApproval, "requiresApproval", "Requires approval", false},
        {S::notFound, "notFound", "Not found", false},
        {S::unknown, "unknown", "Unknown", false},
    };
    for (const auto& [status, raw, name, healthy] : rows) {
        EXPECT_EQ(rawValue(status), raw);
        EXPECT_EQ(schedulerAgentStatus(raw), status);
        EXPECT_EQ(displayName(status), name);
        EXPECT_EQ(isHealthy(status), healthy);
    }
    // Parsing accepts raw values only, case-sensitively, so a display name or an empty string
    // gives no status.
    EXPECT_FALSE(schedulerAgentStatus("Enabled"));
    EXPECT_FALSE(schedulerAgentStatus(""));
}

// --- reconcile over recording closures ---------------------------------------

const std::string kProd = "app.kestrovel.mac.scheduler.plist";
// Property-list names of the two agents; the services key status, register and unregister calls by
// them.
const std::string kTest = "app.kestrovel.mac.scheduler.test.plist";

// In-memory agent set. Each closure appends "S", "R" or "U" plus the name to calls. Both agents
// start not registered, and the fail sets make register or unregister throw before the status
// changes.
struct Agents {
    std::map<std::string, S> status{{kProd, S::notRegistered}, {kTest, S::notRegistered}};
    std::vector<std::string> calls;
    std::set<std::string> failUnregister;
    std::set<std::string> failRegister;
    SchedulerSchedule schedule = SchedulerSchedule::production;

    // The closures are passed in order: schedule supplier, status reader, register, unregister.
    // They capture this, so the Agents object must outlive the service it returns.
    SchedulerAgentService service() {
        return SchedulerAgentService([this] { return schedule; },
                                     [this](const std::string& name) {
                                         calls.push_back("S " + name);
                                         return status[name];
                                     },
                                     [this](const std::string& name) {
                                         calls.push_back("R " + name);
                                         if (failRegister.count(name)) throw SchedulerAgentError("register refused");
                                         status[name] = S::enabled;
                                     },
                                     [this](const std::string& name) {
                                         calls.push_back("U " + name);
                                         if (failUnregister.count(name))
                                             throw SchedulerAgentError("unregister refused");
                                         status[name] = S::notRegistered;
                                     });
    }
};

// Under the production schedule the inactive test agent is read first; it is not registered, so it
// is left alone. Without refresh, enabled or requiresApproval stays as it is, and any other status
// is registered and then read again. With refresh, those two are unregistered before being
// registered.
TEST(SchedulerAgentService, ReconcileDecisionTable) {
    struct Case {
        S current;
        bool refresh;
        std::vector<std::string> calls; // after the inactive agent's status read
    };
    const std::string s = "S " + kProd, r = "R " + kProd, u = "U " + kProd;
    const Case cases[] = {
        {S::enabled, false, {s}},
        {S::requiresApproval, false, {s}},
        {S::notRegistered, false, {s, r, s}},
        {S::notFound, false, {s, r, s}},
        {S::unknown, false, {s, r, s}},
        {S::enabled, true, {s, u, r, s}},
        {S::requiresApproval, true, {s, u, r, s}},
        {S::notRegistered, true, {s, r, s}},
        {S::notFound, true, {s, r, s}},
        {S::unknown, true, {s, r, s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.current)) + (c.refresh ? " refresh" : ""));
        Agents agents;
        agents.status[kProd] = c.current;
        const S result = agents.service().reconcileRegistration(c.refresh);
        std::vector<std::string> expected{"S " + kTest};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(agents.calls, expected);
        // Example: notFound without refresh records s, r, s, three calls, so the final read
        // returns enabled. Enabled without refresh records only s, and the status is returned
        // unchanged.
        EXPECT_EQ(result, c.calls.size() == 1 ? c.current : S::enabled);
    }
}

TEST(SchedulerAgentService, InactiveAgentIsCleanedUpFirst) {
    // An inactive agent that is enabled, requiresApproval or unknown is unregistered; one that is
    // notRegistered or notFound is not touched. Production is already enabled, so it is only read.
    for (S inactive : {S::enabled, S::requiresApproval, S::unknown, S::notRegistered, S::notFound}) {
        SCOPED_TRACE(rawValue(inactive));
        Agents agents;
        agents.status[kTest] = inactive;
        agents.status[kProd] = S::enabled;
        agents.service().reconcileRegistration(false);
        const bool cleaned = inactive == S::enabled || inactive == S::requiresApproval || inactive == S::unknown;
        std::vector<std::string> expected{"S " + kTest};
        if (cleaned) expected.push_back("U " + kTest);
        expected.push_back("S " + kProd);
        EXPECT_EQ(agents.calls, expected);
    }
}

TEST(SchedulerAgentService, FailuresStopAtTheFirstFailingCall) {
    Agents agents;
    agents.status[kTest] = S::enabled;
    agents.failUnregister.insert(kTest);
    // The inactive agent's unregister throws, the reconcile stops there, and the production agent
    // is never read.
    EXPECT_THROW(agents.service().reconcileRegistration(false), SchedulerAgentError);
    EXPECT_EQ(agents.calls, (std::vector<std::string>{"S " + kTest, "U " + kTest}));

    Agents refused;
    refused.status[kTest] = S::enabled;
    refused.failRegister.insert(kProd);
    // Here the cleanup succeeds and the production register throws. The test agent is not
    // registered again after that.
    EXPECT_THROW(refused.service().reconcileRegistration(false), SchedulerAgentError);
    EXPECT_EQ(refused.status[kTest], S::notRegistered); // stays unregistered
}

// The half-hourly schedule swaps the roles. Production becomes the inactive agent, so it is read
// and unregistered first, and then the test agent is registered and read.
TEST(SchedulerAgentService, HalfHourlyScheduleSwapsTheAgents) {
    Agents agents;
    agents.schedule = SchedulerSchedule::halfHourlyTest;
    agents.status[kProd] = S::enabled;
    EXPECT_EQ(agents.service().reconcileRegistration(false), S::enabled);
    EXPECT_EQ(agents.calls,
              (std::vector<std::string>{"S " + kProd, "U " + kProd, "S " + kTest, "R " + kTest, "S " + kTest}));
    // activeStatus follows the schedule's agent, here the test one, and inactiveStatus follows the
    // other agent.
    EXPECT_EQ(agents.service().activeStatus(), S::enabled);
    EXPECT_EQ(agents.service().inactiveStatus(), S::notRegistered);
}

// --- systemd user timers through a stand-in systemctl -------------------------

fs::path fakeSystemctl() {
    // The program lives in the source tree, not in the build folder.
    return test::sourceDir() / "tests/scan/support/fake-systemctl";
}

class SystemdAgents : public ::testing::Test {
protected:
    // The temporary home holds the systemd user units folder; state is the folder the systemctl
    // program reads and writes.
    test::TempHome home;
    test::TempDir state;
    fs::path units = home.path() / ".config" / "systemd" / "user";
    fs::path bundle = test::binaryDir() / "Kestrovel.app";

    // The program learns its state folder and units folder only from these variables, so they are
    // set before each test.
    void SetUp() override {
        // The live registry honours XDG_CONFIG_HOME; keep it off the real one.
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("FAKE_SYSTEMCTL_DIR", state.path().c_str(), 1);
        ::setenv("FAKE_SYSTEMCTL_UNITS", units.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("FAKE_SYSTEMCTL_DIR");
        ::unsetenv("FAKE_SYSTEMCTL_UNITS");
    }
    // The registry takes a systemctl path, a bundle root and a units folder. root replaces the
    // built bundle so a test can supply its own property lists.
    SystemdAgentRegistry registry(fs::path root = {}) const {
        return SystemdAgentRegistry({fakeSystemctl(), root.empty() ? bundle : root, units});
    }
    // Each line of the calls file holds the arguments of one systemctl invocation.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(test::readFile(state.path() / "calls"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

TEST_F(SystemdAgents, AgentPropertyListsBecomeTheseUnits) {
    // unitsFor reads the production property list from the bundle and yields the unit base name
    // and the text of both units.
    const auto production = registry().unitsFor(kProd);
    ASSERT_TRUE(production);
    EXPECT_EQ(production->baseName, "kestrovel-scheduler");
    EXPECT_EQ(
        production->service,
        "[Unit]\nDescription=Kestrovel scheduled scan\n\n[Service]\nType=oneshot\nExecStart=\"" +
            (bundle / "Contents/Library/LoginItems/KestrovelScheduler.app/Contents/MacOS/KestrovelScheduler").string() +
            "\"\nKillMode=mixed\nTimeoutStopSec=121\n");
    // systemd kills what is left once the stop time-out passes: a pass
    // waiting out a brief's send at logout must be let record it.
    const auto stopAfter = production->service.find("TimeoutStopSec=");
    ASSERT_NE(stopAfter, std::string::npos);
    // The offset 15 skips "TimeoutStopSec=", and stod stops at the newline, reading 121. It must
    // exceed the live send timeout plus the kill grace, with ten seconds to spare.
    EXPECT_GT(std::stod(production->service.substr(stopAfter + 15)),
              MessagesSender::liveProductionTimeout + MessagesSender::killGraceSeconds + 10);
    // The daily calendar entry in the property list becomes one OnCalendar line. Persistent=true
    // makes systemd start a run that was missed while the timer was inactive.
    EXPECT_EQ(production->timer, "[Unit]\nDescription=Kestrovel daily scan at 08:00\n\n[Timer]\n"
                                 "OnCalendar=*-*-* 08:00:00\nPersistent=true\nAccuracySec=1s\n\n"
                                 "[Install]\nWantedBy=timers.target\n");
    const auto test = registry().unitsFor(kTest);
    ASSERT_TRUE(test);
    EXPECT_EQ(test->baseName, "kestrovel-scheduler-test");
    // The test agent fires at minute 0 and minute 30 of every hour.
    EXPECT_NE(test->timer.find("OnCalendar=*-*-* *:00:00\nOnCalendar=*-*-* *:30:00\n"), std::string::npos);
}

// Expected calls: each status runs show-environment then is-enabled; register runs
// show-environment, daemon-reload, enable --now; unregister runs show-environment, is-enabled,
// disable --now, daemon-reload. That makes 2 + 3 + 4 + 2 = 11 calls.
TEST_F(SystemdAgents, RegisterAndUnregisterThroughSystemctl) {
    const auto r = registry();
    EXPECT_EQ(r.status(kProd), S::notRegistered);
    r.registerAgent(kProd);
    EXPECT_EQ(r.status(kProd), S::enabled);
    struct stat st {};
    ASSERT_EQ(::stat((units / "kestrovel-scheduler.timer").c_str(), &st), 0);
    // Unit files are written owner read-write only, and the units folder owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(units.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    r.unregisterAgent(kProd);
    EXPECT_EQ(r.status(kProd), S::notRegistered);
    EXPECT_FALSE(fs::exists(units / "kestrovel-scheduler.timer"));
    EXPECT_FALSE(fs::exists(units / "kestrovel-scheduler.service"));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  "--user show-environment", "--user is-enabled kestrovel-scheduler.timer", "--user show-environment",
                  "--user daemon-reload", "--user enable --now kestrovel-scheduler.timer", "--user show-environment",
                  "--user is-enabled kestrovel-scheduler.timer", "--user disable --now kestrovel-scheduler.timer",
                  "--user daemon-reload", "--user show-environment", "--user is-enabled kestrovel-scheduler.timer"}));
}

TEST_F(SystemdAgents, StatesOfTheUserManager) {
    const auto r = registry();
    r.registerAgent(kProd);
    // A per-unit state file sets what is-enabled reports: masked maps to requiresApproval, and an
    // unrecognised state maps to unknown.
    test::writeFile(state.path() / "kestrovel-scheduler.timer.state", "masked");
    EXPECT_EQ(r.status(kProd), S::requiresApproval);
    test::writeFile(state.path() / "kestrovel-scheduler.timer.state", "linked-runtime");
    EXPECT_EQ(r.status(kProd), S::unknown);
    // The no-bus file stands for an unreachable user manager. Status then reads notFound, and
    // register throws with the noUserManager cause.
    test::writeFile(state.path() / "no-bus", "");
    EXPECT_EQ(r.status(kProd), S::notFound);
    try {
        r.registerAgent(kProd);
        ADD_FAILURE() << "registered without a user manager";
    } catch (const SchedulerAgentError& e) {
        EXPECT_EQ(e.cause(), SchedulerAgentError::Cause::noUserManager) << e.description();
    }
    // No agent property list in the bundle: not found, whatever systemd says.
    fs::remove(state.path() / "no-bus");
    // The home folder has no agent property list, so the status is notFound even though the unit
    // is registered.
    EXPECT_EQ(registry(home.path()).status(kProd), S::notFound);
    // No systemctl at all.
    EXPECT_EQ(SystemdAgentRegistry({home.path() / "missing-systemctl", bundle, units}).status(kProd), S::notFound);
}

TEST_F(SystemdAgents, RefusedEnableReachesTheCallerWithSystemdsWords) {
    // The fail-enable file makes the enable call fail. The error text is "enable: " followed by
    // systemctl's own message.
    test::writeFile(state.path() / "fail-enable", "");
    try {
        registry().registerAgent(kProd);
        FAIL() << "no error";
    } catch (const SchedulerAgentError& e) {
        EXPECT_EQ(e.description(), "enable: Failed to enable unit: Access denied");
    }
}

TEST_F(SystemdAgents, LiveServiceReconcilesAgainstTheApplicationBundle) {
    ::setenv("KESTROVEL_SYSTEMCTL", fakeSystemctl().c_str(), 1);
    // live() builds the registry from KESTROVEL_SYSTEMCTL and from the overridden process
    // identity, whose executable sits inside the test bundle.
    platform::MainBundle::overrideProcessIdentity(platform::ProcessIdentity{bundle / "Contents/MacOS/Kestrovel", {}});
    // The test agent was left registered by an earlier build.
    registry().registerAgent(kTest);
    // A reconcile under the production schedule removes the leftover test agent's units and
    // installs the production ones.
    const auto service = SchedulerAgentService::live([] { return SchedulerSchedule::production; });
    EXPECT_EQ(service.reconcileRegistration(false), S::enabled);
    EXPECT_EQ(service.inactiveStatus(), S::notRegistered);
    EXPECT_TRUE(fs::exists(units / "kestrovel-scheduler.timer"));
    EXPECT_FALSE(fs::exists(units / "kestrovel-scheduler-test.timer"));
    // The identity and environment are reset so later tests see the real process.
    platform::MainBundle::overrideProcessIdentity(std::nullopt);
    ::unsetenv("KESTROVEL_SYSTEMCTL");
}

// A unit an earlier build installed (without KillMode, so logout's TERM also
// reached the osascript child delivering a brief) is replaced by the refresh
// of the registration.
TEST_F(SystemdAgents, ARefreshReplacesAUnitAnEarlierBuildInstalled) {
    ::setenv("KESTROVEL_SYSTEMCTL", fakeSystemctl().c_str(), 1);
    platform::MainBundle::overrideProcessIdentity(platform::ProcessIdentity{bundle / "Contents/MacOS/Kestrovel", {}});
    registry().registerAgent(kProd);
    const fs::path service = units / "kestrovel-scheduler.service";
    // Overwrites the installed service unit with text that has neither KillMode nor
    // TimeoutStopSec.
    test::writeFile(service, "[Unit]\nDescription=Kestrovel scheduled scan\n\n[Service]\nType=oneshot\nExecStart=\"" +
                                 (bundle / "Contents/Library/LoginItems/KestrovelScheduler.app/Contents/MacOS/"
                                           "KestrovelScheduler")
                                     .string() +
                                 "\"\n");

    // A refresh unregisters and registers the enabled agent again, which rewrites the service unit
    // from the current bundle.
    EXPECT_EQ(SchedulerAgentService::live([] { return SchedulerSchedule::production; }).reconcileRegistration(true),
              S::enabled);
    EXPECT_NE(test::readFile(service).find("\nKillMode=mixed\n"), std::string::npos) << test::readFile(service);
    platform::MainBundle::overrideProcessIdentity(std::nullopt);
    ::unsetenv("KESTROVEL_SYSTEMCTL");
}

TEST_F(SystemdAgents, DamagedOrForeignPropertyListsAreNotRun) {
    // A space, a percent sign and a dollar sign in the bundle path exercise the escaping checked
    // at the end.
    const fs::path root = home.path() / "Odd 100% $HOME.app";
    const fs::path agents = root / "Contents/Library/LaunchAgents";
    fs::create_directories(agents);
    // Writes the production property list with the given label, bundle program and calendar
    // interval.
    auto plist = [&](const std::string& label, const std::string& program, const std::string& interval) {
        test::writeFile(agents / kProd, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" +
                                            label + "</string><key>BundleProgram</key><string>" + program +
                                            "</string><key>StartCalendarInterval</key>" + interval + "</dict></plist>");
    };
    const std::string daily = "<dict><key>Hour</key><integer>8</integer><key>Minute</key><integer>0</integer></dict>";
    struct Case {
        const char* name;
        std::string label, program, interval;
    };
    // Each case must make unitsFor return nothing and status report notFound. The cases are a
    // foreign label, a label holding a path, an absolute or escaping program, a program whose
    // line-break entity would add a directive, an hour of 25 and an interval of the wrong type.
    const Case bad[] = {
        {"label of someone else", "com.example.job", "Contents/MacOS/X", daily},
        {"label with a path", "app.kestrovel.mac.a/../b", "Contents/MacOS/X", daily},
        {"absolute program", "app.kestrovel.mac.scheduler", "/bin/sh", daily},
        {"program leaving the bundle", "app.kestrovel.mac.scheduler", "Contents/../../x", daily},
        {"program with a line break", "app.kestrovel.mac.scheduler", "Contents/MacOS/X&#10;ExecStartPre=/bin/sh",
         daily},
        {"hour out of range", "app.kestrovel.mac.scheduler", "Contents/MacOS/X",
         "<dict><key>Hour</key><integer>25</integer></dict>"},
        {"interval of the wrong type", "app.kestrovel.mac.scheduler", "Contents/MacOS/X", "<string>daily</string>"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        plist(c.label, c.program, c.interval);
        EXPECT_FALSE(registry(root).unitsFor(kProd));
        EXPECT_EQ(registry(root).status(kProd), S::notFound);
    }
    // A file that is not a property list is refused as well.
    test::writeFile(agents / kProd, "not a plist");
    EXPECT_FALSE(registry(root).unitsFor(kProd));

    // A bundle path with characters systemd would expand is quoted and escaped.
    plist("app.kestrovel.mac.scheduler", "Contents/MacOS/K", daily);
    const auto units = registry(root).unitsFor(kProd);
    ASSERT_TRUE(units);
    // In ExecStart, % is doubled to %% and $ to $$, so systemd's specifier and variable expansion
    // leaves the path intact; the whole path is quoted because of the space.
    EXPECT_NE(units->service.find("ExecStart=\"" + home.path().string() + "/Odd 100%% $$HOME.app/Contents/MacOS/K\"\n"),
              std::string::npos)
        << units->service;
}

} // namespace
} // namespace kestrovel

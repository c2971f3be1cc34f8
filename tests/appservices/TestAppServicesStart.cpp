// Start-up of the container: the joined configuration problems, the first
// and later starts, the launch access check, the legacy cleanup and the
// upkeep of the agent registration.

#include "appservices/support/AppServicesTestKit.h"
#include "appservices/support/RecordingWebsiteDataStore.h"

#include "scan/SchedulerAgentService.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrovel::test {
namespace {

// The system's agents, as far as the agent service asks: a status per list
// and the register/unregister calls, in order.
struct ScriptedAgents {
    // Per-plist status returned by the status query. A plist missing from the map reads as
    // notRegistered, and every register or unregister call overwrites its entry.
    std::map<std::string, SchedulerAgentStatus> status;
    // Status that a successful register writes for its plist. The outcome rows set it to
    // requiresApproval or notFound to see what the service then publishes and stores.
    SchedulerAgentStatus afterRegister = SchedulerAgentStatus::enabled;
    // Register throws a generic SchedulerAgentError only after recording the call, so the plist
    // keeps whatever status it had before.
    bool failRegister = false;
    // Checked before failRegister, so when both are set the no-user-manager error is the one
    // thrown.
    bool noUserManager = false;
    // Each register and unregister call, as "register <plist>" or "unregister <plist>", in call
    // order.
    std::vector<std::string> calls;

    // The callbacks capture this rather than copies, so they see later changes to any field, even
    // a whole reassignment of agents. The schedule callback always answers production.
    std::shared_ptr<SchedulerAgentService> service() {
        return std::make_shared<SchedulerAgentService>(
            [] { return SchedulerSchedule::production; },
            [this](const std::string& plist) {
                auto it = status.find(plist);
                return it == status.end() ? SchedulerAgentStatus::notRegistered : it->second;
            },
            [this](const std::string& plist) {
                calls.push_back("register " + plist);
                if (noUserManager) throw SchedulerAgentError::noUserManager();
                if (failRegister) throw SchedulerAgentError("The agent could not be registered.");
                status[plist] = afterRegister;
            },
            [this](const std::string& plist) {
                calls.push_back("unregister " + plist);
                status[plist] = SchedulerAgentStatus::notRegistered;
            });
    }
    // Counts only entries beginning with "register". An "unregister ..." entry doesn't start with
    // that word, so {"register a", "unregister a", "register a"} gives 2.
    int registrations() const {
        return static_cast<int>(std::ranges::count_if(calls, [](const auto& c) { return c.starts_with("register"); }));
    }
};

class AppServicesStart : public AppServicesHarness {
protected:
    // Waits with settle until the completion handler has set done, so when this returns that start
    // has finished and assertions can follow at once.
    void start(AppServices& services) {
        bool done = false;
        services.startAsync([&] { done = true; });
        settle([&] { return done; });
    }
    // Empty when no revision is stored; the outcome rows read that as "the next pass registers
    // again".
    std::optional<std::string> storedRevision() const {
        return defaults->string(std::string(AppServices::registrationRevisionKey));
    }
    // Tests wire this in through deps.schedulerAgentService = agents.service().
    ScriptedAgents agents;
};

// An empty list gives nullopt rather than an empty string. Several problems keep their given
// order, joined by a space, a middle dot and a space.
TEST(AppServicesStartupProblems, JoinedInOrderWithAMiddleDot) {
    EXPECT_EQ(AppServices::joinStartupProblems({}), std::nullopt);
    EXPECT_EQ(AppServices::joinStartupProblems({std::string(AppServices::startupServerURLProblem)}),
              "KV_SERVER_URL not configured \u2014 see docs/AUTH-1-SETUP.md");
    EXPECT_EQ(AppServices::joinStartupProblems({std::string(AppServices::startupSupabaseProblem),
                                                std::string(AppServices::startupServerURLProblem)}),
              "Supabase URL / anon key not configured \u2014 see docs/AUTH-1-SETUP.md \u00B7 KV_SERVER_URL not "
              "configured \u2014 see docs/AUTH-1-SETUP.md");
}

// The revision is a fixed prefix, the bundle path, then version+build. The second case shows the
// "./" path component dropped and a missing version and build each written as 0.
TEST(AppServicesRevision, NamesTheBundleAndItsBuild) {
    EXPECT_EQ(AppServices::schedulerRegistrationRevision({"/Applications/Kestrovel.app", "1.4", "87"}),
              "packaged-helper-v3:/Applications/Kestrovel.app:1.4+87");
    EXPECT_EQ(AppServices::schedulerRegistrationRevision({"/Applications/./Kestrovel.app", std::nullopt, std::nullopt}),
              "packaged-helper-v3:/Applications/Kestrovel.app:0+0");
}

TEST_F(AppServicesStart, FirstStartRestoresChecksCleansWarmsAndLaterStartsOnlyRefresh) {
    // A session stored before construction and two legacy flags that only the first start should
    // act on.
    const AuthSession stored = storeSignedInSession();
    defaults->setBool("gmail.connection.v1", true);
    defaults->setBool("gmail.health.v1", true);
    auto services = makeSettled();
    // Construction alone doesn't restore the session; that happens during start.
    EXPECT_FALSE(services->isSignedIn());

    start(*services);
    // Sign-in can complete after start's own completion handler, hence the extra settle.
    settle([&] { return services->isSignedIn(); });
    EXPECT_EQ(services->signedInEmail(), stored.email);
    EXPECT_EQ(warmCalls.load(), 1);
    EXPECT_EQ(lastWarmLimit.load(), 250);
    EXPECT_EQ(server.received("/config").size(), 1u);
    EXPECT_TRUE(logs.contains("[hb] kill-switch on launch: heartbeats_enabled=true sort_provider=unset"));
    // With the harness's default /config reply the kill switch equals a default KillSwitchState,
    // matching the logged values.
    EXPECT_EQ(services->killSwitch(), KillSwitchState{});
    EXPECT_FALSE(defaults->hasValue("gmail.connection.v1"));
    EXPECT_FALSE(defaults->hasValue("gmail.health.v1"));
    // The done marker is what lets later launches skip the cleanup (see the cleanup test below).
    EXPECT_TRUE(defaults->boolValue("gmail.cleanup.v1.done"));
    EXPECT_EQ(services->schedulerAgentStatus(), SchedulerAgentStatus::unknown); // test host

    // Another window opening: nothing of the start-up work runs again.
    store->recordRun(makeRun("B0000000-0000-0000-0000-000000000001", clock->now(), HeartbeatRun::Status::success));
    start(*services);
    EXPECT_EQ(warmCalls.load(), 1);
    EXPECT_EQ(server.received("/config").size(), 1u);
    EXPECT_EQ(services->recentRuns().size(), 1u);
}

// Both completion handlers must run, but the overlapping second start does none of the launch work
// itself.
TEST_F(AppServicesStart, ASecondStartWhileTheFirstRunsTakesTheShortPath) {
    auto services = makeSettled();
    bool first = false, second = false;
    services->startAsync([&] { first = true; });
    services->startAsync([&] { second = true; });
    settle([&] { return first && second; });
    EXPECT_EQ(warmCalls.load(), 1);
    EXPECT_EQ(server.received("/config").size(), 1u);
}

TEST_F(AppServicesStart, LaunchAccessCheck) {
    struct Row {
        const char* name;
        std::vector<standin::ScriptedReply> replies;
        ServerAccessState access;
        KillSwitchState killSwitch;
        std::string logLine;
    };
    // Expected state for the fetched row: heartbeats off and the sort provider named in the reply.
    KillSwitchState morvanta;
    morvanta.heartbeatsEnabled = false;
    morvanta.sortProvider = "morvanta";
    // Each row scripts one /config reply. A 403 sets access from its error code, and paused also
    // carries the message. In both 403 rows the kill switch stays default. The 500 row leaves
    // access allowed.
    const std::vector<Row> rows = {
        {"fetched",
         {{200, R"({"heartbeats_enabled":false,"sort_provider":"morvanta"})"}},
         ServerAccessState::allowed(),
         morvanta,
         "[hb] kill-switch on launch: heartbeats_enabled=false sort_provider=morvanta"},
        {"not allow-listed",
         {{403, R"({"error":"not_allowlisted"})"}},
         ServerAccessState::notAllowlisted(),
         KillSwitchState{},
         "[hb] access denied on launch: not_allowlisted"},
        {"paused",
         {{403, R"({"error":"account_paused","message":"Billing"})"}},
         ServerAccessState::paused(std::string("Billing")),
         KillSwitchState{},
         "[hb] access denied on launch: account_paused"},
        // Fail-open: the previous access state stays.
        {"server error",
         {{500, "{}"}},
         ServerAccessState::allowed(),
         KillSwitchState{},
         "[hb] kill-switch on launch failed; fail-open enabled error="},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Scripts and logs are cleared and a new services object is built for each row, so the
        // once-per-instance launch work runs again and sees only this row's reply.
        server.clearScripts();
        server.script("GET", "/config", row.replies);
        logs.clear();
        auto services = makeSettled();
        start(*services);
        EXPECT_EQ(services->accessState(), row.access);
        EXPECT_EQ(services->killSwitch(), row.killSwitch);
        // Matched as a substring because the server-error line ends with error text that this row
        // doesn't fix.
        EXPECT_TRUE(logs.containsSubstring(row.logLine)) << row.logLine;
    }
}

TEST_F(AppServicesStart, ConfigurationProblemOutlivesEverySessionSnapshot) {
    auto deps = dependencies();
    deps.startupConfigError = AppServices::joinStartupProblems(
        {std::string(AppServices::startupSupabaseProblem), std::string(AppServices::startupServerURLProblem)});
    auto services = makeSettled(std::move(deps));
    start(*services);
    // Without the configuration problem this message would become the auth error, as the next test
    // shows.
    authService->publishSnapshot("Session expired. Please sign in again.");
    // No settle predicate fits here because the expected value is already in place before the
    // snapshot arrives.
    drainQuietly();
    EXPECT_EQ(services->authErrorMessage(), services->startupConfigError());

    // Overwritten directly; the next start must put the configuration problem back.
    services->setAuthErrorMessage(std::string("other"));
    start(*services); // every start shows it again
    EXPECT_EQ(services->authErrorMessage(), services->startupConfigError());
}

TEST_F(AppServicesStart, SnapshotsReachTheSignInFieldsWithoutAConfigurationProblem) {
    auto services = makeSettled();
    authService->publishSnapshot("Session expired. Please sign in again.");
    // The snapshot reaches the field asynchronously, so this waits for a value before comparing.
    settle([&] { return services->authErrorMessage().has_value(); });
    EXPECT_EQ(services->authErrorMessage(), "Session expired. Please sign in again.");
    EXPECT_FALSE(services->isSignedIn());
}

TEST_F(AppServicesStart, CleanupThatRanOnceLooksAtNothingAgain) {
    // Four records, one a duplicate. The expected single removal holds the three records other
    // than example.org, in order and with the duplicate kept.
    auto webData = std::make_shared<RecordingWebsiteDataStore>(
        std::vector<std::string>{"mail.google.com", "example.org", "accounts.google.com", "mail.google.com"});
    auto deps = dependencies();
    deps.websiteDataStore = webData;
    auto services = makeSettled(std::move(deps));
    start(*services);
    const auto removals = webData->removals();
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].records,
              (std::vector<WebsiteDataRecord>{{"mail.google.com"}, {"accounts.google.com"}, {"mail.google.com"}}));

    // The next launch of this installation asks the store nothing.
    auto later = std::make_shared<RecordingWebsiteDataStore>(std::vector<std::string>{"mail.google.com"});
    auto deps2 = dependencies();
    deps2.websiteDataStore = later;
    auto again = makeSettled(std::move(deps2));
    start(*again);
    EXPECT_TRUE(later->fetches().empty());
    EXPECT_EQ(webData->fetches().size(), 2u);
}

TEST_F(AppServicesStart, AgentUpkeepRegistersOncePerBuildAndKeepsAnApprovedAgent) {
    auto deps = dependencies();
    // Upkeep only runs when isRunningTests is false; the last test shows that otherwise the agent
    // is never called.
    deps.isRunningTests = false;
    deps.schedulerAgentService = agents.service();
    // deps is passed by copy because it is reused for the revision and the new build.
    auto services = makeSettled(deps);
    // The empty status map reports notRegistered, and the service publishes that before any start.
    EXPECT_EQ(services->schedulerAgentStatus(), SchedulerAgentStatus::notRegistered); // read at construction

    start(*services); // first start of this build: registered afresh
    EXPECT_EQ(agents.registrations(), 1);
    EXPECT_EQ(services->schedulerAgentStatus(), SchedulerAgentStatus::enabled);
    const std::string revision = AppServices::schedulerRegistrationRevision(*deps.bundle);
    EXPECT_EQ(storedRevision(), revision);

    services->reconcileSchedulerAgent(); // same build: an enabled agent is left alone
    EXPECT_EQ(agents.registrations(), 1);

    // A different build number gives a different revision, so the stored one no longer matches and
    // reconcile registers again even though the agent is enabled.
    auto newBuild = deps;
    newBuild.bundle->buildNumber = "2";
    auto rebuilt = makeSettled(newBuild);
    rebuilt->reconcileSchedulerAgent();
    EXPECT_EQ(agents.registrations(), 2);
    EXPECT_EQ(storedRevision(), AppServices::schedulerRegistrationRevision(*newBuild.bundle));
}

TEST_F(AppServicesStart, AgentUpkeepOutcomes) {
    struct Row {
        const char* name;
        SchedulerAgentStatus afterRegister;
        bool fails;
        bool stored;
        SchedulerAgentStatus published;
    };
    // requiresApproval counts as done and is stored. A notFound result and a thrown register leave
    // nothing stored. The refused row publishes notRegistered because the failed register never
    // wrote the map entry.
    const std::vector<Row> rows = {
        {"approval needed", SchedulerAgentStatus::requiresApproval, false, true,
         SchedulerAgentStatus::requiresApproval},
        {"not found", SchedulerAgentStatus::notFound, false, false, SchedulerAgentStatus::notFound},
        {"refused", SchedulerAgentStatus::enabled, true, false, SchedulerAgentStatus::notRegistered},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The stored revision, the logs and the agents are reset for each row. Agents is
        // reassigned in place, so services built in earlier rows still refer to the same object.
        defaults->removeObject(std::string(AppServices::registrationRevisionKey));
        logs.clear();
        agents = ScriptedAgents{};
        agents.afterRegister = row.afterRegister;
        agents.failRegister = row.fails;
        auto deps = dependencies();
        deps.isRunningTests = false;
        deps.schedulerAgentService = agents.service();
        auto services = makeSettled(deps);
        services->reconcileSchedulerAgent();
        services->reconcileSchedulerAgent(); // nothing stored: the next pass refreshes again
        // When the first pass stored a revision, the second pass matches it and skips register;
        // otherwise it registers again.
        EXPECT_EQ(agents.registrations(), row.stored ? 1 : 2);
        EXPECT_EQ(storedRevision().has_value(), row.stored);
        EXPECT_EQ(services->schedulerAgentStatus(), row.published);
        EXPECT_EQ(logs.containsSubstring("[scheduler] agent registration failed: The agent could not be registered."),
                  row.fails);
    }
}

TEST_F(AppServicesStart, WithoutAUserSessionTheWarningSaysSoAndTheFailureIsLoggedOncePerOutcome) {
    // What the system reports when no systemd user manager answers.
    agents.status = {{std::string(SchedulerSchedule::production.plistName()), SchedulerAgentStatus::notFound},
                     {std::string(SchedulerSchedule::production.inactivePlistName()), SchedulerAgentStatus::notFound}};
    agents.noUserManager = true;
    auto deps = dependencies();
    deps.isRunningTests = false;
    deps.schedulerAgentService = agents.service();
    auto services = makeSettled(deps);
    // Logs are not cleared in this test, so the count accumulates across every phase.
    const auto failures = [&] {
        return std::ranges::count_if(logs.texts(), [](const std::string& line) {
            return line.find("[scheduler] agent registration failed: ") != std::string::npos;
        });
    };

    // Five starts with the same failure each time must log it only once.
    for (int showing = 0; showing < 5; ++showing) // every popover showing starts again
        start(*services);
    EXPECT_EQ(services->schedulerStatusWarning(), std::string(AppServices::schedulerNeedsUserSessionText));
    EXPECT_EQ(failures(), 1);

    // The session appears: registered; when it goes again, that is new.
    agents.noUserManager = false;
    // Register now succeeds and sets the plist to enabled, which clears the warning.
    services->reconcileSchedulerAgent();
    EXPECT_EQ(services->schedulerStatusWarning(), std::nullopt);
    agents.noUserManager = true;
    // Reset to notFound, since the earlier success left it enabled, so the next pass tries to
    // register again. After a success the same no-manager failure counts as a new outcome: it is
    // logged once over two passes.
    agents.status[std::string(SchedulerSchedule::production.plistName())] = SchedulerAgentStatus::notFound;
    services->reconcileSchedulerAgent();
    services->reconcileSchedulerAgent();
    EXPECT_EQ(failures(), 2);
    EXPECT_EQ(services->schedulerStatusWarning(), std::string(AppServices::schedulerNeedsUserSessionText));

    // Another cause is told as before.
    agents.noUserManager = false;
    // A generic failure leaves the plist at notFound, so the warning follows that status rather
    // than the user-session text.
    agents.failRegister = true;
    services->reconcileSchedulerAgent();
    EXPECT_EQ(failures(), 3);
    EXPECT_EQ(services->schedulerStatusWarning(), "Scheduler helper was not found in the app bundle.");
}

// Default dependencies are used here, so upkeep is off. Status stays unknown rather than the
// notRegistered the scripted map would report.
TEST_F(AppServicesStart, UnderATestHostTheAgentIsNeverTouched) {
    auto deps = dependencies();
    deps.schedulerAgentService = agents.service();
    auto services = makeSettled(deps);
    start(*services);
    start(*services);
    EXPECT_TRUE(agents.calls.empty());
    EXPECT_EQ(services->schedulerAgentStatus(), SchedulerAgentStatus::unknown);
}

} // namespace
} // namespace kestrovel::test

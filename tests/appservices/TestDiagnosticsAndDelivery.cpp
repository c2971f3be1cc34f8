// The helper self-test with the built helper and scripted ones, the server
// access refresh, resend, the onboarding test message and the Contacts
// permission request.

#include "appservices/support/AppServicesTestKit.h"

#include "foundation/OnboardingStep.h"
#include "run/ResendError.h"
#include "scan/HelperProcessRunner.h"
#include "scan/ScanRunLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace kestrovel::test {
namespace {

// Helpers shared by the self-test and server access tests.
class Diagnostics : public AppServicesHarness {
protected:
    void selfTest(AppServices& services) {
        bool done = false;
        // The self-test reports completion through its callback, and settle pumps until that
        // callback has run.
        services.runSchedulerHelperOnce([&] { done = true; });
        settle([&] { return done; });
    }
    // A bundle whose helper is the given shell script.
    AppServices::BundleIdentity scriptedBundle(const std::string& script) {
        // The fake bundle lives in the temporary directory, and its helper sits at the same
        // relative path the container uses for a real bundle.
        AppServices::BundleIdentity bundle{dir.path() / "Fake.app", "1.0", "1"};
        const auto helper = bundle.path / std::string(AppServices::helperRelativePath);
        std::filesystem::create_directories(helper.parent_path());
        writeFile(helper, "#!/bin/sh\n" + script + "\n");
        ::chmod(helper.c_str(), 0700);
        return bundle;
    }
    bool hasTelemetry(const std::string& code) const {
        // Telemetry codes are matched as message suffixes.
        for (const auto& m : telemetry.client->messages())
            if (m.ends_with(code)) return true;
        return false;
    }
    std::optional<bool> refreshAccess(AppServices& services) {
        std::optional<bool> result;
        services.refreshServerAccess([&](bool ok) { result = ok; });
        // The result stays empty only if settle gives up before the callback runs.
        settle([&] { return result.has_value(); });
        return result;
    }
};

TEST_F(Diagnostics, SelfTestRunsTheBuiltHelper) {
    auto services = makeSettled();
    // The built helper must exist at the resolved path; on failure the path is printed.
    ASSERT_TRUE(std::filesystem::exists(services->helperExecutablePath())) << services->helperExecutablePath();
    selfTest(*services);
    EXPECT_TRUE(logs.containsSubstring("[scheduler] helper self-test exited status=0 reason: exit stdout: "));
}

TEST_F(Diagnostics, SelfTestWithoutAHelperStartsNothing) {
    auto deps = dependencies();
    // Empty.app holds no helper, so the self-test has no binary to start.
    deps.bundle = AppServices::BundleIdentity{dir.path() / "Empty.app", "1.0", "1"};
    auto services = makeSettled(deps);
    int refreshes = 0;
    auto sub = services->observe([&](AppServices::Property p) {
        if (p == AppServices::Property::lastRefreshAt) ++refreshes;
    });
    selfTest(*services);
    EXPECT_TRUE(logs.contains("[scheduler] helper self-test skipped; binary missing at " +
                              services->helperExecutablePath().string()));
    EXPECT_TRUE(hasTelemetry("self_test_skipped_binary_missing"));
    // The skipped self-test still brings exactly one refresh notification after the subscription.
    EXPECT_EQ(refreshes, 1);
}

TEST_F(Diagnostics, SelfTestReportsHowTheHelperEnded) {
    struct Row {
        const char* name;
        std::string script;
        double limit; // seconds: far above a run that must end by itself
        std::string line;
    };
    const std::vector<Row> rows = {
        {"exit status", "echo done; exit 3", 30,
         "[scheduler] helper self-test exited status=3 reason: exit stdout: done"},
        {"killed", "kill -9 $$", 30, "[scheduler] helper self-test exited status=9 reason: uncaughtSignal "},
        // A helper that hangs is ended by the runner's bound, not left behind.
        {"hangs", "exec sleep 600", 1.0, "[scheduler] helper self-test exited status=15 reason: uncaughtSignal "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto deps = dependencies();
        deps.bundle = scriptedBundle(row.script);
        // Each row gets its own runner carrying that row's time limit.
        deps.helperRunner = std::make_shared<HelperProcessRunner>(row.limit, 0.5);
        auto services = makeSettled(deps);
        // Logs are cleared after construction so only this self-test's line is matched.
        logs.clear();
        selfTest(*services);
        EXPECT_TRUE(logs.containsSubstring(row.line)) << row.line;
    }
}

TEST_F(Diagnostics, SelfTestOfAHelperThatCannotStart) {
    auto deps = dependencies();
    deps.bundle = scriptedBundle("exit 0");
    // Executable, but its interpreter does not exist.
    writeFile(deps.bundle->path / std::string(AppServices::helperRelativePath), "#!/nonexistent/sh\n");
    auto services = makeSettled(deps);
    selfTest(*services);
    // Either a start failure or an exit status is accepted as the logged outcome.
    EXPECT_TRUE(logs.containsSubstring("[scheduler] helper self-test failed: ") ||
                logs.containsSubstring("[scheduler] helper self-test exited status="));
}

TEST_F(Diagnostics, QuittingDuringASelfTestEndsAHelperThatHangs) {
    // The helper shrugs off the polite request and never ends on its own.
    const auto pidFile = dir.path() / "helper.pid";
    auto deps = dependencies();
    // The trap ignores SIGTERM; the pid goes to a temporary file renamed into place, so the pid
    // file never appears half-written.
    deps.bundle = scriptedBundle("trap '' TERM; echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() +
                                 ".tmp' '" + pidFile.string() + "'; exec sleep 600");
    auto services = makeSettled(deps);
    services->runSchedulerHelperOnce();
    // Only the file tells that the helper runs; nothing reaches the UI thread.
    const auto started = [&] { return std::filesystem::exists(pidFile); };
    // Polling runs for at most 2000 rounds of 0.01 seconds, about twenty seconds.
    for (int i = 0; i < 2000 && !started(); ++i)
        ui->runUntil(started, 0.01);
    ASSERT_TRUE(started());
    const pid_t helper = std::stoi(readFile(pidFile));

    EXPECT_TRUE(quitsWithin(services, 30, [&] { ::kill(helper, SIGKILL); }));
    // kill with signal 0 only checks that the process exists; a nonzero result means the helper is
    // gone.
    EXPECT_NE(::kill(helper, 0), 0) << "the helper outlived the application";
}

TEST_F(Diagnostics, ServerAccessRefresh) {
    struct Row {
        const char* name;
        standin::ScriptedReply reply;
        bool result;
        std::optional<std::string> message;
        ServerAccessState access;
        bool killSwitchChanges;
    };
    // Each row pairs a scripted /config reply with the expected result, auth error message, access
    // state and whether the kill switch is replaced.
    const std::vector<Row> rows = {
        {"enabled", {200, R"({"heartbeats_enabled":true})"}, true, std::nullopt, ServerAccessState::allowed(), true},
        {"disabled",
         {200, R"({"heartbeats_enabled":false})"},
         false,
         "Kestrovel is temporarily unavailable.",
         ServerAccessState::allowed(),
         true},
        {"not allow-listed",
         {403, R"({"error":"not_allowlisted"})"},
         false,
         ServerAccessState::notAllowlisted().popoverMessage(),
         ServerAccessState::notAllowlisted(),
         false},
        {"paused with a message",
         {403, R"({"error":"account_paused","message":"Billing hold"})"},
         false,
         "Billing hold",
         ServerAccessState::paused(std::string("Billing hold")),
         false},
        {"unauthorized",
         {401, "{}"},
         false,
         "We couldn\u2019t connect to Kestrovel. Check your connection and try again.",
         ServerAccessState::paused(std::string("earlier")),
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearScripts();
        server.script("GET", "/config", {row.reply});
        // Each row starts from an "earlier" kill switch, a paused access state and an auth error,
        // so any field the refresh changes shows up.
        auto services = makeSettled();
        KillSwitchState earlier;
        earlier.message = "earlier";
        services->setKillSwitch(earlier);
        services->setAccessState(ServerAccessState::paused(std::string("earlier")));
        services->setAuthErrorMessage(std::string("Sign-in cancelled. Try again."));
        EXPECT_EQ(refreshAccess(*services), row.result);
        EXPECT_EQ(services->authErrorMessage(), row.message);
        EXPECT_EQ(services->accessState(), row.access);
        // Only the 200 replies replace the kill switch; the 403 and 401 replies leave it as set.
        EXPECT_EQ(services->killSwitch() != earlier, row.killSwitchChanges);
    }
}

TEST_F(Diagnostics, ServerAccessRefreshWithTheServiceUnreachable) {
    auto services = makeSettled();
    // With the server stopped, the request cannot connect at all.
    server.stop();
    EXPECT_EQ(refreshAccess(*services), false);
    EXPECT_EQ(services->authErrorMessage(),
              "We couldn\u2019t connect to Kestrovel. Check your connection and try again.");
    // Without a reply, access stays allowed and no kill switch is set; only the connection message
    // appears.
    EXPECT_EQ(services->accessState(), ServerAccessState::allowed());
    EXPECT_FALSE(services->killSwitch());
}

class Delivery : public AppServicesHarness {
protected:
    Delivery() { useOsascriptStandIn(); }
    static constexpr const char* runID = "D0000000-0000-0000-0000-000000000001";
    void storeUndelivered() {
        // A scheduled run that failed ten minutes ago and has report text is the one to resend.
        auto run = makeRun(runID, clock->now() - 600, HeartbeatRun::Status::failed, "Delivery failed");
        run.reportText = "\u26A1 Kestrovel: 1 thing";
        run.triggerSource = HeartbeatTriggerSource::scheduled;
        store->recordRun(run);
    }
    void signInForRuns() {
        storeSignedInSession();
        // A stored session is restored first so the resend runs signed in.
        authService->restoreFromKeychain();
    }
    void waitForResend(AppServices& services) {
        // Waiting for resending to clear and then draining lets the whole resend, including its
        // refresh, finish.
        settle([&] { return !services.resending(); });
        drainQuietly();
    }
};

TEST_F(Delivery, AResendFromTheHelpPageDeliversAndClosesIt) {
    signInForRuns();
    storeUndelivered();
    auto services = makeSettled();
    services->setCompanionRoute(AppServices::CompanionRoute::deliveryHelp(runID));
    services->resendBrief(runID);
    // resending is set at once by the call itself, before any work is pumped, so the second press
    // below finds a resend already under way.
    EXPECT_TRUE(services->resending());
    services->resendBrief(runID); // a second press does nothing
    waitForResend(*services);
    EXPECT_EQ(services->resendError(), std::nullopt);
    EXPECT_EQ(services->companionRoute(), std::nullopt);
    EXPECT_NE(osascriptRecord().find("1 thing"), std::string::npos);
    // find and rfind give the same position only when "run " appears once, meaning a single send.
    EXPECT_EQ(osascriptRecord().find("run "), osascriptRecord().rfind("run ")); // one send
    ASSERT_FALSE(services->recentRuns().empty());
    // The front run is the resent one, which now carries a delivery time.
    EXPECT_TRUE(services->recentRuns().front().deliveredAt.has_value());
}

TEST_F(Delivery, ResendRoutesOfOtherPagesStay) {
    signInForRuns();
    storeUndelivered();
    auto services = makeSettled();
    // This help route names a different run, so resending runID must leave it open.
    services->setCompanionRoute(AppServices::CompanionRoute::deliveryHelp("D0000000-0000-0000-0000-000000000009"));
    services->resendBrief(runID);
    waitForResend(*services);
    EXPECT_TRUE(services->companionRoute().has_value());
}

TEST_F(Delivery, AResendRefusedBecauseAScanHoldsTheLockShowsTheFailureText) {
    signInForRuns();
    storeUndelivered();
    auto services = makeSettled();
    services->setCompanionRoute(AppServices::CompanionRoute::deliveryHelp(runID));
    // While the test holds the scan lock the resend is refused, and osascript is never called.
    auto release = ScanRunLock::tryLockFile(home.path() / "scheduler.lock");
    ASSERT_TRUE(release);
    services->resendBrief(runID);
    waitForResend(*services);
    EXPECT_EQ(services->resendError(),
              "Couldn\u2019t confirm delivery. Check Messages before resending \u2014 a second brief may arrive.");
    EXPECT_TRUE(services->companionRoute().has_value());
    EXPECT_TRUE(osascriptRecord().empty());
    (*release)();

    // The next attempt clears the old error before it runs.
    std::vector<std::optional<std::string>> errors;
    // The observer is attached after the first failure; its first recorded value being empty shows
    // the old error was cleared first.
    auto sub = services->observe([&](AppServices::Property p) {
        if (p == AppServices::Property::resendError) errors.push_back(services->resendError());
    });
    services->resendBrief(runID);
    waitForResend(*services);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), std::nullopt);
    EXPECT_EQ(services->resendError(), std::nullopt);
}

TEST_F(Delivery, ResendWhilePausedChangesNothing) {
    storeUndelivered();
    auto services = makeSettled();
    // While paused, resendBrief returns before touching either resending or the earlier error.
    services->setResendError(std::string("earlier"));
    config->setIsPaused(true);
    services->resendBrief(runID);
    EXPECT_FALSE(services->resending());
    EXPECT_EQ(services->resendError(), "earlier");
}

TEST_F(Delivery, OnboardingTestMessage) {
    auto services = makeSettled();
    auto send = [&] {
        std::exception_ptr error;
        bool done = false;
        services->sendOnboardingTestMessage([&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        settle([&] { return done; });
        return error;
    };

    // A handle of only whitespace counts as empty, which gives an emptyHandle error.
    config->setUserIMessageHandle("  \n ");
    auto error = send();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const MessagesSenderError& e) {
        EXPECT_EQ(e.errorKind(), MessagesSenderError::Kind::emptyHandle);
    }

    config->setIsPaused(true); // paused wins before the handle is looked at
    error = send();
    try {
        std::rethrow_exception(error);
    } catch (const ResendError& e) {
        EXPECT_EQ(e.errorKind(), ResendError::Kind::unavailable);
    }
    EXPECT_TRUE(osascriptRecord().empty());

    config->setIsPaused(false);
    // Surrounding whitespace is trimmed, so the record holds exactly "+15550100" in quotes.
    config->setUserIMessageHandle("  +15550100 \n");
    EXPECT_FALSE(send());
    const auto record = osascriptRecord();
    EXPECT_NE(record.find("\"+15550100\""), std::string::npos) << record;
    EXPECT_NE(record.find("this is your test message"), std::string::npos);

    setEnv("KESTROVEL_OSASCRIPT_EXIT", "1");
    setEnv("KESTROVEL_OSASCRIPT_STDERR", "Messages got an error");
    error = send();
    EXPECT_THROW(std::rethrow_exception(error), MessagesSenderError);
}

TEST_F(Delivery, RoutingOnboardingToTheDeliveryTest) {
    auto services = makeSettled();
    config->setOnboardingStep(OnboardingStep::ready);

    // With onboarding finished and the flag clear, routing leaves the step at ready.
    config->setOnboardingComplete(true); // finished, flag clear: nothing
    services->routeOnboardingToDeliveryTest();
    EXPECT_EQ(config->onboardingStep(), OnboardingStep::ready);

    services->setVerifyingDeliveryOnly(true); // finished, flag set: the test step
    EXPECT_TRUE(services->isVerifyingDeliveryOnly());
    services->routeOnboardingToDeliveryTest();
    EXPECT_EQ(config->onboardingStep(), OnboardingStep::test);

    config->setOnboardingStep(OnboardingStep::delivery); // unfinished: the flag goes, the step stays
    config->setOnboardingComplete(false);
    services->routeOnboardingToDeliveryTest();
    EXPECT_FALSE(services->verifyingDeliveryOnly());
    EXPECT_EQ(config->onboardingStep(), OnboardingStep::delivery);
}

TEST_F(Delivery, ContactsPermission) {
    struct Row {
        const char* name;
        std::function<bool()> request;
        bool granted;
    };
    const std::vector<Row> rows = {
        {"this system's contacts (never authorized)", {}, false},
        {"denied", [] { return false; }, false},
        {"an error", []() -> bool { throw std::runtime_error("no contacts store"); }, false},
        {"granted", [] { return true; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // warmCalls is shared across rows, so it is reset before each one.
        warmCalls = 0;
        auto deps = dependencies();
        deps.requestContactsAccess = row.request;
        auto services = makeSettled(deps);
        // The contact name is stored after construction; the cache stats count it only once a
        // granted request has warmed the cache.
        store->upsertContactName("+15550101", "Ann", "contacts", clock->now());
        std::optional<bool> result;
        services->requestContactsPermission([&](bool ok) { result = ok; });
        settle([&] { return result.has_value(); });
        EXPECT_EQ(*result, row.granted);
        EXPECT_EQ(warmCalls.load(), row.granted ? 1 : 0);
        EXPECT_EQ(services->contactNameCacheStats().count, row.granted ? 1 : 0);
        if (row.granted) {
            // A granted request warms the cache with a limit of 250 names.
            EXPECT_EQ(lastWarmLimit.load(), 250);
        }
        // The store is shared across rows, so the name is deleted before the next one.
        store->deleteAllContactNames();
    }
}

} // namespace
} // namespace kestrovel::test

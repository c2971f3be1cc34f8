/*
 * Drives HeartbeatRunner through its gating steps against a scripted fake server, then checks what
 * each gate leaves behind: stored run records, status posts, log lines, telemetry counts and claim
 * requests. The GatesTest fixture builds on the shared run harness, and resetRow puts the server
 * scripts, store, logs, recorders and config back to a ready state between table rows. Each row's
 * setup closure runs before makeRunner, so scripted replies and config edits are already in place
 * when the runner starts. Further tests cover observers, fallback notices and their cooldown, run
 * construction and the trimming of status payloads.
 */
#include "run/HeartbeatRunner.h"

#include "foundation/JSONCoders.h"
#include "run/NullKillSwitchClient.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrovel;
using kestrovel::standin::ScriptedReply;
using kestrovel::test::LoggedLine;

namespace {

constexpr double kSlot = 1767254400.0; // 2026-01-01T08:00:00Z
const char* kSlotText = "2026-01-01T08:00:00.000Z";

class GatesTest : public test::RunHarness {
protected:
    // A single fake body channel gives runs that pass every gate something to read, so they reach
    // the ranking or deterministic stage.
    GatesTest() { providers = {std::make_shared<test::FakeBodyChannel>("imessage")}; }

    // Call this first in each row, before setup. Setup scripts the server and edits config, so the
    // reset must not undo it. Telemetry is not cleared here, which is why rows compare telemetry
    // counts before and after the run.
    void resetRow() {
        server.clearScripts();
        server.clearReceived();
        store->deleteAllRuns();
        logs.clear();
        stages = std::make_shared<test::RecordingStages>();
        sender = std::make_shared<test::RecordingSender>();
        config = readyConfig(server.baseURL());
        configScript = nullptr;
        configCalls = 0;
        killSwitchSeen.clear();
        accessSeen.clear();
    }
    // Counts exact matches only. Each matching message adds one through the bool-to-integer
    // conversion.
    std::size_t telemetryCount(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& m : telemetry.client->messages())
            n += m == message;
        return n;
    }
    // Builds n identical error replies. With ten 503s scripted, the claim endpoint keeps failing
    // across repeated requests.
    std::vector<ScriptedReply> failures(int n, int status = 503) {
        return std::vector<ScriptedReply>(n, ScriptedReply{status, "{}"});
    }
};

enum class Entry { manual, scheduled };

struct GateCase {
    const char* name;
    Entry entry;
    std::function<void()> setup;
    // Absent: the run passes every gate and reaches collection.
    std::optional<std::string> summary;
    std::optional<std::string> errorMessage;
    std::optional<LoggedLine> line;
    std::optional<std::string> telemetryMessage;
    // Expected number of POSTs to /heartbeat/claim. It is 0 for manual and test-mode runs and for
    // gates that stop earlier, and 1 for a scheduled run that reaches the claim.
    int claims;
};

} // namespace

TEST_F(GatesTest, EachGateStopsOrPassesAsItsTableSays) {
    const std::vector<GateCase> cases{
        {"kill switch without a reason", Entry::manual,
         [&] {
             server.script("GET", "/config", {{200, R"({"heartbeats_enabled":false})"}});
         },
         "Skipped: kill switch active", std::nullopt,
         LoggedLine{LogLevel::warning, "[hb] heartbeat skipped: kill switch active (no reason)"},
         "heartbeat.kill_switch: active", 0},
        {"kill switch with a reason", Entry::scheduled,
         [&] {
             server.script("GET", "/config", {{200, R"({"heartbeats_enabled":false,"kill_switch_reason":"upgrade"})"}});
         },
         "Skipped: kill switch active", "upgrade",
         LoggedLine{LogLevel::warning, "[hb] heartbeat skipped: kill switch active (upgrade)"},
         "heartbeat.kill_switch: active", 0},
        {"not allow-listed", Entry::manual,
         [&] {
             server.script("GET", "/config", {{403, R"({"error":"not_allowlisted"})"}});
         },
         "Skipped: invite-only", "This account can't use Kestrovel right now \u2014 support@kestrovel.app",
         LoggedLine{LogLevel::info, "[hb] heartbeat skipped: access denied (not_allowlisted)"}, std::nullopt, 0},
        {"account paused", Entry::manual,
         [&] {
             server.script("GET", "/config", {{403, R"({"error":"account_paused","message":"Billing hold"})"}});
         },
         "Skipped: account paused", "Billing hold",
         LoggedLine{LogLevel::info, "[hb] heartbeat skipped: access denied (account_paused)"}, std::nullopt, 0},
        {"missing server URL and handle", Entry::manual,
         [&] {
             config.serverURL.clear();
             config.userIMessageHandle.clear();
         },
         "Skipped: missing server URL, iMessage handle", "Missing config: server URL, iMessage handle",
         LoggedLine{LogLevel::info, "heartbeat skipped: missing server URL, iMessage handle"}, std::nullopt, 0},
        {"slot claimed elsewhere", Entry::scheduled,
         [&] {
             server.script("POST", "/heartbeat/claim",
                           {{200, R"({"claimed":false,"slotAt":"2026-01-01T08:00:00.000Z"})"}});
         },
         "Skipped: slot already claimed by another device", std::string("Slot ") + kSlotText + " already claimed",
         LoggedLine{LogLevel::info, std::string("[hb] heartbeat skipped: slot already claimed ") + kSlotText},
         std::nullopt, 1},
        {"claim accepted", Entry::scheduled, [] {}, std::nullopt, std::nullopt,
         LoggedLine{LogLevel::info,
                    std::string("[hb] heartbeat claim accepted slot=") + kSlotText + " source=scheduled"},
         std::nullopt, 1},
        {"claim refused by the service: fail-open", Entry::scheduled,
         [&] {
             server.script("POST", "/heartbeat/claim", {{403, R"({"error":"account_paused"})"}});
         },
         std::nullopt, std::nullopt,
         LoggedLine{LogLevel::warning, std::string("[hb] heartbeat claim failed; fail-open continuing slot=") +
                                           kSlotText + " source=scheduled error=accountPaused(nil)"},
         "heartbeat.claim: failed", 1},
        {"kill switch unreachable: fail-open", Entry::manual,
         [&] {
             server.script("GET", "/config", {{500, "{}"}});
         },
         std::nullopt, std::nullopt,
         LoggedLine{LogLevel::info,
                    "[hb] kill-switch fetch failed; fail-open enabled error=The operation couldn\u2019t "
                    "be completed. (Kestrovel.KillSwitchClientError error 2.)"},
         std::nullopt, 0},
        {"manual runs never claim", Entry::manual, [] {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"test mode never claims", Entry::scheduled, [&] { config.testMode = true; }, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, 0},
    };

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        resetRow();
        row.setup();
        // resetRow leaves telemetry in place, so the check below expects exactly one new message
        // on top of this baseline.
        const auto telemetryBefore = row.telemetryMessage ? telemetryCount(*row.telemetryMessage) : 0;
        {
            // The runner exists only inside this block. inFlightCount of 0 shows the entry call
            // did not return with work still running.
            auto runner = makeRunner();
            if (row.entry == Entry::manual)
                runner->runOnceNow();
            else
                runner->runScheduled(kSlot, HeartbeatScheduleKind::production, false);
            EXPECT_EQ(runner->inFlightCount(), 0);
        }
        // A scheduled run posts a single claim whether it is accepted, refused with 403, or
        // rejected as already taken.
        EXPECT_EQ(server.received("/heartbeat/claim").size(), static_cast<std::size_t>(row.claims));
        if (row.line) {
            EXPECT_TRUE(loggedAt(row.line->level, row.line->text)) << row.line->text << "\n"
                                                                   << ::testing::PrintToString(logs.texts());
        }
        if (row.telemetryMessage) {
            EXPECT_EQ(telemetryCount(*row.telemetryMessage), telemetryBefore + 1);
        }

        // Skipped and passing rows alike must leave exactly one stored run and exactly one status
        // post.
        const auto runs = storedRuns();
        ASSERT_EQ(runs.size(), 1u);
        const auto posts = statusPosts();
        ASSERT_EQ(posts.size(), 1u);
        if (!row.summary) {
            // Passed the gates: the later stages finished the run.
            EXPECT_EQ(stages->rankings().size() + stages->deterministic().size(), 1u);
            continue;
        }
        // A skip stops before both later stages, so neither recorder saw the run.
        EXPECT_TRUE(stages->rankings().empty() && stages->deterministic().empty());
        const auto& run = runs[0];
        EXPECT_EQ(run.status, HeartbeatRun::Status::skipped);
        EXPECT_EQ(run.summary, *row.summary);
        EXPECT_EQ(run.errorMessage, row.errorMessage);
        EXPECT_EQ(run.channelsRead, std::vector<std::string>{});
        EXPECT_EQ(run.failedChannelIDs, std::vector<std::string>{});
        // A skipped run has no read window, no delivery time and no report text.
        EXPECT_FALSE(run.readWindowStart || run.readWindowEnd || run.deliveredAt || run.reportText);
        // The fake clock does not move during the run, so startedAt equals the current fake time.
        EXPECT_EQ(run.startedAt, clock->now());
        EXPECT_EQ(posts[0]["status"], "skipped");
        EXPECT_EQ(posts[0]["runId"], run.id);
        // Skip posts carry no errorCode and no token or cost fields.
        EXPECT_FALSE(posts[0].contains("errorCode"));
        EXPECT_FALSE(posts[0].contains("inputTokensTotal") || posts[0].contains("outputTokensTotal") ||
                     posts[0].contains("costUsd"));
        // Manual posts omit the slot. Scheduled posts carry it as ISO text, and the stored run
        // keeps the raw seconds value kSlot.
        if (row.entry == Entry::manual) {
            EXPECT_EQ(posts[0]["triggerSource"], "manual");
            EXPECT_FALSE(posts[0].contains("scheduledSlotAt"));
        } else {
            EXPECT_EQ(posts[0]["triggerSource"], "scheduled");
            EXPECT_EQ(posts[0]["scheduledSlotAt"], kSlotText);
            EXPECT_EQ(run.scheduledSlotAt, kSlot);
        }
    }
}

TEST_F(GatesTest, APausedUserLeavesNoTraceAndTheKillSwitchIsNotFetched) {
    // A paused config stops the run before any server request, store write or log line.
    config.isPaused = true;
    makeRunner()->runOnceNow();
    EXPECT_TRUE(server.received().empty());
    EXPECT_TRUE(storedRuns().empty());
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(GatesTest, ObserversHearTheKillSwitchAndAccessState) {
    // An enabled config from the server reaches the kill-switch observer, including its
    // sort_provider value, and the access observer hears allowed.
    server.script("GET", "/config", {{200, R"({"heartbeats_enabled":true,"sort_provider":"morvanta"})"}});
    auto runner = makeRunner();
    runner->runOnceNow();
    ASSERT_EQ(killSwitchSeen.size(), 1u);
    EXPECT_TRUE(killSwitchSeen[0].usesMorvantaSort());
    ASSERT_EQ(accessSeen.size(), 1u);
    EXPECT_EQ(accessSeen[0], ServerAccessState::allowed());
    ASSERT_EQ(stages->rankings().size() + stages->deterministic().size(), 1u);

    // A 403 denial updates only the access observer. The kill-switch observer count stays at 1.
    server.script("GET", "/config", {{403, R"({"error":"not_allowlisted"})"}});
    runner->runOnceNow();
    EXPECT_EQ(accessSeen.back(), ServerAccessState::notAllowlisted());
    EXPECT_EQ(killSwitchSeen.size(), 1u);

    // A failed fetch tells the kill-switch observer the enabled state.
    server.script("GET", "/config", {{500, "{}"}});
    // The fetch fails with 500 and the run fails open, so the kill-switch observer hears the
    // enabled state.
    runner->runOnceNow();
    ASSERT_EQ(killSwitchSeen.size(), 2u);
    EXPECT_EQ(killSwitchSeen[1], KillSwitchState::enabled());
}

TEST_F(GatesTest, AStoreThatCannotWriteStillReportsAndLogs) {
    // Writes to heartbeat_run fail from here on. The skip must still produce a status post and its
    // log line.
    breakStoreTable("heartbeat_run");
    server.script("GET", "/config", {{200, R"({"heartbeats_enabled":false})"}});
    makeRunner()->runOnceNow();
    EXPECT_EQ(statusPosts().size(), 1u);
    EXPECT_TRUE(logged("[hb] heartbeat skipped: kill switch active (no reason)"));
}

// Every row scripts failing claims. The notices that follow depend on the fallback cooldown, the
// sender and the pause state.
TEST_F(GatesTest, TheRetryingAndCantReachNoticesOfAFailedClaim) {
    struct Row {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> texts;
        std::vector<std::string> lines;
    } rows[] = {
        {"retrying delivered, then can't reach",
         [] {},
         {"\u26A1\u23F1 Kestrovel: no server, retrying", "\u26A1\u23F1 Kestrovel: can't reach server"},
         {"[hb] retrying-message delivered", "[hb] cant-reach delivered: reason=claim"}},
        {"within six hours of the last attempt",
         [&] { store->setLastFallbackAt(clock->now() - 21599); },
         {},
         {"[hb] retrying-message suppressed: fallback session active (<6h since last)",
          "[hb] cant-reach message suppressed: retrying not fired this scan"}},
        {"the retrying notice fails to send",
         [&] { sender->failure = [] { throw std::runtime_error("Messages refused"); }; },
         {},
         {"[hb] retrying-message delivery failed: Messages refused",
          "[hb] cant-reach message suppressed: retrying not fired this scan"}},
        {"paused while the claim retries",
         [&] { configScript = [](RunnerConfig& c, int call) { c.isPaused = call >= 3; }; },
         {},
         {"[hb] cant-reach message suppressed: retrying not fired this scan"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resetRow();
        // Setting lastFallbackAt to 0 makes the cooldown count as elapsed unless a row's setup
        // sets it otherwise.
        store->setLastFallbackAt(0);
        // In the cooldown row, 21599 seconds ago is one second inside the 21600-second window.
        // That suppresses the retrying notice, and the can't-reach notice is suppressed with it.
        row.setup();
        // Scripted after setup, so the paused row's config script is already installed when the
        // claim fails.
        server.script("POST", "/heartbeat/claim", failures(10));
        const double before = clock->now();
        makeRunner()->runScheduled(kSlot, HeartbeatScheduleKind::production, false);
        std::vector<std::string> texts;
        for (const auto& s : sender->sent()) {
            texts.push_back(s.first);
            // Every notice goes to the handle that readyConfig sets up.
            EXPECT_EQ(s.second, "+15550100");
        }
        EXPECT_EQ(texts, row.texts);
        for (const auto& line : row.lines)
            EXPECT_TRUE(logged(line)) << line;
        // A 503 claim fails open with a warning whichever notice path the row takes.
        EXPECT_TRUE(loggedAt(LogLevel::warning,
                             "[hb] heartbeat claim failed; fail-open continuing slot=" + std::string(kSlotText) +
                                 " source=scheduled error=serverError(503)"));
        // Every attempt that got past the cooldown started a new window.
        const bool attempted = std::string(row.name) != "within six hours of the last attempt";
        EXPECT_EQ(store->lastFallbackAt(), attempted ? before : before - 21599);
    }
}

TEST_F(GatesTest, AClaimRefusedForTheAccountSendsNoNotice) {
    // A 403 refusal still fails open and reaches a stage, but it sends neither notice.
    server.script("POST", "/heartbeat/claim", {{403, R"({"error":"account_paused"})"}});
    makeRunner()->runScheduled(kSlot, HeartbeatScheduleKind::production, false);
    EXPECT_TRUE(sender->sent().empty());
    EXPECT_FALSE(logs.containsSubstring("cant-reach"));
    EXPECT_EQ(stages->rankings().size() + stages->deterministic().size(), 1u);
}

TEST_F(GatesTest, RetryingNoticeRules) {
    auto runner = makeRunner();
    // An empty handle returns false, logs a suppression and leaves lastFallbackAt unset.
    EXPECT_FALSE(runner->sendRetryingMessage(""));
    EXPECT_TRUE(logged("[hb] retrying-message suppressed: no iMessage handle configured"));
    EXPECT_FALSE(store->lastFallbackAt());

    FallbackSessionFlag session;
    // Marking the session as fired lets the can't-reach calls below get past the
    // retrying-not-fired rule, so the later checks test the other rules.
    session.setFired();
    runner->sendCantReachMessage("sort", "", session);
    EXPECT_TRUE(logged("[hb] cant-reach message suppressed: no iMessage handle configured"));

    // Paused: the window starts anyway and nothing is sent.
    config.isPaused = true;
    // While paused, sendRetryingMessage returns false but still stamps lastFallbackAt with the
    // current time. The can't-reach call then sends nothing.
    EXPECT_FALSE(runner->sendRetryingMessage("+1555"));
    EXPECT_EQ(store->lastFallbackAt(), clock->now());
    runner->sendCantReachMessage("sort", "+1555", session);
    EXPECT_TRUE(sender->sent().empty());

    config.isPaused = false;
    // A throwing sender is logged with the exception text and counted once in the
    // cant_reach_failed telemetry.
    sender->failure = [] { throw std::runtime_error("no Messages"); };
    runner->sendCantReachMessage("sort", "+1555", session);
    EXPECT_TRUE(logged("[hb] cant-reach delivery failed: no Messages"));
    EXPECT_EQ(telemetryCount("heartbeat.delivery: cant_reach_failed"), 1u);

    // A notice that did not go out does not count; one that did is the last.
    sender->failure = nullptr;
    // The earlier failed send did not mark the session, so this call sends. The next call is
    // suppressed as already sent.
    runner->sendCantReachMessage("sort", "+1555", session);
    runner->sendCantReachMessage("sort", "+1555", session);
    EXPECT_EQ(sender->sent().size(), 1u);
    EXPECT_TRUE(logged("[hb] cant-reach message suppressed: already sent this scan"));
}

TEST_F(GatesTest, FallbackCooldown) {
    auto runner = makeRunner();
    // With no stored fallback time the cooldown counts as elapsed.
    EXPECT_TRUE(runner->isFallbackCooldownElapsed());
    // 21599 seconds ago is not elapsed, while exactly 21600 is. A stored time 10 seconds in the
    // future counts as not elapsed. If runner_state cannot be read, the cooldown is treated as
    // elapsed.
    store->setLastFallbackAt(clock->now() - 21599);
    EXPECT_FALSE(runner->isFallbackCooldownElapsed());
    store->setLastFallbackAt(clock->now() - 21600);
    EXPECT_TRUE(runner->isFallbackCooldownElapsed());
    store->setLastFallbackAt(clock->now() + 10);
    EXPECT_FALSE(runner->isFallbackCooldownElapsed());
    breakStoreTable("runner_state");
    EXPECT_TRUE(runner->isFallbackCooldownElapsed());
}

TEST_F(GatesTest, RunRecordsAndStatusPayloads) {
    // The final true argument shows up as run.coalesced on every record that makeRun builds from
    // this context.
    auto context = HeartbeatRunContext::scheduled(kSlot, HeartbeatScheduleKind::production, true);
    struct Row {
        HeartbeatRun::Status status;
        const char* summary;
        std::optional<std::string> reportText;
        bool delivered;
    } rows[] = {
        {HeartbeatRun::Status::success, "Sent", "brief", true},
        {HeartbeatRun::Status::partial, "2 flagged", "brief", true},
        {HeartbeatRun::Status::success, "Delivery unconfirmed", "brief", false},
        {HeartbeatRun::Status::success, "Sent", "", false},
        {HeartbeatRun::Status::success, "Sent", std::nullopt, false},
        {HeartbeatRun::Status::failed, "Sent", "brief", false},
        {HeartbeatRun::Status::skipped, "Sent", "brief", false},
    };
    for (const auto& row : rows) {
        HeartbeatRunner::RunOutcome o;
        o.id = "ID";
        o.finishedAt = 50;
        o.status = row.status;
        o.summary = row.summary;
        o.reportText = row.reportText;
        const auto run = HeartbeatRunner::makeRun(context, o);
        EXPECT_EQ(run.deliveredAt, row.delivered ? std::optional<double>(50) : std::nullopt) << row.summary;
        EXPECT_EQ(run.channelsRead, std::vector<std::string>{});
        EXPECT_TRUE(run.coalesced);
        EXPECT_EQ(run.scheduleKind, HeartbeatScheduleKind::production);
    }

    auto runner = makeRunner();
    HeartbeatRunner::RunOutcome o;
    o.id = "0F6A3C1E-5B7D-4E2A-9C11-3D5E7F9A1B2C";
    o.status = HeartbeatRun::Status::failed;
    // The 600-character summary is expected back at 500 characters. The error message, over 3000
    // characters, is expected at 2000 with the address in it removed.
    o.summary = std::string(600, 's');
    o.errorMessage = "token Bearer abc.def.ghi for ann@example.com " + std::string(3000, 'e');
    o.inputTokensTotal = 3;
    o.costUsd = 0.5;
    // The third argument is posted as errorCode.
    runner->reportStatus(HeartbeatRunner::makeRun(context, o), context, std::string("sort.transport"));
    // The status post is sent through background work, so draining it first makes the post visible
    // to statusPosts.
    runner->drainBackgroundWork();
    const auto posts = statusPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["summary"].get<std::string>().size(), 500u);
    const auto message = posts[0]["errorMessage"].get<std::string>();
    EXPECT_EQ(message.find("ann@example.com"), std::string::npos);
    EXPECT_EQ(message.size(), 2000u);
    EXPECT_EQ(posts[0]["errorCode"], "sort.transport");
    EXPECT_EQ(posts[0]["triggerSource"], "scheduled");
    EXPECT_EQ(posts[0]["inputTokensTotal"], 3);
    // outputTokensTotal was never set, so the key is absent rather than zero.
    EXPECT_FALSE(posts[0].contains("outputTokensTotal"));
    EXPECT_EQ(posts[0]["costUsd"], 0.5);
    EXPECT_EQ(posts[0]["appVersion"], "0");
    EXPECT_EQ(posts[0]["buildMode"], "shipped");
}

TEST(NullKillSwitchClient, AlwaysEnabled) {
    // fetchConfig returns the enabled state on every one of three calls, with no server involved.
    NullKillSwitchClient client;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.fetchConfig(), KillSwitchState::enabled());
}

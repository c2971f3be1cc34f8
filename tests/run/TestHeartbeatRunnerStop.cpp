// A run whose task is asked to stop because the program is ending (Quit,
// SIGTERM at logout): whole runs over the stand-in service, the real store
// and the real ranking steps, with the stop requested at the moment the run
// waits at each of its steps.

#include "run/HostedRankingSteps.h"
#include "run/LocalPipelineDriver.h"

#include "foundation/CancellationError.h"
#include "platform/TaskCancellation.h"
#include "run/ScanRunLock.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

using namespace kestrovel;
using standin::ScriptedReply;
using test::makeItem;

namespace {

constexpr double kNow = 1767258000.0;  // 2026-01-01T09:00:00Z
constexpr double kSlot = 1767254400.0; // 08:00 the same day

// A reply that keeps the run waiting until it gives up on its own.
ScriptedReply slow(std::string body) {
    return {200, std::move(body), 60};
}

// The local side: it works until the program ends, then fails the way a
// local-model call does when its task is cancelled.
class StoppedLocalSteps final : public LocalPipelineSteps {
public:
    explicit StoppedLocalSteps(std::stop_source& stop) : m_stop(stop) {}
    void finishWithDeterministicAlerts(HeartbeatRunner&, const CollectedRun&) override {}
    ModelPipelineResult runLocalPipeline(HeartbeatRunner&, HeartbeatInferenceClienting&, const std::string&,
                                         const RankingHandOff&) override {
        m_stop.request_stop();
        throw std::runtime_error("transport: cancelled");
    }

private:
    std::stop_source& m_stop;
};

// Signing that waits for the device registration until the program's stop
// ends the wait, for the requests to one path.
class StopWhileSigning final : public DeviceSigning {
public:
    StopWhileSigning(std::stop_source& stop, std::string path) : m_stop(stop), m_path(std::move(path)) {}
    std::map<std::string, std::string> headers(const std::string&, const std::string& path,
                                               std::optional<std::string_view>) override {
        if (path == m_path) m_stop.request_stop();
        return {};
    }

private:
    std::stop_source& m_stop;
    std::string m_path;
};

class RunStop : public test::RunHarness {
protected:
    RunStop() {
        imessage->items = {makeItem("i1", "imessage", kNow - 600, "Are we still on?", "Dinner at 7?")};
        mail->items = {makeItem("m1", "apple_mail", kNow - 900, "Please pay by Friday", "Invoice overdue")};
        providers = {imessage, mail};
        realStages = std::make_shared<HostedSortStage>(steps);
    }

    // The stop is requested as the request for `path` reaches the service.
    void stopAt(const std::string& path) {
        server.onRequest([this, path](const standin::ReceivedRequest& r) {
            if (r.path == path) stop.request_stop();
        });
    }
    // The service's calls are signed, and the stop comes while the signature
    // of the request for `path` waits for the device registration.
    void stopWhileSigning(const std::string& path) {
        const std::string url = server.baseURL();
        serverClient = std::make_shared<ServerClient>(
            [url] {
                return ServiceConfig{url, std::string("tok")};
            },
            ServerClient::TokenRefresher{}, session, 10, std::make_shared<StopWhileSigning>(stop, path), sleeper,
            clock);
    }
    // Runs with the stop bound the way the application's workers and the
    // helper bind it.
    void run(const std::function<void(HeartbeatRunner&)>& entry) {
        auto runner = makeRunner();
        {
            const TaskCancellation::Scope scope(stop.get_token());
            entry(*runner);
        }
        runner->drainBackgroundWork();
    }
    std::stop_source stop;
    std::shared_ptr<test::FakeBodyChannel> imessage = std::make_shared<test::FakeBodyChannel>("imessage");
    std::shared_ptr<test::FakeDetailsChannel> mail = std::make_shared<test::FakeDetailsChannel>("apple_mail");
    std::shared_ptr<RankingSteps> steps = std::make_shared<HostedRankingSteps>(std::make_shared<LocalPipelineDriver>());
};

const std::string kTwoFlags = R"({"verdicts":[{"id":"i1","decision":"flag","blurb":"Dinner tonight"},
                                              {"id":"m1","decision":"flag","blurb":"Invoice due"}]})";

// Where the run waits when the program is asked to end.
enum class StopPoint {
    killSwitch,
    collection,
    claim,
    claimSigning,
    sort,
    sortSigning,
    scheduledSort,
    sortDeep,
    rank,
    localModel
};

class StoppedRun : public RunStop, public ::testing::WithParamInterface<StopPoint> {};

// Wherever the run waits when the program ends, it leaves nothing behind: no
// run record or status report, no failure telemetry, no notice and no
// cooldown, and every channel is read again by the next check.
TEST_P(StoppedRun, LeavesNoTrace) {
    bool scheduled = false;
    switch (GetParam()) {
    case StopPoint::killSwitch:
        server.script("GET", "/config", {slow(R"({"heartbeats_enabled":true})")});
        stopAt("/config");
        break;
    case StopPoint::collection:
        // While the channels are read, before anything is sent for sorting.
        imessage->onList = [this](double) {
            stop.request_stop();
            return imessage->items;
        };
        break;
    case StopPoint::claim:
        server.script("POST", "/heartbeat/claim", {slow(R"({"claimed":true})")});
        stopAt("/heartbeat/claim");
        scheduled = true;
        break;
    case StopPoint::claimSigning:
        stopWhileSigning("/heartbeat/claim");
        scheduled = true;
        break;
    case StopPoint::sortSigning:
        stopWhileSigning("/heartbeat/sort");
        break;
    case StopPoint::scheduledSort:
        scheduled = true;
        [[fallthrough]];
    case StopPoint::sort:
        server.script("POST", "/heartbeat/sort", {slow(kTwoFlags)});
        stopAt("/heartbeat/sort");
        break;
    case StopPoint::sortDeep:
        server.script("POST", "/heartbeat/sort", {{200, R"({"verdicts":[{"id":"i1","decision":"review"}]})"}});
        server.script("POST", "/heartbeat/sort-deep", {slow(R"({"verdicts":[]})")});
        stopAt("/heartbeat/sort-deep");
        break;
    case StopPoint::rank:
        server.script("POST", "/heartbeat/sort", {{200, kTwoFlags}});
        server.script("POST", "/heartbeat/rank", {slow(R"({"orderedIds":["m1","i1"]})")});
        stopAt("/heartbeat/rank");
        break;
    case StopPoint::localModel:
        localModelClient = std::make_shared<test::IdleLocalClient>();
        steps = std::make_shared<HostedRankingSteps>(std::make_shared<StoppedLocalSteps>(stop));
        realStages = std::make_shared<HostedSortStage>(steps);
        break;
    }

    run([&](HeartbeatRunner& runner) {
        if (scheduled)
            runner.runScheduled(kSlot, HeartbeatScheduleKind::production, false);
        else
            runner.runOnceNow();
    });

    ASSERT_TRUE(stop.stop_requested());
    EXPECT_TRUE(storedRuns().empty());
    EXPECT_TRUE(statusPosts().empty());
    EXPECT_TRUE(telemetry.client->messages().empty()) << ::testing::PrintToString(telemetry.client->messages());
    EXPECT_TRUE(sender->sent().empty());
    EXPECT_FALSE(store->lastFallbackAt());
    EXPECT_FALSE(store->lastHeartbeatAt("imessage"));
    EXPECT_FALSE(store->lastHeartbeatAt("apple_mail"));
    EXPECT_TRUE(logged("[hb] run stopped: the program is ending")) << ::testing::PrintToString(hbLines());
    // The log names only requests that went out.
    for (const std::string path : {"/heartbeat/claim", "/heartbeat/sort", "/heartbeat/sort-deep", "/heartbeat/rank"}) {
        if (!server.received(path).empty()) continue;
        for (const auto& line : logs.texts())
            EXPECT_EQ(line.find(path + " "), std::string::npos) << line;
    }
    // A fetch the stop cut short is no failure, and nothing fails open.
    for (const auto& line : logs.texts())
        EXPECT_EQ(line.find("fail-open"), std::string::npos) << line;
    if (GetParam() == StopPoint::killSwitch)
        EXPECT_TRUE(logged("[hb] kill-switch fetch stopped: the program is ending"))
            << ::testing::PrintToString(hbLines());
}

std::string stopPointName(const ::testing::TestParamInfo<StopPoint>& info) {
    static const char* const names[] = {"KillSwitch",  "Collection",    "Claim",    "ClaimSigning", "Sort",
                                        "SortSigning", "ScheduledSort", "SortDeep", "Rank",         "LocalModel"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Each, StoppedRun,
                         ::testing::Values(StopPoint::killSwitch, StopPoint::collection, StopPoint::claim,
                                           StopPoint::claimSigning, StopPoint::sort, StopPoint::sortSigning,
                                           StopPoint::scheduledSort, StopPoint::sortDeep, StopPoint::rank,
                                           StopPoint::localModel),
                         stopPointName);

// A brief already handed to Messages when the program is asked to end goes
// out, and its run is recorded as delivered.
TEST_F(RunStop, ABriefHandedToMessagesIsRecordedAsDelivered) {
    server.script("POST", "/heartbeat/sort", {{200, kTwoFlags}});
    sender->failure = [this] { stop.request_stop(); };
    run([](HeartbeatRunner& runner) { runner.runOnceNow(); });

    ASSERT_EQ(sender->sent().size(), 1u);
    const auto runs = storedRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, HeartbeatRun::Status::success) << runs[0].summary;
    EXPECT_TRUE(runs[0].deliveredAt);
    EXPECT_EQ(statusPosts().size(), 1u);
    EXPECT_TRUE(store->lastHeartbeatAt("imessage"));
    EXPECT_FALSE(logged("[hb] run stopped: the program is ending"));
}

// A scheduled run tells its caller whether it stored its record, which is
// what decides whether a stop found a pass that ran or one it cut short.
struct RecordRow {
    const char* name;
    enum class Stop { none, duringSort, duringSend } stopAt;
    bool runTableBroken;
    bool recorded;
};

class ScheduledRunRecord : public RunStop, public ::testing::WithParamInterface<RecordRow> {};

TEST_P(ScheduledRunRecord, SaysWhetherItStoredItsRecord) {
    using Stop = RecordRow::Stop;
    const RecordRow& row = GetParam();
    if (row.stopAt == Stop::duringSort) {
        server.script("POST", "/heartbeat/sort", {slow(kTwoFlags)});
        stopAt("/heartbeat/sort");
    } else {
        server.script("POST", "/heartbeat/sort", {{200, kTwoFlags}});
    }
    if (row.stopAt == Stop::duringSend) sender->failure = [this] { stop.request_stop(); };
    if (row.runTableBroken) breakStoreTable("heartbeat_run");

    std::optional<bool> recorded;
    run([&recorded](HeartbeatRunner& runner) {
        recorded = runner.runScheduled(kSlot, HeartbeatScheduleKind::production, false);
    });

    EXPECT_EQ(recorded, row.recorded);
    EXPECT_EQ(sender->sent().size(), row.stopAt == Stop::duringSort ? 0u : 1u);
    if (!row.runTableBroken) {
        EXPECT_EQ(storedRuns().size(), row.recorded ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Each, ScheduledRunRecord,
    ::testing::Values(RecordRow{"RanToItsEnd", RecordRow::Stop::none, false, true},
                      RecordRow{"StoppedWhileTheSortWaits", RecordRow::Stop::duringSort, false, false},
                      RecordRow{"StoppedWhileTheBriefIsSent", RecordRow::Stop::duringSend, false, true},
                      RecordRow{"RecordNotStored", RecordRow::Stop::none, true, false}),
    [](const ::testing::TestParamInfo<RecordRow>& info) { return info.param.name; });

// The stops' rule, whatever the moment and however many stops come: a pass
// that has not moved its watermarks leaves nothing; once it has, its brief is
// handed to Messages, or the run is recorded with it as not delivered, and a
// resend delivers it. The first stop is the task's (what the helper's first
// signal and the application's Quit request); the second is the sender's
// abandon (what a second stop signal does). The brief goes through the real
// sender and the recording osascript stand-in. During the send, Messages
// answers right after the stops, or only once the pass has ended.
enum class StopMoment { beforeCollection, afterTheSort, betweenAdvanceAndSend, duringTheSend, duringTheSendAnswerLate };
// An answer right after a second stop races the abandon: the sender goes by
// whichever it saw first, and the run must say which.
enum class StopResult { untouched, delivered, notDelivered, unconfirmed, deliveredOrUnconfirmed };

struct StopTableRow {
    const char* name;
    StopMoment moment;
    int stops;
    StopResult result;
};

void PrintTo(const StopTableRow& row, std::ostream* os) {
    *os << row.name;
}

class StopsAcrossAPass : public RunStop, public ::testing::WithParamInterface<StopTableRow> {
protected:
    StopsAcrossAPass() {
        set("KESTROVEL_OSASCRIPT", (test::binaryDir() / "tools" / "osascript" / "osascript").string());
        set("KESTROVEL_OSASCRIPT_RECORD", (dir.path() / "runs").string());
        messages = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, nullptr, 30, 30);
        liveSender = messages;
    }
    ~StopsAcrossAPass() override {
        // A request the stopped pass left behind may still be in the
        // stand-in's hands, about to call stopNow: it ends before `messages` goes.
        server.stop();
        for (const auto& name : names)
            ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names.push_back(name);
    }
    // What osascript was given, run after run.
    std::string scripts() const {
        std::ifstream in(dir.path() / "runs", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t scriptRuns() const {
        const auto text = scripts();
        std::size_t n = text.rfind("run ", 0) == 0 ? 1 : 0;
        for (auto at = text.find("\nrun "); at != std::string::npos; at = text.find("\nrun ", at + 1))
            ++n;
        return n;
    }
    // One stop, or two: the second ends the program's waits for Messages.
    void stopNow(int stops) {
        stop.request_stop();
        if (stops == 2) messages->abandonWaits();
    }

    test::TempDir dir;
    std::vector<std::string> names;
    std::shared_ptr<MessagesSender> messages;
};

TEST_P(StopsAcrossAPass, TheBriefIsSentOrKeptForTheResend) {
    const auto& row = GetParam();
    server.script("POST", "/heartbeat/sort", {{200, kTwoFlags}});
    std::jthread duringTheSend;
    bool stopped = false;
    const auto hold = dir.path() / "hold";
    switch (row.moment) {
    case StopMoment::beforeCollection:
        configScript = [&](RunnerConfig&, int) {
            if (!std::exchange(stopped, true)) stopNow(row.stops);
        };
        break;
    case StopMoment::afterTheSort:
        // The sort has answered; its flags wait for the rank.
        server.script("POST", "/heartbeat/rank", {slow(R"({"orderedIds":["m1","i1"]})")});
        server.onRequest([&](const standin::ReceivedRequest& r) {
            if (r.path == "/heartbeat/rank") stopNow(row.stops);
        });
        break;
    case StopMoment::betweenAdvanceAndSend:
        // The delivery's fresh reading of the pause is the first after the
        // watermarks moved, and the last step before the send.
        configScript = [&](RunnerConfig&, int) {
            if (!stopped && store->lastHeartbeatAt("imessage")) {
                stopped = true;
                stopNow(row.stops);
            }
        };
        break;
    case StopMoment::duringTheSend:
    case StopMoment::duringTheSendAnswerLate:
        set("KESTROVEL_OSASCRIPT_HOLD", hold.string());
        set("KESTROVEL_OSASCRIPT_PID_FILE", (dir.path() / "pid").string());
        duringTheSend = std::jthread([this, hold, &row](std::stop_token cancel) {
            // Once osascript has the brief, the stop comes; then Messages may answer.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (scriptRuns() == 0 && !cancel.stop_requested() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stopNow(row.stops);
            if (row.moment == StopMoment::duringTheSend) std::ofstream(hold).put('\n');
        });
        break;
    }

    std::optional<bool> recorded;
    run([&recorded](HeartbeatRunner& runner) {
        recorded = runner.runScheduled(kSlot, HeartbeatScheduleKind::production, false);
    });
    duringTheSend = {};
    configScript = nullptr;
    if (row.moment == StopMoment::duringTheSendAnswerLate) {
        // The abandoned osascript ended, and was reaped, with the pass: it did
        // not wait for Messages.
        pid_t pid = 0;
        std::ifstream(dir.path() / "pid") >> pid;
        const bool gone = pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
        std::ofstream(hold).put('\n');
        EXPECT_TRUE(gone) << "osascript " << pid << " outlived the pass";
    }

    ASSERT_TRUE(stop.stop_requested());
    const auto runs = storedRuns();
    // No stop is a failure of its own: no failure telemetry, no notice, no cooldown.
    EXPECT_TRUE(telemetry.client->messages().empty()) << ::testing::PrintToString(telemetry.client->messages());
    EXPECT_FALSE(store->lastFallbackAt());
    for (const auto& line : linesAt(LogLevel::warning))
        EXPECT_EQ(line.find("delivery failed"), std::string::npos) << line;

    if (row.result == StopResult::untouched) {
        EXPECT_EQ(recorded, false);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(scriptRuns(), 0u);
        EXPECT_FALSE(store->lastHeartbeatAt("imessage"));
        EXPECT_FALSE(store->lastHeartbeatAt("apple_mail"));
        return;
    }

    // The watermarks moved: the pass ran, and its run says what became of the brief.
    EXPECT_TRUE(store->lastHeartbeatAt("imessage"));
    EXPECT_TRUE(store->lastHeartbeatAt("apple_mail"));
    EXPECT_EQ(recorded, true);
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    ASSERT_TRUE(run.reportText && !run.reportText->empty());
    const auto script = MessagesSender::buildScript(*run.reportText, "+15550100");
    const auto ledger = store->dailyBriefLedger(clock->now());
    auto result = row.result;
    if (result == StopResult::deliveredOrUnconfirmed)
        result = run.status == HeartbeatRun::Status::success ? StopResult::delivered : StopResult::unconfirmed;
    switch (result) {
    case StopResult::delivered:
        EXPECT_EQ(run.status, HeartbeatRun::Status::success) << run.summary;
        EXPECT_TRUE(run.deliveredAt);
        EXPECT_EQ(scriptRuns(), 1u);
        EXPECT_NE(scripts().find(script), std::string::npos);
        EXPECT_EQ(ledger.briefsSent, 1);
        return;
    case StopResult::notDelivered:
        EXPECT_EQ(run.status, HeartbeatRun::Status::failed);
        EXPECT_EQ(run.summary, "Delivery failed");
        EXPECT_EQ(run.errorMessage, "Messages send: not sent: the program was ending");
        EXPECT_EQ(scriptRuns(), 0u);
        break;
    case StopResult::unconfirmed:
        EXPECT_EQ(run.status, HeartbeatRun::Status::partial);
        EXPECT_EQ(run.summary, "Delivery unconfirmed");
        EXPECT_EQ(scriptRuns(), 1u);
        break;
    case StopResult::untouched:
    case StopResult::deliveredOrUnconfirmed:
        break;
    }
    EXPECT_FALSE(run.deliveredAt);
    // Today's brief was not counted: the resend may still send it.
    EXPECT_EQ(ledger.briefsSent, 0);

    // The next start of the program resends it.
    const auto before = scriptRuns();
    ::unsetenv("KESTROVEL_OSASCRIPT_HOLD");
    liveSender = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, nullptr, 30, 30);
    stop = std::stop_source();
    auto runner = makeRunner();
    const ScanRunLock lock([]() -> std::optional<ScanRunLock::Release> { return ScanRunLock::Release([] {}); });
    EXPECT_NO_THROW(runner->resend(run.id, lock));
    EXPECT_EQ(scriptRuns(), before + 1);
    EXPECT_NE(scripts().rfind(script), std::string::npos);
    const auto after = storedRuns();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].deliveredAt);
}

INSTANTIATE_TEST_SUITE_P(
    Each, StopsAcrossAPass,
    ::testing::Values(
        StopTableRow{"BeforeCollectionOneStop", StopMoment::beforeCollection, 1, StopResult::untouched},
        StopTableRow{"BeforeCollectionTwoStops", StopMoment::beforeCollection, 2, StopResult::untouched},
        StopTableRow{"AfterTheSortOneStop", StopMoment::afterTheSort, 1, StopResult::untouched},
        StopTableRow{"AfterTheSortTwoStops", StopMoment::afterTheSort, 2, StopResult::untouched},
        StopTableRow{"BetweenAdvanceAndSendOneStop", StopMoment::betweenAdvanceAndSend, 1, StopResult::delivered},
        StopTableRow{"BetweenAdvanceAndSendTwoStops", StopMoment::betweenAdvanceAndSend, 2, StopResult::notDelivered},
        StopTableRow{"DuringTheSendOneStop", StopMoment::duringTheSend, 1, StopResult::delivered},
        StopTableRow{"DuringTheSendTwoStopsAnswerLate", StopMoment::duringTheSendAnswerLate, 2,
                     StopResult::unconfirmed},
        StopTableRow{"DuringTheSendTwoStopsAnswerRightAfter", StopMoment::duringTheSend, 2,
                     StopResult::deliveredOrUnconfirmed}),
    [](const ::testing::TestParamInfo<StopTableRow>& info) { return info.param.name; });

// The retrying notice of an outage that the stop keeps from going out leaves
// the six-hour cooldown as it was, so the next outage is still told; only
// another attempt's own time stored meanwhile stands.
TEST_F(RunStop, ANoticeTheStopKeptFromGoingOutLeavesTheCooldownAsItWas) {
    enum class Stop { duringSend, beforeSend, duringSendAfterAnotherAttempt };
    struct Row {
        const char* name;
        std::optional<double> before;
        Stop stopAt;
        std::optional<double> after;
        bool nextOutageTold;
    } rows[] = {
        {"nothing stored, stop during the send", std::nullopt, Stop::duringSend, std::nullopt, true},
        {"an older time stored, stop during the send", kNow - 7 * 3600, Stop::duringSend, kNow - 7 * 3600, true},
        {"nothing stored, stop before the send", std::nullopt, Stop::beforeSend, std::nullopt, true},
        {"another attempt stored its time during the send", kNow - 7 * 3600, Stop::duringSendAfterAnotherAttempt,
         kNow - 60, false},
    };
    realStages.reset();
    server.respond("POST", "/heartbeat/claim", [](const std::string&) { return ScriptedReply{503, ""}; });
    const std::string retrying = "\u26A1\u23F1 Kestrovel: no server, retrying";
    const std::string cantReach = "\u26A1\u23F1 Kestrovel: can't reach server";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stop = std::stop_source();
        server.clearReceived();
        if (const auto left = store->lastFallbackAt()) store->restoreLastFallbackAt(*left, std::nullopt);
        if (row.before) store->setLastFallbackAt(*row.before);
        ASSERT_EQ(store->lastFallbackAt(), row.before);
        sender = std::make_shared<test::RecordingSender>();
        if (row.stopAt == Stop::beforeSend) {
            // The pause is read once more right before the send.
            configScript = [this](RunnerConfig&, int) {
                if (server.received("/heartbeat/claim").size() >= 3) stop.request_stop();
            };
        } else {
            sender->failure = [this, &row] {
                if (row.stopAt == Stop::duringSendAfterAnotherAttempt) store->setLastFallbackAt(kNow - 60);
                stop.request_stop();
                throw CancellationError();
            };
        }
        run([](HeartbeatRunner& runner) { runner.runScheduled(kSlot, HeartbeatScheduleKind::production, false); });

        ASSERT_TRUE(stop.stop_requested());
        EXPECT_TRUE(sender->sent().empty());
        EXPECT_TRUE(storedRuns().empty());
        EXPECT_EQ(store->lastFallbackAt(), row.after);

        // The next outage, with the program running on.
        configScript = nullptr;
        sender->failure = nullptr;
        stop = std::stop_source();
        run([](HeartbeatRunner& runner) { runner.runScheduled(kSlot, HeartbeatScheduleKind::production, false); });
        std::vector<std::string> texts;
        for (const auto& sent : sender->sent())
            texts.push_back(sent.first);
        const std::vector<std::string> told = {retrying, cantReach};
        EXPECT_EQ(texts, row.nextOutageTold ? told : std::vector<std::string>{});
        EXPECT_EQ(store->lastFallbackAt(), row.nextOutageTold ? std::optional<double>(kNow) : row.after);
        store->deleteAllRuns();
    }
}

} // namespace

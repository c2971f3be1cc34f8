#include "run/HeartbeatRunner.h"

#include "foundation/JSONCoders.h"
#include "platform/Paths.h"
#include "run/HostedRankingSteps.h"
#include "run/LocalPipelineDriver.h"
#include "run/RunFinish.h"
#include "run/ScanRunLock.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process environment, passed unchanged to posix_spawn for the child programs.
extern char** environ;

using namespace kestrovel;

namespace {

// The brief mixes non-ASCII and supplementary-plane characters, a quote, a backslash and U+2028,
// so the escaping into the send script is exercised.
constexpr const char* kBrief = "\u26A1 Kestrovel\n\U0001F4AC Dana: \"dinner\" \\ at 8?\u2028done";

// How the scripted sender behaves: ok sends, timesOut throws a time-out, and fails throws a script
// failure.
enum class Send { ok, timesOut, fails };

class DeliveryTest : public test::RunHarness {
protected:
    // Today's counts as the store reports them at the test clock's current time.
    HeartbeatStateStore::DailyBriefLedger ledger() { return store->dailyBriefLedger(clock->now()); }
    // Records n sends for today, counted as manual pulls when manual is set.
    void countBriefs(int n, bool manual = false) {
        for (int i = 0; i < n; ++i)
            store->recordBriefSent(manual, clock->now());
    }
    // Send::ok leaves the sender's failure hook untouched.
    void scriptSend(Send send) {
        if (send == Send::timesOut) sender->failure = [] { throw MessagesSenderError::timedOut(); };
        if (send == Send::fails) sender->failure = [] { throw MessagesSenderError::scriptFailed(1, "boom"); };
    }
    // Counts exact matches among all telemetry so far, not only the current row's.
    std::size_t telemetryCount(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& m : telemetry.client->messages())
            n += m == message;
        return n;
    }
};

using Outcome = HeartbeatRunner::DeliveryOutcome;

// kSent is the default outcome, with nothing failed, skipped or unknown. The others are the fixed
// outcomes returned when paused, without consent, at the cap, and when a send couldn't be
// confirmed. Paused and consent carry both a message and a blocked summary, capped carries only
// its flag, and unconfirmed carries a warning and its flag.
const Outcome kSent{};
const Outcome kPaused{false, "Nothing is sent until you resume.", false, false, "Skipped: Kestrovel paused"};
const Outcome kConsent{false, "Review and accept the delivery disclosure before sending a brief.", false, false,
                       "Delivery consent required"};
const Outcome kCapped{false, std::nullopt, true, false, std::nullopt};
const Outcome kUnconfirmed{false,
                           "We couldn't confirm Messages finished sending. Check Messages before resending \u2014 a "
                           "resend could deliver a second brief.",
                           false, true, std::nullopt};

// Each row sets the prior count, test mode, trigger, pause and consent. It then checks the
// outcome, what reached the sender, the success handler, the ledger afterwards and the telemetry
// emitted during the row. Worked from the rows: outside test mode the cap is 3 a day. Test mode
// ignores the cap and records nothing. A manual send counts both a brief and a pull. Pause and
// missing consent block even in test mode. A time-out or script failure leaves the count where it
// was.
TEST_F(DeliveryTest, OutcomesByTestModeAndTrigger) {
    struct Row {
        const char* name;
        bool manual;
        bool testMode;
        int sentBefore;
        bool pausedSinceStart;
        bool consent;
        Send send;
        std::optional<Outcome> outcome; // empty: the failed outcome
        bool delivered;
        std::int64_t sentAfter;
        std::int64_t manualAfter;
        const char* telemetry; // nullptr: none
    };
    const Row rows[] = {
        {"scheduled sent", false, false, 0, false, true, Send::ok, kSent, true, 1, 0, nullptr},
        {"manual sent counts a pull", true, false, 0, false, true, Send::ok, kSent, true, 1, 1, nullptr},
        {"two sent: the third goes", false, false, 2, false, true, Send::ok, kSent, true, 3, 0, nullptr},
        {"cap reached", false, false, 3, false, true, Send::ok, kCapped, false, 3, 0,
         "heartbeat.delivery: skipped_daily_cap"},
        {"manual cap reached", true, false, 3, false, true, Send::ok, kCapped, false, 3, 0,
         "heartbeat.delivery: skipped_daily_cap"},
        {"test mode ignores the cap", false, true, 5, false, true, Send::ok, kSent, true, 5, 0, nullptr},
        {"test mode manual, no count", true, true, 0, false, true, Send::ok, kSent, true, 0, 0, nullptr},
        {"paused since the run began", false, false, 0, true, true, Send::ok, kPaused, false, 0, 0, nullptr},
        {"paused in test mode", true, true, 0, true, true, Send::ok, kPaused, false, 0, 0, nullptr},
        {"no consent", false, false, 0, false, false, Send::ok, kConsent, false, 0, 0,
         "heartbeat.delivery: consent_not_accepted"},
        {"no consent in test mode", true, true, 0, false, false, Send::ok, kConsent, false, 0, 0,
         "heartbeat.delivery: consent_not_accepted"},
        {"time-out leaves the count", false, false, 1, false, true, Send::timesOut, kUnconfirmed, false, 1, 0, nullptr},
        {"manual time-out", true, true, 0, false, true, Send::timesOut, kUnconfirmed, false, 0, 0, nullptr},
        {"send fails", false, false, 0, false, true, Send::fails, std::nullopt, false, 0, 0,
         "heartbeat.delivery: failed"},
        {"manual send fails in test mode", true, true, 0, false, true, Send::fails, std::nullopt, false, 0, 0,
         "heartbeat.delivery: failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock->advance(86400); // a fresh day per row
        countBriefs(row.sentBefore);
        // A fresh sender per row, so sent() shows only this row's sends.
        sender = std::make_shared<test::RecordingSender>();
        scriptSend(row.send);
        logs.clear();
        // Telemetry accumulates across rows, so only messages after this index are compared.
        const auto telemetryBefore = telemetry.client->messages().size();
        config = readyConfig(server.baseURL());
        config.testMode = row.testMode;
        config.imessageDeliveryConsentAccepted = row.consent;
        // Every config read during the call returns the row's pause flag, while the snapshot
        // handed to deliverBrief is unpaused. A pause can therefore only be found by a fresh read.
        configScript = [&row](RunnerConfig& c, int) { c.isPaused = row.pausedSinceStart; };
        int handled = 0;
        auto runner = makeRunner();
        runner->setIMessageDeliverySuccessHandler([&handled] { ++handled; });
        const auto context =
            row.manual ? HeartbeatRunContext::manual()
                       : HeartbeatRunContext::scheduled(clock->now(), HeartbeatScheduleKind::production, false);
        RunnerConfig snapshot = config; // what the run started with: not paused
        const auto outcome = runner->deliverBrief(kBrief, snapshot, context);

        if (row.outcome) {
            EXPECT_EQ(outcome, *row.outcome);
        } else {
            // The failed outcome carries the sender error's description and none of the other
            // flags.
            EXPECT_TRUE(outcome.failed);
            EXPECT_EQ(outcome.error, MessagesSenderError::scriptFailed(1, "boom").description());
            EXPECT_FALSE(outcome.skippedDailyCap || outcome.deliveryUnknown || outcome.blockedSummary);
            EXPECT_TRUE(logged("delivery failed: " + *outcome.error));
        }
        const auto sent = sender->sent();
        if (row.delivered) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, kBrief);
            EXPECT_EQ(sent[0].second, "+15550100");
            EXPECT_TRUE(loggedAt(LogLevel::info, "[hb] delivered: body_len=41"));
        } else if (row.send == Send::ok) {
            EXPECT_TRUE(sent.empty());
        }
        // With a throwing hook, the recording sender holds nothing.
        if (row.send != Send::ok) {
            EXPECT_TRUE(sent.empty());
        }
        // The success handler runs once per delivered brief and never otherwise.
        EXPECT_EQ(handled, row.delivered ? 1 : 0);
        const auto after = ledger();
        EXPECT_EQ(after.briefsSent, row.sentAfter);
        EXPECT_EQ(after.manualPulls, row.manualAfter);
        const auto messages = telemetry.client->messages();
        const std::vector<std::string> fresh(messages.begin() + static_cast<std::ptrdiff_t>(telemetryBefore),
                                             messages.end());
        EXPECT_EQ(fresh, row.telemetry ? std::vector<std::string>{row.telemetry} : std::vector<std::string>{});
    }
}

// The brief as Messages would get it: through the real sender and the
// recording osascript stand-in.
class StandInDeliveryTest : public DeliveryTest {
protected:
    StandInDeliveryTest() {
        set("KESTROVEL_OSASCRIPT", (test::binaryDir() / "tools" / "osascript" / "osascript").string());
        set("KESTROVEL_OSASCRIPT_RECORD", (dir.path() / "runs").string());
        liveSender = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, nullptr, 30, 30);
    }
    ~StandInDeliveryTest() override {
        for (const auto& name : names)
            ::unsetenv(name.c_str());
    }
    // Overwrites any existing value and remembers the name for the destructor.
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names.push_back(name);
    }
    // The whole recording as bytes; empty when the file doesn't exist.
    std::string recorded() const {
        std::ifstream in(dir.path() / "runs", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::TempDir dir;
    std::vector<std::string> names;
};

TEST_F(StandInDeliveryTest, OutcomesOfARealSend) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        bool testMode;
        std::int64_t sentAfter;
        bool failed;
        bool unknown;
    };
    const Row rows[] = {
        {"sent", {}, false, 1, false, false},
        {"sent in test mode", {}, true, 0, false, false},
        {"script fails",
         {{"KESTROVEL_OSASCRIPT_EXIT", "1"}, {"KESTROVEL_OSASCRIPT_STDERR", "execution error"}},
         false,
         0,
         true,
         false},
        {"hangs past the limit", {{"KESTROVEL_OSASCRIPT_SLEEP", "600"}}, false, 0, false, true},
    };
    // The expected script text, built by the same function the sender uses.
    const std::string script = MessagesSender::buildScript(kBrief, "+15550100");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock->advance(86400);
        // Removing the recording per row means the find below can only match this row's send.
        std::filesystem::remove(dir.path() / "runs");
        for (const auto& name : {"KESTROVEL_OSASCRIPT_EXIT", "KESTROVEL_OSASCRIPT_STDERR", "KESTROVEL_OSASCRIPT_SLEEP"})
            ::unsetenv(name);
        for (const auto& [name, value] : row.environment)
            set(name, value);
        config.testMode = row.testMode;
        // A send that must time out still leaves the stand-in seconds to
        // start and record its run.
        const double limit = row.unknown ? 5 : 30;
        // A new sender per row, so its limits match the row.
        liveSender = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, nullptr, limit, limit);
        auto runner = makeRunner();
        const auto outcome = runner->deliverBrief(kBrief, config, HeartbeatRunContext::manual());
        EXPECT_EQ(outcome.failed, row.failed);
        EXPECT_EQ(outcome.deliveryUnknown, row.unknown);
        // Only a confirmed send outside test mode adds to the ledger.
        EXPECT_EQ(ledger().briefsSent, row.sentAfter);
        // The script carries the brief byte for byte, escaped into one literal.
        EXPECT_NE(recorded().find(script), std::string::npos);
    }
}

// A second stop with no send under way: the program no longer waits for
// Messages, so the brief that comes after is never handed over. Nothing went
// out, so nothing is unconfirmed; the watermarks have moved by then, so the
// brief is kept as not delivered (its run is resendable), today's count is
// given back, and no failure is reported for the stop.
TEST_F(StandInDeliveryTest, ABriefAfterTheProgramStoppedWaitingIsNotSentNorUnconfirmed) {
    auto sender = std::make_shared<MessagesSender>(MessagesSender::ScriptRunner{}, nullptr, 30, 30);
    liveSender = sender;
    // Called before any send, with none under way, so it reports false.
    EXPECT_FALSE(sender->abandonWaits());
    auto runner = makeRunner();
    int handled = 0;
    runner->setIMessageDeliverySuccessHandler([&handled] { ++handled; });
    const auto telemetryBefore = telemetry.client->messages().size();
    const auto outcome = runner->deliverBrief(kBrief, config, HeartbeatRunContext::manual());
    Outcome notSent;
    notSent.error = "not sent: the program was ending";
    notSent.notSentStopping = true;
    // The outcome carries only the stopping error and flag: it is not failed and not unknown.
    // Nothing was recorded, counted, handed to the success handler, sent to telemetry or warned
    // about.
    EXPECT_EQ(outcome, notSent);
    EXPECT_EQ(ledger().briefsSent, 0);
    EXPECT_EQ(ledger().manualPulls, 0);
    EXPECT_EQ(recorded(), "");
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(telemetry.client->messages().size(), telemetryBefore);
    EXPECT_TRUE(linesAt(LogLevel::warning).empty()) << ::testing::PrintToString(linesAt(LogLevel::warning));

    // The run's row: not delivered, resendable, in the failed rows' form.
    const auto row = runfinish::undeliveredRow(outcome);
    // undeliveredRow produces a row for this outcome, and its error gains the "Messages send: "
    // prefix.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, HeartbeatRun::Status::failed);
    EXPECT_EQ(row->summary, "Delivery failed");
    EXPECT_EQ(row->error, "Messages send: not sent: the program was ending");
}

// With 3 already sent, a manual delivery is capped, and the warning names both figures. A day
// later, one recorded manual pull plus this manual send gives sent=2 and manual_pulls=2.
TEST_F(DeliveryTest, CapAndLedgerLinesNameTheFigures) {
    countBriefs(3);
    auto runner = makeRunner();
    EXPECT_EQ(runner->deliverBrief("x", config, HeartbeatRunContext::manual()), kCapped);
    EXPECT_TRUE(loggedAt(LogLevel::warning, "[hb] suppressed: daily brief cap reached sent=3 cap=3"));

    clock->advance(86400);
    countBriefs(1, true);
    EXPECT_EQ(runner->deliverBrief("x", config, HeartbeatRunContext::manual()), kSent);
    EXPECT_TRUE(loggedAt(LogLevel::info, "delivered report (1 chars)"));
    EXPECT_TRUE(loggedAt(LogLevel::info, "[hb] brief ledger: sent=2 manual_pulls=2"));
}

// With the runner-state table broken, the ledger write fails, yet the brief still goes out. The
// failure is reported once to telemetry and once as a warning.
TEST_F(DeliveryTest, UnreadableLedgerDoesNotHoldTheBriefBack) {
    breakStoreTable("runner_state");
    auto runner = makeRunner();
    EXPECT_EQ(runner->deliverBrief("hello", config, HeartbeatRunContext::manual()), kSent);
    ASSERT_EQ(sender->sent().size(), 1u);
    EXPECT_EQ(telemetryCount("heartbeat.delivery: brief_ledger_write_failed"), 1u);
    bool warned = false;
    for (const auto& line : linesAt(LogLevel::warning))
        warned |= line.rfind("[hb] brief ledger write failed: ", 0) == 0;
    EXPECT_TRUE(warned);
}

// The cached name for a handle replaces the handle in the composed blurb. With no blurbs, no text
// is composed at all.
TEST_F(DeliveryTest, BriefTextNamesCachedContacts) {
    store->upsertContactName("+15551234567", "Dana", "contacts", clock->now());
    auto runner = makeRunner();
    const std::vector<MessagesSender::ComposeBlurb> lines = {
        {"imessage", std::string("+15551234567"), "+15551234567 asks about dinner", std::nullopt}};
    const auto text = runner->composeBriefText(lines, {}, config);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("+15551234567"), std::string::npos);
    EXPECT_NE(text->find("Dana asks about dinner"), std::string::npos);
    EXPECT_FALSE(runner->composeBriefText({}, {}, config));
}

// MARK: watermarks

ProviderResult readResult(std::string channel, double since, std::optional<double> candidate) {
    // A successful result carrying only channel, since and candidate.
    ProviderResult r;
    r.channelId = std::move(channel);
    r.success = true;
    r.since = since;
    r.watermarkCandidate = candidate;
    return r;
}

// Seeds three watermarks at t and feeds five results: a candidate equal to the stored value, one 1
// ms newer, one absent, one 5 s older, and one for a channel with no stored watermark. Only a
// strictly newer candidate moves a watermark, and a channel without one takes its candidate. Each
// result logs exactly one info line with its reason.
TEST_F(DeliveryTest, WatermarksOnlyMoveForward) {
    const double t = 1767254400.0;
    store->setLastHeartbeatAt("imessage", t);
    store->setLastHeartbeatAt("mail", t);
    store->setLastHeartbeatAt("calendar", t);
    auto runner = makeRunner();
    logs.clear();
    // An empty list logs nothing at all.
    runner->advanceWatermarks({});
    EXPECT_TRUE(logs.texts().empty());

    runner->advanceWatermarks({readResult("imessage", t, t), readResult("mail", t, t + 0.001),
                               readResult("notifications", t, std::nullopt), readResult("calendar", t, t - 5),
                               readResult("new", t, t + 60)});
    EXPECT_EQ(store->lastHeartbeatAt("imessage"), t);
    EXPECT_EQ(store->lastHeartbeatAt("mail"), t + 0.001);
    // No candidate leaves a channel without a watermark.
    EXPECT_EQ(store->lastHeartbeatAt("notifications"), std::nullopt);
    EXPECT_EQ(store->lastHeartbeatAt("new"), t + 60);
    const std::vector<std::string> expected = {
        "[hb] watermark unchanged channel=imessage reason=candidate-not-newer current=2026-01-01T08:00:00.000Z "
        "candidate=2026-01-01T08:00:00.000Z",
        "[hb] watermark advanced channel=mail at=" + JSONCoders::iso8601String(t + 0.001),
        "[hb] watermark unchanged channel=notifications reason=no-items since=2026-01-01T08:00:00.000Z",
        "[hb] watermark unchanged channel=calendar reason=candidate-not-newer current=2026-01-01T08:00:00.000Z "
        "candidate=2026-01-01T07:59:55.000Z",
        "[hb] watermark advanced channel=new at=2026-01-01T08:01:00.000Z",
    };
    EXPECT_EQ(linesAt(LogLevel::info).size(), expected.size());
    for (const auto& line : expected)
        EXPECT_TRUE(loggedAt(LogLevel::info, line)) << line;
    // The older candidate left calendar at t.
    EXPECT_EQ(store->lastHeartbeatAt("calendar"), t);
}

// With the watermark table broken, each channel's failure is logged and counted separately, and
// the second channel is still attempted after the first fails.
TEST_F(DeliveryTest, WatermarkFailureIsPerChannel) {
    breakStoreTable("channel_watermark");
    auto runner = makeRunner();
    runner->advanceWatermarks({readResult("imessage", 0, 10), readResult("mail", 0, 20)});
    const auto warnings = linesAt(LogLevel::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("[hb] watermark advance failed channel=imessage error=", 0), 0u);
    EXPECT_EQ(warnings[1].rfind("[hb] watermark advance failed channel=mail error=", 0), 0u);
    EXPECT_EQ(telemetryCount("heartbeat.watermark: advance_failed"), 2u);
}

// MARK: resend

class FixedKillSwitch final : public KillSwitchClienting {
public:
    // Returns the configured state and counts how often it was asked.
    KillSwitchState fetchConfig() override {
        ++calls;
        return state;
    }
    KillSwitchState state = KillSwitchState::enabled();
    int calls = 0;
};

// Resends use a FixedKillSwitch and a ScanRunLock whose acquire function counts attempts, refuses
// while lockHeld is set, and otherwise hands out a release that counts releases.
class ResendTest : public DeliveryTest {
protected:
    ResendTest() {
        killSwitch = switches;
        lock = std::make_unique<ScanRunLock>([this]() -> std::optional<ScanRunLock::Release> {
            ++acquired;
            if (lockHeld) return std::nullopt;
            return ScanRunLock::Release([this] { ++released; });
        });
    }

    // Stores a run that ended 30 s ago with the given status, summary, report and trigger, an "old
    // error" message, and imessage as its read channel. The returned copy is what was recorded.
    HeartbeatRun storedRun(const std::string& id, HeartbeatRun::Status status, const std::string& summary,
                           std::optional<std::string> report, HeartbeatTriggerSource trigger) {
        HeartbeatRun run(id, clock->now() - 60, clock->now() - 30, status, summary, std::move(report), std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, std::string("old error"), std::nullopt,
                         trigger, false, std::nullopt, std::vector<std::string>{"imessage"}, std::vector<std::string>{},
                         std::nullopt, std::nullopt, std::nullopt);
        store->recordRun(run);
        return run;
    }
    // Searches the 100 most recent runs. On a miss the test is marked failed and the newest run is
    // returned so the test can carry on.
    HeartbeatRun stored(const std::string& id) {
        for (const auto& r : store->recentRuns(100))
            if (r.id == id) return r;
        ADD_FAILURE() << "no run " << id;
        return store->recentRuns(1).front();
    }
    // nullopt means the resend went through; otherwise it is the ResendError's kind.
    std::optional<ResendError::Kind> resendKind(HeartbeatRunner& runner, const std::string& id) {
        try {
            runner.resend(id, *lock);
            return std::nullopt;
        } catch (const ResendError& e) {
            return e.errorKind();
        }
    }

    // lockHeld, acquired and released are read and written by the lock's closure.
    std::shared_ptr<FixedKillSwitch> switches = std::make_shared<FixedKillSwitch>();
    std::unique_ptr<ScanRunLock> lock;
    bool lockHeld = false;
    int acquired = 0;
    int released = 0;
};

constexpr const char* kRunA = "5F1C0F7E-0000-4000-8000-00000000000A";
constexpr const char* kRunB = "5F1C0F7E-0000-4000-8000-00000000000B";

// Each row stores one run, applies its setUp and resends the run. It then checks the error kind,
// that every acquired lock was released, what was sent, and the stored row. Eligible runs are a
// partial "Delivery unconfirmed" run or a failed "Delivery failed" run, with a non-empty report.
// Pause, signing out, heartbeats switched off and an ineligible run give unavailable. A held lock
// gives busy. A manual run after two manual pulls today gives allowance, unless in test mode. The
// cap, a failing send or missing consent give delivery.
TEST_F(ResendTest, EligibilityAndRefusals) {
    using K = ResendError::Kind;
    using S = HeartbeatRun::Status;
    struct Row {
        const char* name;
        S status;
        const char* summary;
        std::optional<std::string> report;
        HeartbeatTriggerSource trigger;
        std::function<void()> setUp;
        std::optional<K> expected;
        bool delivered;
    };
    const auto manual = HeartbeatTriggerSource::manual;
    const auto scheduled = HeartbeatTriggerSource::scheduled;
    const std::vector<Row> rows = {
        {"unconfirmed brief goes again",
         S::partial,
         "Delivery unconfirmed",
         "brief",
         scheduled,
         {},
         std::nullopt,
         true},
        {"failed brief goes again", S::failed, "Delivery failed", "brief", manual, {}, std::nullopt, true},
        {"failed run marked unconfirmed is not eligible",
         S::failed,
         "Delivery unconfirmed",
         "brief",
         scheduled,
         {},
         K::unavailable,
         false},
        {"empty report", S::failed, "Delivery failed", std::string(), scheduled, {}, K::unavailable, false},
        {"no report", S::partial, "Delivery unconfirmed", std::nullopt, scheduled, {}, K::unavailable, false},
        {"delivered run", S::success, "Brief delivered", "brief", scheduled, {}, K::unavailable, false},
        {"paused", S::failed, "Delivery failed", "brief", scheduled, [this] { config.isPaused = true; }, K::unavailable,
         false},
        {"signed out at the second reading", S::failed, "Delivery failed", "brief", scheduled,
         [this] { configScript = [](RunnerConfig& c, int call) { c.isSignedIn = call < 2; }; }, K::unavailable, false},
        {"heartbeats off", S::failed, "Delivery failed", "brief", scheduled,
         [this] { switches->state.heartbeatsEnabled = false; }, K::unavailable, false},
        {"scan lock held", S::failed, "Delivery failed", "brief", scheduled, [this] { lockHeld = true; }, K::busy,
         false},
        {"manual, no check left", S::failed, "Delivery failed", "brief", manual, [this] { countBriefs(2, true); },
         K::allowance, false},
        {"manual, no check left, test mode", S::failed, "Delivery failed", "brief", manual,
         [this] {
             // The same two manual pulls as the row above, but test mode lets the resend through.
             countBriefs(2, true);
             config.testMode = true;
         },
         std::nullopt, true},
        {"scheduled, no check left", S::failed, "Delivery failed", "brief", scheduled, [this] { countBriefs(2, true); },
         std::nullopt, true},
        {"capped", S::failed, "Delivery failed", "brief", scheduled, [this] { countBriefs(3); }, K::delivery, false},
        {"send fails", S::failed, "Delivery failed", "brief", scheduled, [this] { scriptSend(Send::fails); },
         K::delivery, false},
        {"no consent", S::failed, "Delivery failed", "brief", scheduled,
         [this] { config.imessageDeliveryConsentAccepted = false; }, K::delivery, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new day, an empty run table, a new sender and default config, switch, lock and
        // counters for each row.
        clock->advance(86400);
        store->deleteAllRuns();
        sender = std::make_shared<test::RecordingSender>();
        config = readyConfig(server.baseURL());
        configScript = nullptr;
        switches->state = KillSwitchState::enabled();
        lockHeld = false;
        acquired = released = 0;
        // Restarts the harness's config-read count, so call-numbered scripts such as the
        // signed-out row count from this resend.
        configCalls = 0;
        if (row.setUp) row.setUp();
        storedRun(kRunA, row.status, row.summary, row.report, row.trigger);
        const auto before = stored(kRunA);
        auto runner = makeRunner();

        EXPECT_EQ(resendKind(*runner, kRunA), row.expected);
        EXPECT_EQ(runner->inFlightCount(), 0);
        // Every acquired lock is released. When the lock is held, the refused acquisition has
        // nothing to release.
        EXPECT_EQ(released, acquired - (lockHeld ? 1 : 0));
        EXPECT_EQ(sender->sent().size(), row.delivered ? 1u : 0u);
        const auto after = stored(kRunA);
        if (row.delivered) {
            EXPECT_EQ(sender->sent()[0].first, *row.report);
            EXPECT_EQ(after.summary, "Brief delivered");
            EXPECT_EQ(after.status, HeartbeatRun::Status::success);
            EXPECT_EQ(after.deliveredAt, clock->now());
            // A delivered run becomes a success and so can't be resent.
            EXPECT_EQ(resendKind(*runner, kRunA), K::unavailable); // no longer eligible
        } else {
            // Refused or failed resends leave the stored row exactly as it was.
            EXPECT_EQ(after, before);
        }
    }
}

// A resend that times out reports a delivery error. It rewrites the row as unconfirmed with the
// unconfirmed message and counts no brief.
TEST_F(ResendTest, UnconfirmedSendMarksTheRunAgain) {
    storedRun(kRunA, HeartbeatRun::Status::failed, "Delivery failed", "brief", HeartbeatTriggerSource::scheduled);
    scriptSend(Send::timesOut);
    auto runner = makeRunner();
    EXPECT_EQ(resendKind(*runner, kRunA), ResendError::Kind::delivery);
    const auto after = stored(kRunA);
    EXPECT_EQ(after.summary, "Delivery unconfirmed");
    EXPECT_EQ(after.errorMessage, kUnconfirmed.error);
    EXPECT_EQ(ledger().briefsSent, 0);
}

// Exclusive work already in flight makes a resend busy before the scan lock is even tried. Once
// that work ends, the resend goes through.
TEST_F(ResendTest, BusyWhileWorkIsInFlight) {
    storedRun(kRunA, HeartbeatRun::Status::failed, "Delivery failed", "brief", HeartbeatTriggerSource::scheduled);
    auto runner = makeRunner();
    ASSERT_TRUE(runner->tryBeginExclusiveWork());
    EXPECT_EQ(resendKind(*runner, kRunA), ResendError::Kind::busy);
    EXPECT_EQ(runner->inFlightCount(), 1);
    EXPECT_EQ(acquired, 0);
    runner->endWork();
    EXPECT_EQ(resendKind(*runner, kRunA), std::nullopt);
}

// kRunB is stored first, then 50 newer runs 1 s apart. That pushes it outside the latest fifty, so
// it is as unavailable as an id that was never stored.
TEST_F(ResendTest, OnlyTheLatestFiftyRunsAreFound) {
    storedRun(kRunB, HeartbeatRun::Status::failed, "Delivery failed", "brief", HeartbeatTriggerSource::scheduled);
    for (int i = 0; i < 50; ++i) {
        clock->advance(1);
        char id[40];
        // These ids differ from kRunB in their last twelve digits, 100 to 149.
        std::snprintf(id, sizeof id, "5F1C0F7E-0000-4000-8000-%012d", 100 + i);
        storedRun(id, HeartbeatRun::Status::success, "ok", "x", HeartbeatTriggerSource::scheduled);
    }
    auto runner = makeRunner();
    EXPECT_EQ(resendKind(*runner, kRunB), ResendError::Kind::unavailable);
    EXPECT_EQ(resendKind(*runner, "5F1C0F7E-0000-4000-8000-0000000000FF"), ResendError::Kind::unavailable);
}

// A kill switch transport error propagates unchanged, but the runner is left with no work in
// flight and has released the one lock it took.
TEST_F(ResendTest, StoreAndSwitchErrorsPassThrough) {
    storedRun(kRunA, HeartbeatRun::Status::failed, "Delivery failed", "brief", HeartbeatTriggerSource::scheduled);
    class FailingSwitch final : public KillSwitchClienting {
    public:
        KillSwitchState fetchConfig() override { throw KillSwitchClientError::transport("offline"); }
    };
    killSwitch = std::make_shared<FailingSwitch>();
    auto runner = makeRunner();
    EXPECT_THROW(runner->resend(kRunA, *lock), KillSwitchClientError);
    EXPECT_EQ(runner->inFlightCount(), 0);
    EXPECT_EQ(released, 1);
}

// MARK: a whole pass

// Once a pass has moved its watermarks, whatever goes wrong around the send
// still leaves its record: a failure before the brief reaches Messages keeps
// it resendable and gives today's slot back; one after the send cannot make
// the sent brief undelivered.
class DeliveryInAPass : public ResendTest {
protected:
    // The only provider is an imessage fake that supplies bodies, and the real hosted sort stage
    // over a local pipeline driver is used, so whole passes go through the scripted server.
    DeliveryInAPass() {
        providers = {imessage};
        realStages = std::make_shared<HostedSortStage>(
            std::make_shared<HostedRankingSteps>(std::make_shared<LocalPipelineDriver>()));
    }
    // A pass over one new message that the sort flags.
    double newMessage() {
        const double at = clock->now() - 600;
        imessage->items = {test::makeItem("i1", "imessage", at, "Are we still on?", "Dinner at 7?")};
        // The server is scripted to flag the item, so the pass has a brief to deliver.
        server.script("POST", "/heartbeat/sort",
                      {{200, R"({"verdicts":[{"id":"i1","decision":"flag","blurb":"Dinner tonight"}]})"}});
        return at;
    }
    std::shared_ptr<test::FakeBodyChannel> imessage = std::make_shared<test::FakeBodyChannel>("imessage");
};

// Two rows: a config read that throws once the watermarks have moved, and a success handler that
// throws after the send. In both, the pass completes, the watermark passes the item, one run with
// a report is stored and one status post goes out. When the failure is before the send, the run is
// stored as failed, the slot is given back and a resend delivers it. When it is after, the run
// stays delivered and the ledger stays full.
TEST_F(DeliveryInAPass, AFailureAroundTheSendStillLeavesTheRunsRecord) {
    enum class Throws { freshPauseRead, successHandler };
    struct Row {
        const char* name;
        Throws throws;
        bool delivered;
    };
    const Row rows[] = {
        {"the delivery's fresh settings read", Throws::freshPauseRead, false},
        {"the success handler after the send", Throws::successHandler, true},
    };
    const std::string settingsError = "the settings file could not be read";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock->advance(86400);
        store->deleteAllRuns();
        server.clearReceived();
        const double itemAt = newMessage();
        sender = std::make_shared<test::RecordingSender>();
        logs.clear();
        const auto failedBefore = telemetryCount("heartbeat.delivery: failed");
        // One brief short of the cap: a slot kept by the failed delivery
        // would hold the resend back.
        countBriefs(static_cast<int>(HeartbeatStateStore::maxBriefsPerDay) - 1);
        bool thrown = false;
        configScript = [&](RunnerConfig&, int) {
            // The first reading after the watermarks moved is the delivery's.
            const auto movedTo = store->lastHeartbeatAt("imessage");
            // Throws once, and only on a read made after imessage's watermark has passed the item.
            // Earlier reads, and every read in the handler row, do nothing.
            if (row.throws != Throws::freshPauseRead || thrown || !movedTo || *movedTo <= itemAt) return;
            thrown = true;
            throw std::runtime_error(settingsError);
        };
        auto runner = makeRunner();
        if (row.throws == Throws::successHandler)
            runner->setIMessageDeliverySuccessHandler([] { throw std::runtime_error("handler failed"); });

        // The slot is one hour before now.
        EXPECT_TRUE(runner->runScheduled(clock->now() - 3600, HeartbeatScheduleKind::production, false));
        // Waits for background delivery to finish before anything is checked.
        runner->drainBackgroundWork();

        EXPECT_GT(store->lastHeartbeatAt("imessage").value_or(0), itemAt);
        const auto runs = storedRuns();
        ASSERT_EQ(runs.size(), 1u);
        const auto& run = runs[0];
        ASSERT_TRUE(run.reportText && !run.reportText->empty());
        EXPECT_EQ(statusPosts().size(), 1u);
        if (row.delivered) {
            EXPECT_EQ(run.status, HeartbeatRun::Status::success) << run.summary;
            EXPECT_TRUE(run.deliveredAt);
            ASSERT_EQ(sender->sent().size(), 1u);
            EXPECT_EQ(sender->sent()[0].first, *run.reportText);
            EXPECT_EQ(ledger().briefsSent, HeartbeatStateStore::maxBriefsPerDay);
            EXPECT_EQ(telemetryCount("heartbeat.delivery: failed"), failedBefore);
            // A delivered run can't be resent, and nothing more is sent.
            EXPECT_EQ(resendKind(*runner, run.id), ResendError::Kind::unavailable);
            EXPECT_EQ(sender->sent().size(), 1u);
            continue;
        }

        EXPECT_EQ(run.status, HeartbeatRun::Status::failed);
        EXPECT_EQ(run.summary, "Delivery failed");
        EXPECT_EQ(run.errorMessage, "Messages send: " + settingsError);
        EXPECT_FALSE(run.deliveredAt);
        EXPECT_TRUE(sender->sent().empty());
        EXPECT_TRUE(loggedAt(LogLevel::warning, "delivery failed: " + settingsError));
        EXPECT_EQ(telemetryCount("heartbeat.delivery: failed"), failedBefore + 1);
        // The failed delivery gave its slot back, so the count is one under the cap again.
        EXPECT_EQ(ledger().briefsSent, HeartbeatStateStore::maxBriefsPerDay - 1);

        // The resend delivers it: the slot came back.
        EXPECT_EQ(resendKind(*runner, run.id), std::nullopt);
        ASSERT_EQ(sender->sent().size(), 1u);
        EXPECT_EQ(sender->sent()[0].first, *run.reportText);
        EXPECT_TRUE(storedRuns()[0].deliveredAt);
        EXPECT_EQ(ledger().briefsSent, HeartbeatStateStore::maxBriefsPerDay);
    }
}

// MARK: the daily cap under concurrent deliveries

// Where concurrent deliveries meet: each one arrives once it is at the sender
// or has finished without reaching it; senders wait until the test opens the
// gate. Every wait is bounded so a broken runner fails instead of hanging.
class DeliveryGate {
public:
    // One condition variable serves both kinds of wait, so every change wakes all waiters.
    void arrive() {
        std::lock_guard lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
    }
    // Returns false if count arrivals haven't come within 20 s.
    bool waitForArrivals(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_arrived >= count; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Returns after 20 s even if the gate never opened, so a held sender goes ahead instead of
    // hanging.
    void waitUntilOpen() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

// Two briefs are already sent against a cap of 3. Two threads deliver at once, and the sender hook
// holds whichever reaches it until both deliveries have arrived. Exactly one brief is sent, the
// count ends at 3, and the other delivery is suppressed at the cap.
TEST_F(ResendTest, ConcurrentDeliveriesStayWithinTheDailyCap) {
    enum class Path { catchUp, checkNow, resend };
    struct Row {
        const char* name;
        Path first;
        Path second;
    };
    const Row rows[] = {
        {"wake catch-up and Check now", Path::catchUp, Path::checkNow},
        {"wake catch-up and a resend", Path::catchUp, Path::resend},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock->advance(86400);
        store->deleteAllRuns();
        storedRun(kRunA, HeartbeatRun::Status::failed, "Delivery failed", "brief", HeartbeatTriggerSource::scheduled);
        countBriefs(2);
        logs.clear();
        sender = std::make_shared<test::RecordingSender>();
        DeliveryGate gate;
        // thread_local gives each delivering thread its own flag, which the hook sets when that
        // thread's delivery reaches the sender.
        thread_local bool reachedSender = false;
        sender->failure = [&gate] {
            reachedSender = true;
            gate.arrive();
            gate.waitUntilOpen();
        };
        auto runner = makeRunner();
        const auto deliver = [&](Path path) {
            reachedSender = false;
            switch (path) {
            case Path::catchUp:
                (void)runner->deliverBrief(
                    kBrief, config,
                    HeartbeatRunContext::scheduled(clock->now(), HeartbeatScheduleKind::production, true));
                break;
            case Path::checkNow:
                (void)runner->deliverBrief(kBrief, config, HeartbeatRunContext::manual());
                break;
            case Path::resend:
                (void)resendKind(*runner, kRunA);
                break;
            }
            // A delivery that stopped before the sender still arrives, so the wait for two
            // arrivals ends either way.
            if (!reachedSender) gate.arrive();
        };
        std::thread first(deliver, row.first);
        std::thread second(deliver, row.second);
        // Both deliveries are past the cap check before either may send.
        EXPECT_TRUE(gate.waitForArrivals(2));
        gate.open();
        first.join();
        second.join();

        // Only one of the two deliveries got through.
        EXPECT_EQ(sender->sent().size(), 1u);
        EXPECT_EQ(ledger().briefsSent, 3);
        EXPECT_TRUE(loggedAt(LogLevel::warning, "[hb] suppressed: daily brief cap reached sent=3 cap=3"));
    }
}

// Both programs deliver through the same store file: the scheduler helper's
// wake catch-up and the app's Check now.
TEST_F(DeliveryTest, TwoProgramsDeliveringAtOnceStayWithinTheCap) {
    // Two briefs already sent, which leaves one slot for the two child programs.
    countBriefs(2);
    // The store path handed to each child, so both count against the same ledger.
    const std::filesystem::path storeFile =
        platform::applicationSupportDirectory() / "app.kestrovel.mac" / "heartbeat.sqlite";
    const std::string program = std::string(KESTROVEL_TEST_PROGRAM_DIR) + "/run_BriefDeliveryChild";

    // Above the standard descriptors, so the children's fds 3 and 4 are
    // copies that lose close-on-exec.
    const auto highPipe = [](int ends[2]) {
        int raw[2];
        ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
        for (int i = 0; i < 2; ++i) {
            // Every parent copy keeps close-on-exec, so a child's only pipe ends are its fds 3 and
            // 4. A child that inherited the write end of go would keep the gate from ever reaching
            // end-of-file.
            ends[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
            ::close(raw[i]);
        }
    };
    int arrived[2];
    int go[2];
    highPipe(arrived);
    highPipe(go);

    std::vector<pid_t> children;
    for (const char* trigger : {"scheduled", "manual"}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes an arrival byte on fd 3 and reads the gate on fd 4. The gate opens when
        // the parent closes its write end.
        posix_spawn_file_actions_adddup2(&actions, arrived[1], 3);
        posix_spawn_file_actions_adddup2(&actions, go[0], 4);
        // Arguments: store path, trigger, and the test clock's now, so each child counts against
        // this test's day.
        std::vector<std::string> args = {program, storeFile.string(), trigger, std::to_string(clock->now())};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) children.push_back(pid);
    }
    ::close(arrived[1]);
    ::close(go[0]);

    // Both deliveries are past the cap check (at the sender or done) before
    // the gate opens.
    int arrivals = 0;
    // The parent closed its own write end of arrived, so a read returning 0 means every child has
    // closed fd 3 or exited. Each poll waits up to 20 s, and a read interrupted by a signal is
    // retried.
    while (arrivals < 2) {
        pollfd readable{arrived[0], POLLIN, 0};
        if (::poll(&readable, 1, 20000) <= 0) break;
        char byte;
        const ssize_t n = ::read(arrived[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ++arrivals;
    }
    EXPECT_EQ(arrivals, 2);
    ::close(go[1]);
    ::close(arrived[0]);

    // Closing go[1] above gives both children end-of-file on fd 4, which opens the gate.
    std::vector<int> codes;
    // One 30 s deadline covers both children. A child still running then is killed and recorded as
    // -1, as is one that didn't exit normally.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const pid_t pid : children) {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        codes.push_back(done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    std::sort(codes.begin(), codes.end());
    // Sorted so it doesn't matter which program won: one sends (0), the other is held back (1),
    // and the shared ledger ends at 3.
    EXPECT_EQ(codes, (std::vector<int>{0, 1})) << "0: sent, 1: held back by the cap";
    EXPECT_EQ(ledger().briefsSent, 3);
}

} // namespace

/*
 * Runs a full heartbeat runner around the real hosted sort stage, with RecordingSteps standing in
 * for the ranking steps that follow it. RecordingSteps notes which of its four hooks the stage
 * calls and what the stage passes in. A scripted server answers /heartbeat/sort. The
 * HostedSortTest fixture seeds one email channel with two items and builds the stage around the
 * recorder. It also reads back the decision journal, sent notices, telemetry and log order. Table
 * tests reset the shared store, server, logs and sender for each case, because these persist
 * across runs of the same fixture.
 */
#include "run/HostedSortStage.h"

#include "foundation/Text.h"
#include "inference/ModelDecisionJournal.h"
#include "server/ServerClientError.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrovel;
using standin::ScriptedReply;
using test::makeItem;

namespace {

// The notice texts that sentTexts() is compared against, in the order a retried failure sends
// them.
constexpr const char* kRetrying = MessagesSender::retryingServerMessage;
constexpr const char* kCantReach = MessagesSender::cantReachServerMessage;

// The steps after the hosted sort, as a recorder; the local pipeline's
// outcome is scripted.
class RecordingSteps final : public RankingSteps {
public:
    // Only the body-fetch failure count of the run is kept. The field starts at -1, so a test can
    // tell that this hook never ran apart from a run with zero failures.
    void finishWithDeterministicAlerts(HeartbeatRunner&, const CollectedRun& run) override {
        calls.push_back("deterministic");
        deterministicFailures = run.bodyFetchFailures;
    }
    // Keeps the label and the number of sort items handed off. With no script it throws, and the
    // stage then handles the call as a failed local pipeline whose text is the throw message.
    ModelPipelineResult runLocalPipeline(HeartbeatRunner&, HeartbeatInferenceClienting&, const std::string& label,
                                         const RankingHandOff& handOff) override {
        calls.push_back("local");
        localLabel = label;
        localItems = handOff.sortItems.size();
        if (!local) throw std::runtime_error("no local pipeline scripted");
        return local();
    }
    // Copies the local attempt and the request the stage built, but keeps only the count of
    // verdicts from the response.
    void handleVerdicts(HeartbeatRunner&, const HostedSortOutcome& outcome) override {
        calls.push_back("verdicts");
        attempt = outcome.localAttempt;
        request = outcome.request;
        verdictCount = outcome.response.verdicts.size();
    }
    // Captures the local result, the hosted failure text and the item IDs that the stage passes
    // when a shadow sort fails after local success.
    void finishAfterSortFailure(HeartbeatRunner&, const ModelPipelineResult& result, const std::string& text,
                                const RankingHandOff&, const std::vector<std::string>& ids) override {
        calls.push_back("finishAfterSortFailure");
        localResult = result;
        failureText = text;
        itemIDs = ids;
    }

    // Empty unless a test scripts it; runLocalPipeline relies on that to decide whether to throw.
    std::function<ModelPipelineResult()> local;
    std::vector<std::string> calls;
    // Stays -1 unless finishWithDeterministicAlerts ran.
    int deterministicFailures = -1;
    std::string localLabel;
    std::size_t localItems = 0;
    std::optional<LocalPipelineAttempt> attempt;
    std::optional<HeartbeatSortRequest> request;
    std::size_t verdictCount = 0;
    ModelPipelineResult localResult;
    std::string failureText;
    std::vector<std::string> itemIDs;
};

// Gives three email blurbs ("blurb a", "blurb b", "blurb c") with the same timestamp. Tests use it
// both as the scripted local result and as the expected value, so the checks rest on
// ModelPipelineResult equality.
ModelPipelineResult threeBlurbs() {
    ModelPipelineResult r;
    for (const char* id : {"a", "b", "c"})
        r.blurbs.push_back({"email", std::nullopt, std::string("blurb ") + id, 1767250000.0});
    return r;
}

// A journal field may hold JSON encoded as a string or an inline value. String values are parsed,
// so either form compares as Json.
Json fieldOf(const Json& record, const char* key) {
    const auto& v = record.at(key);
    return v.is_string() ? Json::parse(v.get<std::string>()) : v;
}

class HostedSortTest : public test::RunHarness {
protected:
    // m1 is 1000 seconds newer than m2. Every test here works on these two items unless it
    // replaces providers.
    HostedSortTest() {
        auto channel = std::make_shared<test::FakeChannel>("email");
        channel->items = {makeItem("m1", "email", 1767257000.0, "Lunch at noon?"),
                          makeItem("m2", "email", 1767256000.0, "Invoice attached")};
        providers = {channel};
        // The stage holds the steps pointer it was built with. Any test that replaces steps must
        // rebuild realStages too, as the failure table does.
        realStages = std::make_shared<HostedSortStage>(steps);
    }
    // A local client being present is what makes the stage attempt the local pipeline before the
    // hosted sort.
    void withLocalModel() { localModelClient = std::make_shared<test::IdleLocalClient>(); }
    // Call this before run(): the journal is handed to the runner only when run() builds it.
    void withJournal() {
        decisionJournal = std::make_shared<ModelDecisionJournal>(home.path() / "journal", 14,
                                                                 ModelDecisionJournal::defaultMaximumBytes, clock);
    }
    // Builds a new runner on each call, so fixture fields changed between runs (sender, providers,
    // stages) take effect on the next run.
    void run() { makeRunner()->runOnceNow(); }
    // Decodes every record file in the journal directory into Json, in the order recordURLs()
    // lists them.
    std::vector<Json> journal() const {
        std::vector<Json> out;
        for (const auto& f : decisionJournal->recordURLs())
            out.push_back(Json::parse(ModelDecisionJournal::decodeRecord(f)));
        return out;
    }
    std::vector<std::string> sentTexts() const {
        std::vector<std::string> out;
        for (const auto& [text, to] : sender->sent())
            out.push_back(text);
        return out;
    }
    // Counts exact matches over all telemetry sent in this fixture, including earlier runs.
    std::size_t telemetryCount(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& m : telemetry.client->messages())
            n += m == message;
        return n;
    }
    // Returns the index of the first log line that starts with prefix, or lines.size() when none
    // does. So EXPECT_LT(a, b) fails when a is missing, but passes when only b is missing.
    std::size_t lineIndex(const std::string& prefix) const {
        const auto lines = hbLines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return i;
        return lines.size();
    }
    // True when some log line starts with prefix, using the not-found value of lineIndex.
    bool loggedPrefix(const std::string& prefix) const { return lineIndex(prefix) < hbLines().size(); }

    std::shared_ptr<RecordingSteps> steps = std::make_shared<RecordingSteps>();
};

// A failed hosted sort without a local model: one failed record, the status
// report's reason code, the warning line and the telemetry event; the notice
// and the access state as the error calls for.
struct SortFailureCase {
    // The case name, shown through SCOPED_TRACE.
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string failureText;
    std::string reasonCode;
    // Empty for failures that are not retried, such as 400, 403, 429 and a bad 200 body. Those
    // send no notice at all.
    std::vector<std::string> sent; // notices, in order
    // Set only for 403 replies, which add one access state after the initial "allowed".
    std::optional<ServerAccessState> access;
    // When true, the stored error message is taken as the expected text, and failureText only has
    // to start it.
    bool textIsPrefix = false; // the platform's words follow
};

TEST_F(HostedSortTest, FailedSortWithoutLocalModelRecordsTheFailure) {
    // Ten replies cover every retry: test 394 sees ten sort requests for this same script.
    const std::vector<ScriptedReply> upstream(10, {502, R"({"error":"sort_upstream_timeout"})"});
    const std::vector<SortFailureCase> cases = {
        {"server error after the retrying notice",
         std::vector<ScriptedReply>(10, {503, "{}"}),
         "Sort: serverError(503)",
         "sort.serverError.503",
         {kRetrying, kCantReach},
         std::nullopt},
        {"upstream timeout",
         upstream,
         "Sort upstream timeout",
         "sort.upstreamTimeout",
         {kRetrying, kCantReach},
         std::nullopt},
        {"malformed response",
         std::vector<ScriptedReply>(10, {502, R"({"error":"sort_malformed_response"})"}),
         "Sort malformed response",
         "sort.malformedResponse",
         {kRetrying, kCantReach},
         std::nullopt},
        {"too many items",
         {{400, R"({"error":"too_many_items","max":50,"received":73})"}},
         "Too many items (max 50, got 73)",
         "sort.tooManyItems",
         {},
         std::nullopt},
        {"rate limited on the first attempt", {{429, "{}"}}, "Sort: rateLimited", "sort.rateLimited", {}, std::nullopt},
        {"account paused with a text",
         {{403, R"({"error":"account_paused","message":"Billing hold"})"}},
         *ServerAccessState::paused("Billing hold").popoverMessage(),
         "sort.unknown",
         {},
         ServerAccessState::paused("Billing hold")},
        {"account paused without a text",
         {{403, R"({"error":"account_paused"})"}},
         *ServerAccessState::paused(std::nullopt).popoverMessage(),
         "sort.unknown",
         {},
         ServerAccessState::paused(std::nullopt)},
        {"not allowlisted",
         {{403, R"({"error":"not_allowlisted"})"}},
         *ServerAccessState::notAllowlisted().popoverMessage(),
         "sort.unknown",
         {},
         ServerAccessState::notAllowlisted()},
        {"unparsable success body", {{200, "not json"}}, "Sort: decoding(", "sort.decoding", {}, std::nullopt, true},
        {"dropped connections",
         std::vector<ScriptedReply>(10, {200, R"({"verdicts":[)", 0, true}),
         "Sort: transport(",
         "sort.transport",
         {kRetrying, kCantReach},
         std::nullopt,
         true},
    };
    // Each case starts from an empty store, server, log and access history, so the single-run and
    // single-post assertions below hold per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearScripts();
        server.clearReceived();
        store->deleteAllRuns();
        logs.clear();
        accessSeen.clear();
        // A new sender per case, so sentTexts() shows only this case's notices.
        sender = std::make_shared<test::RecordingSender>();
        // A fallback time of 0 means the retrying-notice cooldown has long passed, so retried
        // failures send the retrying notice and then the can't-reach notice.
        store->setLastFallbackAt(0);
        steps = std::make_shared<RecordingSteps>();
        // Rebuilt because the stage still points at the previous case's recorder.
        realStages = std::make_shared<HostedSortStage>(steps);
        // The telemetry count before this run, so the event check below ignores earlier cases.
        const auto before = telemetry.client->messages().size();
        server.script("POST", "/heartbeat/sort", c.replies);

        run();

        // Without a local model a failed sort ends the run inside the stage; no ranking hook is
        // called.
        EXPECT_EQ(steps->calls, std::vector<std::string>{});
        const auto runs = storedRuns();
        ASSERT_EQ(runs.size(), 1u);
        const auto& r = runs[0];
        EXPECT_EQ(r.status, HeartbeatRun::Status::failed);
        EXPECT_EQ(r.summary, "Sort failed");
        // Example: for "unparsable success body" the stored text is expected to start with "Sort:
        // decoding(" and is then compared with itself.
        const std::string text = c.textIsPrefix ? r.errorMessage.value_or("?") : c.failureText;
        // rfind at position 0 tests for a prefix.
        EXPECT_EQ(text.rfind(c.failureText, 0), 0u) << text;
        EXPECT_EQ(r.errorMessage, text);
        // A failed sort leaves no report, models, shadow error or delivery time on the run.
        EXPECT_FALSE(r.reportText || r.surfaceModel || r.shadowModel || r.shadowErrorMessage || r.deliveredAt);
        EXPECT_EQ(r.inputTokensTotal, 0);
        EXPECT_EQ(r.costUsd, 0);
        const auto posts = statusPosts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0]["errorCode"], c.reasonCode);
        EXPECT_EQ(posts[0]["status"], "failed");
        EXPECT_TRUE(loggedAt(LogLevel::warning, "heartbeat sort failed: " + text));
        const auto messages = telemetry.client->messages();
        // Counts only the messages past `before`, and expects one "heartbeat.sort: <code>" event
        // per case.
        EXPECT_EQ(std::count(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(),
                             "heartbeat.sort: " + c.reasonCode),
                  1);
        EXPECT_EQ(sentTexts(), c.sent);
        // The gates announce "allowed" first; the sort failure adds its own state.
        std::vector<ServerAccessState> access{ServerAccessState::allowed()};
        if (c.access) access.push_back(*c.access);
        EXPECT_EQ(accessSeen, access);
        // Nothing was surfaced, so no watermark moved.
        EXPECT_FALSE(store->lastHeartbeatAt("email"));
    }
}

TEST_F(HostedSortTest, CantReachNoticeIsSuppressedWhenTheRetryingNoticeDidNotFire) {
    // The retrying notice was sent an hour ago: the cooldown holds it back.
    store->setLastFallbackAt(1767258000.0 - 3600);
    server.script("POST", "/heartbeat/sort",
                  std::vector<ScriptedReply>(10, {502, R"({"error":"sort_upstream_timeout"})"}));
    run();
    EXPECT_TRUE(sentTexts().empty());
    EXPECT_TRUE(logged("[hb] cant-reach message suppressed: retrying not fired this scan"));
    ASSERT_EQ(storedRuns().size(), 1u);
    // The run is still stored as failed, with the upstream-timeout text.
    EXPECT_EQ(storedRuns()[0].errorMessage, "Sort upstream timeout");
}

TEST_F(HostedSortTest, ARunSendsAtMostTwoServerNotices) {
    // The claim and the sort both fail unreachable after the retrying notice:
    // the can't-reach notice goes out for the first of them only, and the
    // retrying notice is not sent again, whether or not the store can tell
    // when it last went out.
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "the cooldown is readable" : "the cooldown cannot be read");
        logs.clear();
        store->deleteAllRuns();
        sender = std::make_shared<test::RecordingSender>();
        if (readable)
            store->setLastFallbackAt(0);
        else
            breakStoreTable("runner_state");
        // Both the claim and the sort fail with retried 503s.
        server.script("POST", "/heartbeat/claim", std::vector<ScriptedReply>(10, {503, "{}"}));
        server.script("POST", "/heartbeat/sort", std::vector<ScriptedReply>(10, {503, "{}"}));
        // A production scheduled run goes through the claim; runOnceNow is not used here.
        makeRunner()->runScheduled(1767254400.0, HeartbeatScheduleKind::production, false);
        // Two notices in all: the retrying notice once, and the can't-reach notice for the claim
        // only.
        EXPECT_EQ(sentTexts(), (std::vector<std::string>{kRetrying, kCantReach}));
        EXPECT_TRUE(logged("[hb] cant-reach delivered: reason=claim"));
        EXPECT_FALSE(logged("[hb] cant-reach delivered: reason=sort"));
        ASSERT_EQ(storedRuns().size(), 1u);
        // The stored run names the sort failure even though the notice was sent for the claim.
        EXPECT_EQ(storedRuns()[0].errorMessage, "Sort: serverError(503)");
    }
}

TEST_F(HostedSortTest, StoreFailureStillReportsLogsAndCounts) {
    // Breaking the run table makes storing the run fail. The status post, the warning line and the
    // telemetry event must still happen once each.
    breakStoreTable("heartbeat_run");
    server.script("POST", "/heartbeat/sort", {{400, R"({"error":"too_many_items","max":50,"received":73})"}});
    run();
    EXPECT_EQ(statusPosts().size(), 1u);
    EXPECT_TRUE(loggedAt(LogLevel::warning, "heartbeat sort failed: Too many items (max 50, got 73)"));
    EXPECT_EQ(telemetryCount("heartbeat.sort: sort.tooManyItems"), 1u);
}

TEST_F(HostedSortTest, SuccessfulSortWithoutLocalModelGoesToVerdicts) {
    // No sort reply is scripted, so the server's default reply supplies the two verdicts counted
    // below.
    run();
    EXPECT_EQ(steps->calls, std::vector<std::string>{"verdicts"});
    EXPECT_FALSE(loggedPrefix("[hb] local pipeline"));
    EXPECT_TRUE(logged("[hb] sort \u2192 /heartbeat/sort items=2"));
    ASSERT_TRUE(steps->attempt);
    // No local client is set, so the stage reports the local attempt as disabled.
    EXPECT_EQ(steps->attempt->kind, LocalPipelineAttempt::Kind::disabled);
    EXPECT_EQ(steps->verdictCount, 2u);

    const auto sorts = server.received("/heartbeat/sort");
    ASSERT_EQ(sorts.size(), 1u);
    const auto body = Json::parse(sorts[0].body);
    // Keys for reminders, events and user instructions are left out when there is no data for
    // them, not sent empty.
    EXPECT_FALSE(body.contains("reminders"));
    EXPECT_FALSE(body.contains("events")); // no calendar configured
    EXPECT_FALSE(body.contains("userInstructions"));
    EXPECT_EQ(body["userName"], "Ann");
    ASSERT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(body["items"][0]["id"], "m1");
    const std::string clientRunID = body["client_run_id"];
    // The run ID is sent in upper case and is 36 characters long, the text length of a hyphenated
    // UUID.
    EXPECT_EQ(clientRunID, text::uppercased(clientRunID));
    EXPECT_EQ(clientRunID.size(), 36u);
}

TEST_F(HostedSortTest, RequestCarriesTheCalendarOnlyWhenItWasRead) {
    auto calendar = std::make_shared<test::FakeCalendar>();
    config.calendar = calendar;
    // Each case gives the calendar's list result and the event IDs the request must carry, or
    // nullopt for no "events" key.
    struct Case {
        const char* name;
        std::function<std::vector<CalendarEvent>(double)> list;
        std::optional<Json> events;
    };
    const std::vector<Case> cases = {
        {"read",
         [](double) {
             return std::vector<CalendarEvent>{CalendarEvent{"e1", "Standup"}};
         },
         Json::array({"e1"})},
        {"empty", [](double) { return std::vector<CalendarEvent>{}; }, std::nullopt},
        {"failed", [](double) -> std::vector<CalendarEvent> { throw std::runtime_error("denied"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReceived();
        // One calendar object is reused; only its list callback changes per case.
        calendar->onList = c.list;
        run();
        const auto sorts = server.received("/heartbeat/sort");
        ASSERT_EQ(sorts.size(), 1u);
        const auto body = Json::parse(sorts[0].body);
        ASSERT_EQ(body.contains("events"), c.events.has_value());
        if (c.events) {
            Json ids = Json::array();
            for (const auto& e : body["events"])
                ids.push_back(e["id"]);
            EXPECT_EQ(ids, *c.events);
        }
        EXPECT_FALSE(body.contains("reminders"));
    }
}

// The journal record for a hosted sort is keyed by the lower-cased form of the client_run_id sent
// to the server.
TEST_F(HostedSortTest, HostedSortIsJournaledUnderTheLowerCaseRunID) {
    withJournal();
    run();
    const auto records = journal();
    ASSERT_EQ(records.size(), 1u);
    const std::string clientRunID = Json::parse(server.received("/heartbeat/sort")[0].body)["client_run_id"];
    EXPECT_EQ(records[0]["runID"], text::lowercased(clientRunID));
    EXPECT_EQ(records[0]["pipeline"], "hosted");
    EXPECT_EQ(records[0]["model"], "deepseek/deepseek-v4-flash");
    EXPECT_EQ(records[0]["pass"], "sort");
    EXPECT_EQ(records[0]["status"], "success");
    // The request field holds the sort body with both items.
    EXPECT_EQ(fieldOf(records[0], "request")["items"].size(), 2u);
}

// A successful local pipeline runs first and gets both items under the label "local". The hosted
// sort still runs afterwards, and its verdicts go to handleVerdicts along with the local attempt.
TEST_F(HostedSortTest, LocalSuccessMakesTheHostedSortAShadow) {
    withLocalModel();
    steps->local = threeBlurbs;
    run();
    EXPECT_EQ(steps->calls, (std::vector<std::string>{"local", "verdicts"}));
    EXPECT_EQ(steps->localLabel, "local");
    EXPECT_EQ(steps->localItems, 2u);
    EXPECT_TRUE(logged("[hb] local pipeline start model=kestrovel-personal-v2 items=2"));
    // flags=3 is the number of blurbs in threeBlurbs.
    EXPECT_TRUE(logged("[hb] local pipeline complete flags=3"));
    // The local pipeline finishes before the hosted request is logged, so the two steps run in
    // order, not in parallel.
    EXPECT_LT(lineIndex("[hb] local pipeline complete"), lineIndex("[hb] sort \u2192"));
    ASSERT_TRUE(steps->attempt);
    EXPECT_EQ(steps->attempt->kind, LocalPipelineAttempt::Kind::success);
    // The attempt handed to handleVerdicts carries the local result unchanged.
    EXPECT_EQ(steps->attempt->result, threeBlurbs());
}

TEST_F(HostedSortTest, FailedShadowSortAfterLocalSuccessSurfacesTheLocalBlurbs) {
    withLocalModel();
    withJournal();
    steps->local = threeBlurbs;
    // The cooldown is open here, yet no notice is sent: after local success the hosted sort is a
    // shadow.
    store->setLastFallbackAt(0);
    server.script("POST", "/heartbeat/sort", std::vector<ScriptedReply>(10, {503, "{}"}));
    // Scripts ten 503s, but a shadow sort makes one request and no retries.
    run();
    // One attempt, no retrying notice, no can't-reach notice, no record from this step.
    EXPECT_EQ(server.received("/heartbeat/sort").size(), 1u);
    EXPECT_TRUE(sentTexts().empty());
    EXPECT_EQ(steps->calls, (std::vector<std::string>{"local", "finishAfterSortFailure"}));
    // The failure text passed to finishAfterSortFailure is the same text a failed primary sort
    // would store.
    EXPECT_EQ(steps->failureText, "Sort: serverError(503)");
    EXPECT_EQ(steps->itemIDs, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(steps->localResult, threeBlurbs());
    // The stage stores no run and logs no "heartbeat sort failed" line; finishing the run is left
    // to finishAfterSortFailure.
    EXPECT_TRUE(storedRuns().empty());
    EXPECT_FALSE(loggedPrefix("heartbeat sort failed"));
    // Only the hosted call's own failure record.
    const auto records = journal();
    ASSERT_EQ(records.size(), 1u);
    // Only the hosted call's own failure record is journaled, with the bare error text and no
    // "Sort: " prefix.
    EXPECT_EQ(records[0]["status"], "failure");
    EXPECT_EQ(records[0]["pipeline"], "hosted");
    EXPECT_EQ(records[0]["error"], "serverError(503)");
}

TEST_F(HostedSortTest, LocalFailureThenFailedSortJournalsTheComparison) {
    withLocalModel();
    withJournal();
    // A local pipeline that throws counts as a failed attempt. The hosted sort then becomes the
    // primary one.
    steps->local = []() -> ModelPipelineResult { throw std::runtime_error("model server down"); };
    store->setLastFallbackAt(0);
    server.script("POST", "/heartbeat/sort",
                  std::vector<ScriptedReply>(10, {502, R"({"error":"sort_upstream_timeout"})"}));
    run();

    // The warning line carries the exception text.
    EXPECT_TRUE(
        loggedAt(LogLevel::warning,
                 "[hb] local pipeline failed: model server down \u2014 hosted result will be surfaced as fallback"));
    EXPECT_EQ(telemetryCount("heartbeat.sort: local_pipeline.failed"), 1u);
    EXPECT_LT(lineIndex("[hb] local pipeline failed"), lineIndex("[hb] sort \u2192"));
    // A real sort with its retries, but neither notice: the local model owns the run.
    EXPECT_EQ(server.received("/heartbeat/sort").size(), 10u);
    EXPECT_TRUE(sentTexts().empty());
    // A failed primary sort after a local failure ends in the stage; no verdict or finish hook is
    // called.
    EXPECT_EQ(steps->calls, std::vector<std::string>{"local"});

    const auto records = journal();
    ASSERT_EQ(records.size(), 2u);
    // The first record is the hosted failure. The second compares the two failures under the same
    // run ID.
    const auto& comparison = records[1];
    EXPECT_EQ(comparison["pipeline"], "comparison");
    EXPECT_EQ(comparison["model"], "surface-selector");
    EXPECT_EQ(comparison["pass"], "selection");
    EXPECT_EQ(comparison["runID"], records[0]["runID"]);
    EXPECT_EQ(fieldOf(comparison, "request"), Json::parse(R"({"itemIDs":["m1","m2"]})"));
    EXPECT_EQ(fieldOf(comparison, "response"),
              Json::parse(R"({"localError":"model server down","shadowError":"Sort upstream timeout",
                              "shadowModel":"deepseek/deepseek-v4-flash"})"));
    ASSERT_EQ(storedRuns().size(), 1u);
    EXPECT_EQ(storedRuns()[0].summary, "Sort failed");
    // The stored run and status post match a plain sort failure.
    EXPECT_EQ(statusPosts()[0]["errorCode"], "sort.upstreamTimeout");
}

// When the local pipeline fails and the hosted sort succeeds, the verdicts still go on, with the
// attempt marked failed and its error text.
TEST_F(HostedSortTest, LocalFailureThenSuccessfulSortGoesToVerdicts) {
    withLocalModel();
    steps->local = []() -> ModelPipelineResult { throw std::runtime_error("model server down"); };
    run();
    EXPECT_EQ(steps->calls, (std::vector<std::string>{"local", "verdicts"}));
    ASSERT_TRUE(steps->attempt);
    EXPECT_EQ(steps->attempt->kind, LocalPipelineAttempt::Kind::failed);
    EXPECT_EQ(steps->attempt->error, "model server down");
}

TEST_F(HostedSortTest, NothingLeftAfterBodySourcingCallsNoModel) {
    withLocalModel();
    auto channel = std::make_shared<test::FakeChannel>("notifications");
    // A body of only spaces leaves nothing to sort after body sourcing.
    channel->items = {makeItem("n1", "notifications", 1767257000.0, "  ")};
    providers = {channel};
    run();
    // With no sortable items, only the deterministic finish runs; neither model is called, even
    // with a local client set.
    EXPECT_EQ(steps->calls, std::vector<std::string>{"deterministic"});
    // The blank body counts as one body-fetch failure.
    EXPECT_EQ(steps->deterministicFailures, 1);
    EXPECT_FALSE(loggedPrefix("[hb] local pipeline start"));
    EXPECT_FALSE(loggedPrefix("[hb] sort \u2192"));
    EXPECT_TRUE(server.received("/heartbeat/sort").empty());
}

} // namespace

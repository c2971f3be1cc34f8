/*
 * Exercises the local-model client's sort, sort-deep and rank stages against a scripted local HTTP
 * server owned by the test harness. Each test queues replies per model name, optionally binds an
 * audit context so journal records are written, calls the client, then checks the returned
 * verdicts, the requests the server received and the journal records. The sort tests trace its
 * retry loop: a strict parse, salvage of verdict objects from broken replies, re-asking only the
 * unresolved ids, halving batches that make no progress, and giving up after seven calls. The
 * static helpers salvageSortVerdicts and validateSortVerdicts are tested directly, while sort-deep
 * and rank are shown to be single-shot stages that reject a bad reply without asking again.
 */
#include "support/LocalModelTestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::drop;
using test::flag;
using test::LocalModelHarness;
using test::review;
using test::sentIDs;
using test::sortItem;
using test::verdictsReply;
using tools::OllamaReply;

// Model name the harness client is built with; every sort, sort-deep and rank reply is queued
// under it, and requests and journal records are matched against it.
const char* kModel = "kestrovel-personal-v2";

// Runs f and returns the LocalModelError it throws, so tests can compare whole errors with
// EXPECT_EQ. Other exception types are not caught and end the test. If f returns normally, a gtest
// failure is recorded and an invalidEndpoint error is returned only so the caller still has a
// value to compare.
template <class F> LocalModelError captureError(F&& f) {
    try {
        f();
    } catch (const LocalModelError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a LocalModelError";
    return LocalModelError::invalidEndpoint();
}

// Token counts default to 10 prompt and 5 output, which the multi-call tests sum; passing nullopt
// leaves a count out so a test can check that the response field stays empty rather than zero.
OllamaReply reply(std::string content, std::optional<int> promptTokens = 10, std::optional<int> outputTokens = 5) {
    OllamaReply r = OllamaReply::text(std::move(content));
    r.promptEvalCount = promptTokens;
    r.evalCount = outputTokens;
    return r;
}

// Reduces verdicts to their ids so that order and membership can be checked in one comparison.
std::vector<std::string> ids(const std::vector<HeartbeatSortVerdict>& verdicts) {
    std::vector<std::string> out;
    for (const auto& v : verdicts)
        out.push_back(v.id);
    return out;
}

// Converts a JSON array of strings from a journal record; get throws if an element is not a
// string.
std::vector<std::string> strings(const Json& array) {
    std::vector<std::string> out;
    for (const auto& v : array)
        out.push_back(v.get<std::string>());
    return out;
}

// Each test gets a fresh harness, so queued replies, recorded requests and journal records never
// carry over between tests. h is declared before client, so it is constructed first and makeClient
// runs on a live harness.
class LocalSort : public ::testing::Test {
protected:
    LocalModelHarness h;
    std::unique_ptr<LocalModelClient> client = h.makeClient();

    // Always-alert is set to "family" with no never-alert text; the exact system message checked
    // in the first test depends on this. client_run_id "RUN" lets a test show that the journal
    // takes its run id from the bound context instead.
    HeartbeatSortRequest request(std::vector<HeartbeatSortItem> items) {
        HeartbeatSortRequest r;
        r.items = std::move(items);
        r.userInstructions = UserInstructions{std::string("family"), std::nullopt};
        r.reminders = std::vector<ReminderItem>{};
        r.userName = "Me";
        r.client_run_id = "RUN";
        return r;
    }
};

TEST_F(LocalSort, FencedReplyIsParsedStrictlyAndVerdictsFollowTheInputOrder) {
    auto withContext = sortItem("imsg:1", "Dinner?", "Are you coming tonight?");
    withContext.threadContext = std::vector<HeartbeatThreadContextPeer>{};
    withContext.isFromMe = false;
    // The reply is fenced and lists the verdicts in reverse input order; the response must still
    // come back as imsg:1 then mail:2. The 2154/311 token counts are expected to appear unchanged
    // on the response.
    h.server().enqueue(
        kModel, reply("```json\n" + verdictsReply({drop("mail:2"), flag("imsg:1", "Dana asks")}) + "\n```", 2154, 311));
    // The binding lives until the end of the test; while it is held the client writes journal
    // records, and the halving test shows that none are written without one.
    const auto binding = LocalModelHarness::bindContext("sort");
    bool called = false;
    // The callback is left uncalled because the first reply is accepted and no retry happens.
    const auto response = client->sort(request({withContext, sortItem("mail:2")}), [&] { called = true; });

    EXPECT_FALSE(called);
    EXPECT_EQ(ids(response.verdicts), (std::vector<std::string>{"imsg:1", "mail:2"}));
    EXPECT_EQ(response.verdicts[0].decision, SortDecision::flag);
    EXPECT_EQ(response.verdicts[0].blurb, "Dana asks");
    EXPECT_EQ(response.inputTokens, 2154);
    EXPECT_EQ(response.outputTokens, 311);
    // A local model is reported at zero cost.
    EXPECT_EQ(response.costUsd, 0.0);

    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, kModel);
    EXPECT_EQ(requests[0].json["format"], "json");
    EXPECT_EQ(requests[0].json["options"]["num_predict"], 4096);
    // The system message is built from the time header, the user-instructions block holding the
    // always-alert text, a separator, and then the prompt returned by the harness's prompt loader.
    EXPECT_EQ(test::systemMessage(requests[0]),
              "CURRENT TIME: 2025-06-01T06:00:00.000Z\n\n"
              "USER INSTRUCTIONS \u2014 direct rules from the user. Honor literally.\n\n"
              "ALWAYS ALERT (the user explicitly wants these surfaced):\nfamily\n\n---\n\nSORT PROMPT");
    const Json sent = test::userMessageJSON(requests[0]);
    ASSERT_EQ(sent["items"].size(), 2u);
    // The model never sees thread context or the from-me flag; sender is always written.
    EXPECT_FALSE(sent["items"][0].contains("threadContext"));
    EXPECT_FALSE(sent["items"][0].contains("isFromMe"));
    EXPECT_EQ(sent["items"][0]["sender"], "Dana");

    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["pass"], "sort-attempt-1");
    EXPECT_EQ(records[0]["model"], kModel); // the client's model, not the context's
    // The run id comes from the bound context ("run-1"), not from the request's client_run_id
    // "RUN".
    EXPECT_EQ(records[0]["runID"], "run-1");
    EXPECT_EQ(records[0]["status"], "success");
    // Accepted ids follow the input order, not the reply's reversed order.
    EXPECT_EQ(strings(records[0]["response"]["acceptedIDs"]), (std::vector<std::string>{"imsg:1", "mail:2"}));
    // A fenced but otherwise valid reply passes the strict parse, so no parse error is journaled.
    EXPECT_FALSE(records[0]["response"].contains("strictParseError"));
    EXPECT_EQ(records[0]["request"]["items"].size(), 2u);
}

// Both guards fire before any request is sent: empty input returns at once with token counts left
// empty, and repeated ids throw.
TEST_F(LocalSort, EmptyAndDuplicateInputMakeNoModelCall) {
    const auto binding = LocalModelHarness::bindContext();
    const auto empty = client->sort(request({}));
    EXPECT_TRUE(empty.verdicts.empty());
    EXPECT_FALSE(empty.inputTokens);
    EXPECT_FALSE(empty.outputTokens);
    EXPECT_EQ(empty.costUsd, 0.0);

    EXPECT_EQ(captureError([&] {
                  client->sort(request({sortItem("a"), sortItem("a")}));
              }),
              LocalModelError::invalidVerdicts("sort input ids are not unique"));
    EXPECT_TRUE(h.server().requests().empty());
    EXPECT_TRUE(h.journalRecords().empty());
}

TEST_F(LocalSort, TruncatedReplyIsSalvagedAndTheRestAskedAgainAsOneBatch) {
    std::vector<HeartbeatSortItem> items;
    for (int i = 1; i <= 6; ++i)
        items.push_back(sortItem("i" + std::to_string(i)));
    std::string full = verdictsReply({drop("i1"), drop("i2"), flag("i3", "x"), drop("i4"), drop("i5"), drop("i6")});
    // find locates the opening quote of the fifth id; adding 6 keeps that id plus two more
    // characters, so the fifth object is unterminated and the sixth is missing.
    const std::string cut = full.substr(0, full.find("\"i5\"") + 6); // inside the fifth object
    // The "Sure! " prefix makes the strict parse fail, which forces salvage; salvage recovers i1
    // to i4 and leaves i5 and i6 unresolved.
    h.server().enqueue(kModel, reply("Sure! " + cut));
    // The second reply answers in reverse order; the final verdicts are still placed in input
    // order.
    h.server().enqueue(kModel, reply(verdictsReply({drop("i6"), flag("i5", "y")})));
    const auto binding = LocalModelHarness::bindContext();

    const auto response = client->sort(request(items));
    EXPECT_EQ(ids(response.verdicts), (std::vector<std::string>{"i1", "i2", "i3", "i4", "i5", "i6"}));
    // Tokens are summed over both calls from reply's defaults: 10 + 10 prompt gives 20, and 5 + 5
    // output gives 10.
    EXPECT_EQ(response.inputTokens, 20);
    EXPECT_EQ(response.outputTokens, 10);

    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    // Only the unresolved ids are re-sent, in input order and as one batch.
    EXPECT_EQ(sentIDs(requests[1]), (std::vector<std::string>{"i5", "i6"}));
    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 2u);
    const Json& first = records[0]["response"];
    EXPECT_EQ(strings(first["returnedIDs"]), (std::vector<std::string>{"i1", "i2", "i3", "i4"}));
    EXPECT_EQ(strings(first["unresolvedIDs"]), (std::vector<std::string>{"i5", "i6"}));
    EXPECT_EQ(first["rawContent"], "Sure! " + cut);
    // rfind with position 0 is a starts-with test on the parse error text.
    EXPECT_EQ(first["strictParseError"].get<std::string>().rfind("Local model response was malformed: ", 0), 0u);
    EXPECT_EQ(records[1]["pass"], "sort-attempt-2");
}

TEST_F(LocalSort, VerdictsThatDoNotFitAreAskedAgain) {
    // The fourth sortItem argument marks "deep" as truncated; the validation test shows that a
    // review verdict is allowed only on such items.
    std::vector<HeartbeatSortItem> items = {sortItem("dup"),  sortItem("rev"), sortItem("blank"),
                                            sortItem("word"), sortItem("ok"),  sortItem("deep", "S", "B", true)};
    // Prose around the object, a repeated id (even agreeing), a review of an
    // untruncated item, a blank flag blurb, an unknown decision word, an id
    // that was not asked about.
    const std::string messy =
        "Here are the verdicts:\n" +
        verdictsReply({drop("dup"), drop("dup"), review("rev"), flag("blank", "  \n"),
                       Json{{"id", "word"}, {"decision", "urgent"}}, drop("ok"), review("deep"), drop("ghost")}) +
        "\nLet me know!";
    // Traced through the checks: "dup" is rejected because it repeats, even though both copies
    // agree; "rev" is a review on an untruncated item; "blank" has a whitespace-only blurb; "word"
    // has an unknown decision; "ok" and "deep" are accepted; "ghost" was never asked about and is
    // only reported.
    h.server().enqueue(kModel, reply(messy));
    // The re-ask answers only the four unresolved ids, which the last check confirms were all it
    // sent.
    h.server().enqueue(kModel, reply(verdictsReply({drop("dup"), drop("rev"), flag("blank", "b"), drop("word")})));
    const auto binding = LocalModelHarness::bindContext();

    const auto response = client->sort(request(items));
    EXPECT_EQ(ids(response.verdicts), (std::vector<std::string>{"dup", "rev", "blank", "word", "ok", "deep"}));
    // The truncated item keeps its review verdict from the first reply.
    EXPECT_EQ(response.verdicts[5].decision, SortDecision::review);

    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 2u);
    const Json& first = records[0]["response"];
    EXPECT_EQ(strings(first["acceptedIDs"]), (std::vector<std::string>{"ok", "deep"}));
    EXPECT_EQ(strings(first["unresolvedIDs"]), (std::vector<std::string>{"dup", "rev", "blank", "word"}));
    EXPECT_EQ(strings(first["duplicateIDs"]), (std::vector<std::string>{"dup"}));
    EXPECT_EQ(strings(first["unexpectedIDs"]), (std::vector<std::string>{"ghost"}));
    // The wrong decision word fails the strict parse; its object is skipped by the salvage.
    EXPECT_TRUE(first.contains("strictParseError"));
    EXPECT_EQ(sentIDs(h.server().requests()[1]), (std::vector<std::string>{"dup", "rev", "blank", "word"}));
}

TEST_F(LocalSort, BatchesWithoutProgressAreHalved) {
    std::vector<HeartbeatSortItem> items;
    for (const char* id : {"a", "b", "c", "d", "e"})
        items.push_back(sortItem(id));
    // Trace: the five-item batch gets prose, so there is no progress and it splits into a,b and
    // c,d,e. The c,d,e batch resolves c and d, which counts as progress, so e is asked as one
    // batch. "{}" then gives no progress on a single item, which cannot be split and is sent alone
    // again. That makes five calls.
    h.server().enqueue(kModel, reply("I cannot help with that."));
    h.server().enqueue(kModel, reply(verdictsReply({drop("a"), drop("b")})));
    h.server().enqueue(kModel, reply(verdictsReply({drop("c"), drop("d")})));
    h.server().enqueue(kModel, reply("{}"));
    h.server().enqueue(kModel, reply(verdictsReply({drop("e")})));

    const auto response = client->sort(request(items));
    EXPECT_EQ(response.verdicts.size(), 5u);
    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(sentIDs(requests[1]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sentIDs(requests[2]), (std::vector<std::string>{"c", "d", "e"}));
    // After a batch makes progress, its leftovers are asked together rather than halved.
    EXPECT_EQ(sentIDs(requests[3]), (std::vector<std::string>{"e"})); // progress: one batch
    EXPECT_EQ(sentIDs(requests[4]), (std::vector<std::string>{"e"})); // a single item alone again
    // Without a bound audit context nothing is journaled.
    EXPECT_TRUE(h.journalRecords().empty());
}

TEST_F(LocalSort, GivesUpAfterSevenCallsWithTheUnresolvedCount) {
    // The responder reads messages[1] as the user JSON, so it answers whatever batch the client
    // sends. Every call resolves every id except "stuck", which is therefore asked alone until the
    // limit is reached.
    h.server().setResponder(kModel, [](const nlohmann::json& request) {
        // Answers everything but "stuck", and leaves the token counts out.
        Json items = Json::parse(request["messages"][1]["content"].get<std::string>())["items"];
        std::vector<Json> verdicts;
        for (const auto& item : items)
            if (item["id"] != "stuck") verdicts.push_back(drop(item["id"].get<std::string>()));
        OllamaReply r = OllamaReply::text(verdictsReply(verdicts));
        // Removing both counts checks that absent counts are left out of the journaled response
        // rather than written as zero.
        r.promptEvalCount.reset();
        r.evalCount.reset();
        return r;
    });
    const auto binding = LocalModelHarness::bindContext();
    EXPECT_EQ(captureError([&] {
                  client->sort(request({sortItem("x"), sortItem("stuck"), sortItem("y")}));
              }),
              LocalModelError::invalidVerdicts("sort unresolved 1 of 3 ids after 7 attempts"));
    EXPECT_EQ(h.server().requests().size(), 7u);
    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[6]["pass"], "sort-attempt-7");
    EXPECT_FALSE(records[0]["response"].contains("promptEvalCount"));
}

// The two garbage replies make no progress on the single item, so it is asked again. The third
// call's HTTP 500 is thrown as is, and the fallback that would have succeeded is never reached.
TEST_F(LocalSort, ModelErrorEndsTheStageAfterAFailureRecord) {
    h.server().enqueue(kModel, reply("garbage"));
    h.server().enqueue(kModel, reply("garbage"));
    OllamaReply failing;
    failing.status = 500;
    h.server().enqueue(kModel, failing);
    h.server().setFallback(kModel, reply(verdictsReply({drop("a")})));
    const auto binding = LocalModelHarness::bindContext("sort");

    EXPECT_EQ(captureError([&] { client->sort(request({sortItem("a")})); }), LocalModelError::httpStatus(500));
    EXPECT_EQ(h.server().requests().size(), 3u);
    const auto records = h.journalRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]["pass"], "sort-attempt-3");
    EXPECT_EQ(records[2]["status"], "failure");
    // The failure record keeps the error's text, which tells the maintainer which message format
    // the journal uses.
    EXPECT_EQ(records[2]["error"], "Local model returned HTTP 500");
}

TEST_F(LocalSort, ServerNotRunningIsATransportError) {
    // The port is taken from a server destroyed at the end of the block, so nothing is listening
    // there when the client connects.
    int freePort = 0;
    {
        tools::OllamaStandIn probe;
        freePort = probe.port();
    }
    // The prompt loader returns "P" for any name; only the endpoint and model in the constructor
    // call matter to this test.
    auto loader = [](const std::string&) { return std::string("P"); };
    LocalModelClient down("http://127.0.0.1:" + std::to_string(freePort), kModel, "t", "s", nullptr, nullptr, nullptr,
                          loader, 2.0);
    bool called = false;
    EXPECT_EQ(captureError([&] { down.sort(request({sortItem("a")}), [&] { called = true; }); }).errorKind(),
              LocalModelError::Kind::transport);
    // There are no server-side retries to announce, not even on failure.
    EXPECT_FALSE(called);
}

// The scanner has to skip braces and escaped quotes inside strings (a's note), follow nested
// objects and arrays (b's extra), drop objects with an unknown decision (c) or no id, keep d, and
// ignore e, which comes after the array has closed.
TEST(LocalSortSalvage, ScannerHandlesStringsNestingAndBrokenObjects) {
    const std::string content =
        R"(prefix "verdicts" : [ {"id":"a","decision":"drop","note":"a } and { and \" quote"},)"
        R"( {"id":"b","decision":"flag","blurb":"x","extra":{"nested":[1,{"k":"}"}]}},)"
        R"( {"id":"c","decision":"maybe"}, {"decision":"drop"}, {"id":"d","decision":"drop"} ] {"id":"e","decision":"drop"})";
    EXPECT_EQ(ids(LocalModelClient::salvageSortVerdicts(content)), (std::vector<std::string>{"a", "b", "d"}));
    // Only an array under "verdicts" is scanned; the same object under any other key yields
    // nothing.
    EXPECT_TRUE(LocalModelClient::salvageSortVerdicts(R"({"items":[{"id":"a","decision":"drop"}]})").empty());
    EXPECT_TRUE(LocalModelClient::salvageSortVerdicts(R"({"verdicts": {"id":"a"}})").empty());
    // A verdict object that never closes is not recovered.
    EXPECT_TRUE(LocalModelClient::salvageSortVerdicts(R"({"verdicts":[{"id":"a","decision":"drop")").empty());
}

TEST(LocalSortValidation, FinalChecks) {
    // Item b is truncated and item a is not, so a review is valid only on b.
    const std::vector<HeartbeatSortItem> items = {sortItem("a"), sortItem("b", "S", "B", true)};
    auto verdict = [](std::string id, SortDecision d, std::optional<std::string> blurb = std::nullopt) {
        return HeartbeatSortVerdict{std::move(id), d, std::move(blurb)};
    };
    struct Case {
        std::vector<HeartbeatSortVerdict> verdicts;
        std::optional<std::string> error;
    };
    // The first case passes; the others cover a missing id, a duplicate id, a whitespace-only flag
    // blurb, and a review on an untruncated item, and each error text names the failing id where
    // it has one.
    const std::vector<Case> cases = {
        {{verdict("a", SortDecision::flag, "x"), verdict("b", SortDecision::review)}, std::nullopt},
        {{verdict("a", SortDecision::drop)}, "sort ids do not match input ids"},
        {{verdict("a", SortDecision::drop), verdict("a", SortDecision::drop)}, "sort ids do not match input ids"},
        {{verdict("a", SortDecision::flag, " "), verdict("b", SortDecision::drop)}, "flag missing blurb for a"},
        {{verdict("b", SortDecision::drop), verdict("a", SortDecision::review)}, "review on untruncated item a"},
    };
    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(LocalModelClient::validateSortVerdicts(c.verdicts, items));
            continue;
        }
        EXPECT_EQ(captureError([&] { LocalModelClient::validateSortVerdicts(c.verdicts, items); }),
                  LocalModelError::invalidVerdicts(*c.error));
    }
}

// MARK: sort-deep and rank

class LocalSortDeepAndRank : public ::testing::Test {
protected:
    LocalModelHarness h;
    std::unique_ptr<LocalModelClient> client = h.makeClient();

    // Attaches a single calendar event, which the sort-deep system message is expected to list as
    // a time range followed by the title and calendar name.
    HeartbeatSortDeepRequest deepRequest(std::vector<HeartbeatSortItem> items) {
        HeartbeatSortDeepRequest r;
        r.items = std::move(items);
        CalendarEvent e;
        e.id = "e";
        e.title = "Standup";
        e.calendarName = "Work";
        e.startISO = "2025-06-01T09:00:00Z";
        e.endISO = "2025-06-01T09:30:00Z";
        r.events = std::vector<CalendarEvent>{e};
        return r;
    }
};

TEST_F(LocalSortDeepAndRank, SortDeepKeepsTheModelsOrderAndCopiesTokens) {
    // The reply gives b before a, pads its blurb, and leaves out the prompt count; sortDeep keeps
    // all three as they are.
    h.server().enqueue(
        kModel, reply("```json\n" + verdictsReply({flag("b", " Call back "), drop("a")}) + "\n```", std::nullopt, 7));
    const auto response = client->sortDeep(deepRequest({sortItem("a"), sortItem("b")}));
    ASSERT_EQ(response.verdicts.size(), 2u);
    EXPECT_EQ(response.verdicts[0].id, "b");
    EXPECT_EQ(response.verdicts[0].blurb, " Call back "); // untrimmed
    EXPECT_FALSE(response.inputTokens);
    EXPECT_EQ(response.outputTokens, 7);
    EXPECT_EQ(response.costUsd, 0.0);

    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    // Sort-deep uses the same 4096-token output limit as sort.
    EXPECT_EQ(requests[0].json["options"]["num_predict"], 4096);
    const std::string system = test::systemMessage(requests[0]);
    EXPECT_NE(system.find("UPCOMING CALENDAR EVENTS (next 24h):\n- 09:00\u201309:30 Standup (Work)"),
              std::string::npos);
    EXPECT_TRUE(system.ends_with("\n\n---\n\nSORT-DEEP PROMPT")) << system;
}

TEST_F(LocalSortDeepAndRank, SortDeepFailsWithoutReasking) {
    struct Case {
        std::string content;
        LocalModelError error;
    };
    const std::string complete = verdictsReply({drop("a"), drop("b")});
    const std::vector<Case> cases = {
        {complete.substr(0, complete.size() - 6), LocalModelError::malformedResponse("")},
        {verdictsReply({drop("a"), review("b")}), LocalModelError::malformedResponse("")},
        {verdictsReply({drop("a"), drop("a")}),
         LocalModelError::invalidVerdicts("sort-deep ids do not match input ids")},
        {verdictsReply({drop("a"), drop("b"), drop("c")}),
         LocalModelError::invalidVerdicts("sort-deep ids do not match input ids")},
        {verdictsReply({drop("a"), flag("b", "   ")}),
         LocalModelError::invalidVerdicts("sort-deep flag missing blurb for b")},
        {R"({"results":[]})", LocalModelError::malformedResponse("")},
    };
    for (const auto& c : cases) {
        // The recorded requests are cleared so the single-request check applies to each case on
        // its own.
        h.server().clearRequests();
        h.server().enqueue(kModel, reply(c.content));
        const auto e = captureError([&] { client->sortDeep(deepRequest({sortItem("a"), sortItem("b")})); });
        if (c.error.errorKind() == LocalModelError::Kind::malformedResponse)
            EXPECT_EQ(e.errorKind(), LocalModelError::Kind::malformedResponse) << c.content;
        else
            EXPECT_EQ(e, c.error) << c.content;
        // Exactly one request per case shows that sortDeep never asks the model again.
        EXPECT_EQ(h.server().requests().size(), 1u);
    }
    // A drop without a blurb passes; an empty list is still sent and passes.
    h.server().enqueue(kModel, reply(verdictsReply({drop("a")})));
    EXPECT_EQ(client->sortDeep(deepRequest({sortItem("a")})).verdicts.size(), 1u);
    h.server().enqueue(kModel, reply(R"({"verdicts":[]})"));
    // Empty input still goes to the model, unlike sort, which returns early.
    EXPECT_TRUE(client->sortDeep(deepRequest({})).verdicts.empty());
}

TEST_F(LocalSortDeepAndRank, RankReturnsAPermutationUnchangedAndSendsItemsAsGiven) {
    const std::string hebrewBlurb = "\xd7\x93\xd7\xa0\xd7\x94 asks"; // "דנה asks"
    HeartbeatRankRequest request;
    request.items = {
        {"a", hebrewBlurb, "imessage"}, {"b", "Invoice due", "apple_mail"}, {"c", "Door", "notifications"}};
    request.userInstructions = UserInstructions{std::nullopt, std::string("ads")};
    // The reply leaves out the output count, so the response's outputTokens must stay empty.
    h.server().enqueue(kModel, reply(R"({"orderedIds":["c","a","b"]})", 100, std::nullopt));

    const auto response = client->rank(request);
    EXPECT_EQ(response.orderedIds, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(response.inputTokens, 100);
    EXPECT_FALSE(response.outputTokens);
    EXPECT_EQ(response.costUsd, 0.0);

    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 1u); // nothing Hebrew in the instructions: no translator call
    // Rank limits output to 2048 tokens, half the limit used by the sort stages.
    EXPECT_EQ(requests[0].json["options"]["num_predict"], 2048);
    // Item blurbs reach the model untranslated; only instructions containing Hebrew would trigger
    // a translator call.
    EXPECT_EQ(test::userMessageJSON(requests[0])["items"][0]["blurb"], hebrewBlurb);
    const std::string system = test::systemMessage(requests[0]);
    // The request has no events, so the calendar section is left out entirely.
    EXPECT_EQ(system.find("UPCOMING CALENDAR"), std::string::npos);
    EXPECT_TRUE(system.ends_with("\n\n---\n\nRANK PROMPT")) << system;
}

TEST_F(LocalSortDeepAndRank, RankRejectsAnythingButAPermutation) {
    HeartbeatRankRequest request;
    request.items = {{"a", "x", "imessage"}, {"b", "y", "imessage"}};
    // Missing, repeated, extra and unknown ids all produce the same permutation error.
    for (const std::string content : {R"({"orderedIds":["a"]})", R"({"orderedIds":["a","a"]})",
                                      R"({"orderedIds":["a","b","c"]})", R"({"orderedIds":["a","c"]})"}) {
        h.server().enqueue(kModel, reply(content));
        EXPECT_EQ(captureError([&] { client->rank(request); }),
                  LocalModelError::invalidVerdicts("rank ids do not match input ids"))
            << content;
    }
    // A reply without an orderedIds array is malformed rather than invalid.
    h.server().enqueue(kModel, reply(R"({"order":["a","b"]})"));
    EXPECT_EQ(captureError([&] { client->rank(request); }).errorKind(), LocalModelError::Kind::malformedResponse);
}

} // namespace
} // namespace kestrovel

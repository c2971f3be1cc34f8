#include "support/LocalModelTestSupport.h"

#include <gtest/gtest.h>

#include "platform/TaskCancellation.h"

#include <chrono>
#include <thread>

namespace kestrovel {
namespace {

using localmodel::OllamaMessage;
using test::LocalModelHarness;
using tools::OllamaReply;

// Runs f and returns the LocalModelError it throws. If nothing is thrown, it records a failure and
// returns invalidEndpoint so the caller still has an error to inspect. Exceptions of any other
// type propagate and fail the test.
template <class F> LocalModelError captureError(F&& f) {
    try {
        f();
    } catch (const LocalModelError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a LocalModelError";
    return LocalModelError::invalidEndpoint();
}

// Each test gets its own harness and a two-turn conversation: a system message, then a user
// message.
class LocalModelChat : public ::testing::Test {
protected:
    LocalModelHarness h;
    std::vector<OllamaMessage> messages{{"system", "S"}, {"user", "U"}};
};

TEST_F(LocalModelChat, RequestBodyIsExactAndOnlyModelMessagesFormatAndLimitVary) {
    h.server().setFallback("m", OllamaReply::text("ok"));
    auto client = h.makeClient(false);
    // The second call changes only the model messages, format and limit. Every other field in its
    // body must match the first.
    client->chat("m", messages, std::string("json"), 4096);
    client->chat("m", {{"user", "only"}}, std::nullopt, 512);

    const auto requests = h.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    // The body is sent with a JSON content type.
    EXPECT_EQ(requests[0].contentType, "application/json");
    // Key order and values as the server receives them.
    EXPECT_EQ(requests[0].body,
              R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
              R"("stream":false,"think":false,"format":"json",)"
              R"("options":{"temperature":0,"num_ctx":32768,"num_predict":4096,"seed":42}})");
    // Without a format the key is left out, not null.
    EXPECT_FALSE(requests[1].json.contains("format"));
    // The limit passed to chat becomes options.num_predict.
    EXPECT_EQ(requests[1].json["options"]["num_predict"], 512);
    EXPECT_EQ(requests[1].json["stream"], false);
    EXPECT_EQ(requests[1].json["think"], false);
    EXPECT_EQ(requests[1].json["messages"].size(), 1u);
}

TEST_F(LocalModelChat, ReplyDecoding) {
    OllamaReply counted = OllamaReply::text("hello");
    // Counts the server reports surface as promptEvalCount and evalCount. A reply that omits them
    // or sends null gives empty optionals.
    counted.promptEvalCount = 2154;
    counted.evalCount = 311;
    h.server().enqueue("m", counted);
    OllamaReply uncounted = OllamaReply::text("");
    uncounted.promptEvalCount.reset();
    uncounted.evalCount.reset();
    h.server().enqueue("m", uncounted);
    OllamaReply nullCounts;
    // rawBody sends these exact bytes instead of a built reply. Here the counts are null and the
    // message carries an unknown "extra" field, which decoding must tolerate.
    nullCounts.rawBody =
        R"({"message":{"role":"assistant","content":"x","extra":1},"prompt_eval_count":null,"eval_count":null,"done":true})";
    h.server().enqueue("m", nullCounts);

    auto client = h.makeClient(false);
    auto a = client->chat("m", messages, std::nullopt, 10);
    EXPECT_EQ(a.message.content, "hello");
    EXPECT_EQ(a.message.role, "assistant");
    EXPECT_EQ(a.promptEvalCount, 2154);
    EXPECT_EQ(a.evalCount, 311);
    auto b = client->chat("m", messages, std::nullopt, 10);
    EXPECT_EQ(b.message.content, "");
    EXPECT_FALSE(b.promptEvalCount);
    EXPECT_FALSE(b.evalCount);
    auto c = client->chat("m", messages, std::nullopt, 10);
    EXPECT_EQ(c.message.content, "x");
    // Null counts decode as absent, not as zero.
    EXPECT_FALSE(c.promptEvalCount);
}

TEST_F(LocalModelChat, FailuresMapToTheirErrors) {
    struct Case {
        std::string name;
        OllamaReply reply;
        LocalModelError::Kind kind;
        // statusCode() is expected to be zero for every kind except httpStatus.
        int status = 0;
    };
    // Builds a reply with an exact body and a status that defaults to 200, so parse failures can
    // be tested apart from status handling.
    auto withBody = [](std::string body, int status = 200) {
        OllamaReply r;
        r.status = status;
        r.rawBody = std::move(body);
        return r;
    };
    OllamaReply failing;
    failing.status = 500;
    OllamaReply busy;
    busy.status = 503;
    OllamaReply dropped;
    dropped.dropConnection = true;
    // The status is checked before the body: a failing status is reported as httpStatus even when
    // the body would parse. Bodies with a 200 status that lack a string content, or a message, or
    // are not JSON, are malformedResponse.
    const std::vector<Case> cases = {
        {"500", failing, LocalModelError::Kind::httpStatus, 500},
        {"503", busy, LocalModelError::Kind::httpStatus, 503},
        // A valid-looking JSON body does not rescue a failing status.
        {"404 with JSON", withBody(R"({"message":{"role":"assistant","content":"x"}})", 404),
         LocalModelError::Kind::httpStatus, 404},
        {"not JSON", withBody("<html>oops</html>"), LocalModelError::Kind::malformedResponse},
        {"no content", withBody(R"({"message":{"role":"assistant"}})"), LocalModelError::Kind::malformedResponse},
        {"no message", withBody(R"({"done":true})"), LocalModelError::Kind::malformedResponse},
        {"content not a string", withBody(R"({"message":{"role":"assistant","content":7}})"),
         LocalModelError::Kind::malformedResponse},
        {"dropped connection", dropped, LocalModelError::Kind::transport},
    };
    auto client = h.makeClient(false);
    for (const auto& c : cases) {
        // Each reply is queued just before its own call, so every call consumes exactly its case's
        // reply.
        h.server().enqueue("m", c.reply);
        const auto e = captureError([&] { client->chat("m", messages, std::string("json"), 1); });
        EXPECT_EQ(e.errorKind(), c.kind) << c.name << ": " << e.description();
        EXPECT_EQ(e.statusCode(), c.status) << c.name;
    }
    // An unknown model is the server's 404.
    EXPECT_EQ(captureError([&] { client->chat("not-pulled", messages, std::nullopt, 1); }),
              LocalModelError::httpStatus(404));
}

TEST_F(LocalModelChat, SlowReplyTimesOutAsTransport) {
    // The reply never comes in time, so only the client's limit can end the wait.
    OllamaReply slow = OllamaReply::text("late");
    // The 600 s delay far outlasts the 0.3 s client limit. The 60 s bound shows only that the call
    // ended early, not the exact limit.
    slow.delaySeconds = 600;
    h.server().enqueue("m", slow);
    // The second makeClient argument sets the client's limit, here 0.3 s.
    auto client = h.makeClient(false, 0.3);
    const auto started = std::chrono::steady_clock::now();
    const auto e = captureError([&] { client->chat("m", messages, std::nullopt, 1); });
    EXPECT_EQ(e.errorKind(), LocalModelError::Kind::transport);
    // Timeouts keep the fixed transport prefix in their description.
    EXPECT_NE(e.description().find("Local model transport failed: "), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(LocalModelChat, CancellingTheCallingTaskEndsTheWaitAsTransport) {
    // The reply never comes in time: only the cancellation can end the wait.
    OllamaReply slow = OllamaReply::text("late");
    slow.delaySeconds = 600;
    h.server().setFallback("m", slow);
    // A 300 s limit is far longer than the test takes, so only cancellation can end the call.
    auto client = h.makeClient(false, 300.0);

    // Cancelled once the server holds the request.
    std::stop_source stop;
    const auto started = std::chrono::steady_clock::now();
    // Waits, for at most 60 s, until the server has recorded the request, then requests stop.
    // Stopping earlier would test the already-cancelled path instead. The jthread joins when it
    // goes out of scope.
    std::jthread canceller([&] {
        while (h.server().requests().empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    {
        // The scope makes the token visible to chat on this thread while it lives.
        TaskCancellation::Scope scope(stop.get_token());
        EXPECT_EQ(captureError([&] { client->chat("m", messages, std::nullopt, 1); }).errorKind(),
                  LocalModelError::Kind::transport);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // Exactly one request reached the server, so the cancelled call was not retried.
    EXPECT_EQ(h.server().requests().size(), 1u);

    // Already cancelled: nothing is sent.
    h.server().clearRequests();
    // The stop source is already stopped, so chat must fail before sending anything.
    TaskCancellation::Scope scope(stop.get_token());
    EXPECT_EQ(captureError([&] { client->chat("m", messages, std::nullopt, 1); }).errorKind(),
              LocalModelError::Kind::transport);
    EXPECT_TRUE(h.server().requests().empty());
}

TEST(LocalModelChatEndpoint, ServerNotRunningAndBadEndpoints) {
    int freePort = 0;
    {
        tools::OllamaStandIn probe;
        freePort = probe.port();
    }
    auto loader = [](const std::string&) { return std::string("P"); };
    auto makeClient = [&](const std::string& endpoint) {
        // The loader returns "P" for every prompt, so construction cannot fail and only chat can
        // throw. The client's limit is 2 s.
        return LocalModelClient(endpoint, "m", "t", "s", nullptr, nullptr, nullptr, loader, 2.0);
    };
    const std::vector<OllamaMessage> messages{{"user", "U"}};

    auto down = makeClient("http://127.0.0.1:" + std::to_string(freePort));
    // A refused connection maps to transport.
    EXPECT_EQ(captureError([&] { down.chat("m", messages, std::nullopt, 1); }).errorKind(),
              LocalModelError::Kind::transport);

    // Plain http leaves this computer only when nothing private is in it; the
    // model sees the user's messages, so other hosts need https.
    for (const std::string endpoint : {"", "not a url", "ftp://127.0.0.1:11434", "http://example.com:11434"}) {
        // An empty string, unparsable text, a non-http scheme and plain http to a remote host are
        // all refused as invalidEndpoint.
        auto client = makeClient(endpoint);
        EXPECT_EQ(captureError([&] { client.chat("m", messages, std::nullopt, 1); }),
                  LocalModelError::invalidEndpoint())
            << endpoint;
    }
}

TEST_F(LocalModelChat, ApiChatIsResolvedAgainstTheEndpoint) {
    h.server().setFallback("m", OllamaReply::text("ok"));
    auto loader = [](const std::string&) { return std::string("P"); };
    // A base path without a trailing slash loses its last segment, as a
    // relative reference does.
    for (const std::string suffix : {"", "/", "/ignored"}) {
        // With "" or "/", api/chat is resolved under the server's root. With "/ignored", that last
        // segment is replaced, so all three suffixes reach the same path.
        LocalModelClient client(h.server().endpoint() + suffix, "m", "t", "s", nullptr, nullptr, nullptr, loader, 2.0);
        EXPECT_EQ(client.chat("m", messages, std::nullopt, 1).message.content, "ok") << suffix;
    }
}

TEST(LocalModelEnvelopes, DecodeJSONStripsFencesAndReportsMalformedReplies) {
    using localmodel::RankEnvelope;
    // decodeJSON strips a code fence and the whitespace around it, and ignores unknown keys. It
    // throws malformedResponse for empty text, truncated JSON, a missing or wrongly typed field,
    // or a non-object root.
    EXPECT_EQ(LocalModelClient::decodeJSON<RankEnvelope>("```json\n{\"orderedIds\":[\"a\",\"b\"]}\n```").orderedIds,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(LocalModelClient::decodeJSON<RankEnvelope>("  {\"orderedIds\":[],\"extra\":true}\n").orderedIds.size(),
              0u);
    for (const std::string bad : {"", "{\"orderedIds\":[\"a\"", "{\"ids\":[]}", "[]", "{\"orderedIds\":[1]}"}) {
        try {
            LocalModelClient::decodeJSON<RankEnvelope>(bad);
            ADD_FAILURE() << bad;
        } catch (const LocalModelError& e) {
            EXPECT_EQ(e.errorKind(), LocalModelError::Kind::malformedResponse) << bad;
            // rfind at position 0 checks that the description starts with the prefix.
            EXPECT_EQ(e.description().rfind("Local model response was malformed: ", 0), 0u);
        }
    }
}

// MARK: construction and system prompt

TEST(LocalModelClientConstruction, PromptsLoadInOrderAndTheFirstFailureStopsConstruction) {
    // Records which prompt names the loader is asked for, in order.
    std::vector<std::string> asked;
    auto failing = [&](const std::string& name) -> std::string {
        asked.push_back(name);
        if (name == "sort-deep") throw LocalModelError::promptsUnavailable("sort-deep.md");
        return "text of " + name;
    };
    try {
        LocalModelClient client("http://127.0.0.1:1", "m", "t", "s", nullptr, nullptr, nullptr, failing);
        FAIL() << "construction should fail";
    } catch (const LocalModelError& e) {
        EXPECT_EQ(e, LocalModelError::promptsUnavailable("sort-deep.md"));
    }
    // Loading stops at the first failure, so the third prompt is never asked for. The loader's
    // error leaves the constructor unchanged.
    EXPECT_EQ(asked, (std::vector<std::string>{"sort", "sort-deep"}));

    // Each prompt name fills one field: "sort" fills sort, "sort-deep" fills sortDeep and "rank"
    // fills rank.
    auto loader = [](const std::string& name) { return "text of " + name; };
    LocalModelClient client("http://127.0.0.1:1", "m", "t", "s", nullptr, nullptr, nullptr, loader);
    EXPECT_EQ(client.prompts().sort, "text of sort");
    EXPECT_EQ(client.prompts().sortDeep, "text of sort-deep");
    EXPECT_EQ(client.prompts().rank, "text of rank");
}

// The title is copied into id before it is moved. The fixed location and attendee never appear in
// the expected event lines.
CalendarEvent event(std::string title, std::string calendar, std::string start, std::string end, bool allDay = false) {
    CalendarEvent e;
    e.id = title;
    e.title = std::move(title);
    e.calendarName = std::move(calendar);
    e.startISO = std::move(start);
    e.endISO = std::move(end);
    e.isAllDay = allDay;
    e.location = "Room 4";
    e.attendeeNames = {"Dana"};
    return e;
}

TEST(LocalModelSystemPrompt, WorkedExample) {
    LocalModelHarness h;
    auto client = h.makeClient(false);
    const UserInstructions instructions{std::string(""), std::string("newsletters")};
    const std::vector<CalendarEvent> events = {
        event("Standup", "Work", "2025-06-01T09:00:00.000Z", "2025-06-01T09:30:00Z"),
        event("Holiday", "Home", "garbage", "", true),
    };
    // The expected CURRENT TIME line shows that the harness supplies a fixed clock. The empty
    // alert text leaves out the ALWAYS section, while the dontAlert text keeps the header. An end
    // time without milliseconds still prints as 09:30, and the unparsable start of an all-day
    // event is never printed. The final true turns on the events section.
    EXPECT_EQ(client->systemPrompt(instructions, events, true),
              "CURRENT TIME: 2025-06-01T06:00:00.000Z\n\n"
              "USER INSTRUCTIONS \u2014 direct rules from the user. Honor literally.\n\n"
              "NEVER ALERT (the user explicitly does not want these surfaced):\nnewsletters\n\n"
              "UPCOMING CALENDAR EVENTS (next 24h):\n"
              "- 09:00\u201309:30 Standup (Work)\n"
              "- (all-day) Holiday (Home)\n\n---\n\n");
}

TEST(LocalModelSystemPrompt, SectionsAppearOnlyWithContent) {
    LocalModelHarness h;
    auto client = h.makeClient(false);
    const std::string bare = "CURRENT TIME: 2025-06-01T06:00:00.000Z\n\n---\n\n";
    // With no content, only the time line and the closing separator remain. Blank-only
    // instructions and an empty event list count as no content.
    EXPECT_EQ(client->systemPrompt(std::nullopt, std::nullopt, true), bare);
    EXPECT_EQ(
        client->systemPrompt(UserInstructions{std::string(" \n"), std::nullopt}, std::vector<CalendarEvent>{}, true),
        bare);
    // Events are shown only when asked for.
    EXPECT_EQ(client->systemPrompt(std::nullopt, std::vector<CalendarEvent>{event("A", "W", "x", "y")}, false), bare);
    // Trimmed at the ends, inner line breaks kept; ALWAYS before NEVER.
    EXPECT_EQ(client->systemPrompt(UserInstructions{std::string("\n\nboss\nfamily\n\n"), std::string("ads")},
                                   std::nullopt, false),
              "CURRENT TIME: 2025-06-01T06:00:00.000Z\n\n"
              "USER INSTRUCTIONS \u2014 direct rules from the user. Honor literally.\n\n"
              "ALWAYS ALERT (the user explicitly wants these surfaced):\nboss\nfamily\n\n"
              "NEVER ALERT (the user explicitly does not want these surfaced):\nads\n\n---\n\n");
}

TEST(LocalModelSystemPrompt, EventLines) {
    struct Case {
        CalendarEvent e;
        std::string line;
    };
    const std::vector<Case> cases = {
        // Shown in UTC whatever the event's own offset.
        {event("Call", "Work", "2025-06-01T10:00:00+02:00", "2025-06-01T10:45:00.500+02:00"),
         "- 08:00\u201308:45 Call (Work)"},
        {event("Broken", "Home", "2025-06-01T10:00:00Z", "tomorrow"),
         "- 2025-06-01T10:00:00Z\u2013tomorrow Broken (Home)"},
        {event("Trip", "Home", "2025-06-01T10:00:00Z", "2025-06-02T10:00:00Z", true), "- (all-day) Trip (Home)"},
    };
    // Offsets are converted to UTC and fractional seconds drop out of the HH:MM form. If either
    // end fails to parse, both raw strings are printed as given.
    for (const auto& c : cases)
        EXPECT_EQ(LocalModelClient::eventLine(c.e), c.line);
}

} // namespace
} // namespace kestrovel

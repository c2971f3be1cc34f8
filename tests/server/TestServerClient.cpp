#include "server/ServerClient.h"

#include "HeartbeatStandIn.h"
#include "platform/TaskCancellation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

using namespace kestrovel;
using kestrovel::standin::ScriptedReply;
using K = ServerClientError::Kind;

namespace {

// Builds a one-item sort request. Its id "mail:1" is the id the verdict in kSortOK names, and its
// ts is the instant RetryPipelineScenarios puts on the fake clock.
HeartbeatSortRequest sortRequest() {
    HeartbeatSortItem item;
    item.id = "mail:1";
    item.channel = "mail";
    item.subjectOrFirstLine = "Hello";
    item.body = "Body";
    item.ts = 1767225600;
    HeartbeatSortRequest r;
    r.items = {item};
    return r;
}

// A 200 body that decodes to one verdict. Rows that end in success expect the final log line to
// report strlen(kSortOK) bytes.
const char* kSortOK = R"({"verdicts":[{"id":"mail:1","decision":"flag","blurb":"b"}],"inputTokens":5})";

class ServerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        serverURL = server.baseURL();
    }

    // The provider lambda reads providerError, serverURL and token when the client asks, not when
    // the client is built, so a test can change them between calls. The defaults are no refresher,
    // the fixture's curl session, a 10-second timeout, no device signer, the fake sleeper and the
    // fake clock.
    std::unique_ptr<ServerClient> makeClient(ServerClient::TokenRefresher refresher = {},
                                             std::shared_ptr<HttpSession> session = nullptr, double timeout = 10,
                                             std::shared_ptr<Sleeper> sleeperOverride = nullptr) {
        return std::make_unique<ServerClient>(
            [this]() -> ServiceConfig {
                // Rethrows the stored failure, such as AccessTokenUnavailable, so the client sees
                // it as the provider's answer.
                if (providerError) std::rethrow_exception(providerError);
                return {serverURL, token};
            },
            std::move(refresher), session ? session : m_session, timeout, nullptr,
            sleeperOverride ? sleeperOverride : sleeper, clock);
    }

    // rfind with position 0 is a prefix test: it keeps only the captured texts that start with
    // "[hb] ", in log order.
    std::vector<std::string> hbLines() const {
        std::vector<std::string> out;
        for (const auto& t : logs.texts())
            if (t.rfind("[hb] ", 0) == 0) out.push_back(t);
        return out;
    }

    // Built with "tok", the same value the token field starts with.
    // A401ToTheFirstAttemptRefreshesOnce adds "fresh" through acceptToken.
    standin::HeartbeatStandIn server{"tok"};
    // Declared after the stand-in so its connections close before the stand-in stops.
    std::shared_ptr<HttpSession> m_session = std::make_shared<CurlHttpSession>();
    std::string serverURL;
    // A test sets this to nullopt or to an empty string to get authRequired("token_missing")
    // before any send.
    std::optional<std::string> token = "tok";
    std::exception_ptr providerError;
    // The sleeper keeps a raw pointer to this clock. Members are destroyed in reverse order, so
    // the clock outlives the sleeper. The retry rows expect the final line's milliseconds to grow
    // by each recorded wait: 7 waits of 300 s give 2100000 ms.
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    std::shared_ptr<test::FakeSleeper> sleeper = std::make_shared<test::FakeSleeper>(clock.get());
    test::LogCapture logs;
};

ScriptedReply reply(int status, std::string body = "") {
    return ScriptedReply{status, std::move(body)};
}
ScriptedReply dropped() {
    ScriptedReply r{200, std::string(64, ' ')};
    r.dropConnection = true;
    return r;
}
// times repeats one reply n times and then appends one script to another, for example
// then(times(3, reply(503)), {reply(200, kSortOK)}) gives four replies in order.
std::vector<ScriptedReply> times(int n, const ScriptedReply& r) {
    return std::vector<ScriptedReply>(n, r);
}
std::vector<ScriptedReply> then(std::vector<ScriptedReply> a, const std::vector<ScriptedReply>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Picks the client call a row makes. The path follows from it: shadow also posts to
// /heartbeat/sort.
enum class Op { claim, sort, shadow, sortDeep, rank };

} // namespace

// The retry pipeline, one reply script per row: how many sends reach the
// service, the waits, the notification, every "[hb]" log line and the outcome.
TEST_F(ServerClientTest, RetryPipelineScenarios) {
    struct Row {
        const char* name;
        Op op;
        std::vector<ScriptedReply> replies;
        int sends;
        // Counted as new entries in the fake sleeper's record since the row began, each one
        // expected to be a 300-second wait.
        int waits;
        int notifications;
        // Lines after the request line; a trailing '*' matches by prefix.
        std::vector<std::string> lines;
        std::optional<ServerClientError> error; // none: success
    };
    // For example, retry("/heartbeat/sort", 503, 1, 10) gives "[hb] retry: /heartbeat/sort
    // returned 503 on attempt 1/10".
    auto retry = [](const char* path, int status, int n, int max) {
        return std::string("[hb] retry: ") + path + " returned " + std::to_string(status) + " on attempt " +
               std::to_string(n) + "/" + std::to_string(max);
    };
    // The line ends in '*' because the transport error's own text varies. The row check turns the
    // trailing '*' into a prefix match.
    auto transportRetry = [](const char* path, int n, int max) {
        return std::string("[hb] retry: ") + path + " transport error on attempt " + std::to_string(n) + "/" +
               std::to_string(max) + ": transport(\"*";
    };
    // The line for the reply that ends the call: its status, path, time on the fake clock and body
    // size. The escaped bytes are matched exactly as they stand.
    auto final = [](int status, const char* path, long long ms, std::size_t bytes) {
        return "[hb] \xE2\x86\x90 " + std::to_string(status) + " " + path + " in " + std::to_string(ms) +
               "ms bytes=" + std::to_string(bytes);
    };
    const std::string html = "<html><body>502 Bad Gateway</body></html>";
    // Sort gets ten attempts. Nine retry lines come first, and the tenth reply is final. It
    // arrives 2100000 ms in because attempts 1 to 3 go out without a wait and each of attempts 4
    // to 10 follows one 300-second wait, which makes 7 waits.
    std::vector<std::string> tenFailures;
    for (int n = 1; n <= 9; ++n)
        tenFailures.push_back(retry("/heartbeat/sort", 503, n, 10));
    tenFailures.push_back(final(503, "/heartbeat/sort", 2100000, 0));
    // A dropped claim has no reply to report, so the tenth drop adds no final line after the nine
    // retry lines.
    std::vector<std::string> tenDrops;
    for (int n = 1; n <= 9; ++n)
        tenDrops.push_back(transportRetry("/heartbeat/claim", n, 10));

    // sort-deep and rank get two attempts with no waits, and shadow sort gets one. A 429 or 401 is
    // final unless its body carries an upstream error code, and a 200 with such a code is retried.
    // Byte counts are body lengths: the rank 422 body is 33 characters and the 429 account_paused
    // body is 26. An empty lines vector skips the line check. The 413 row shows the client falling
    // back to 50 when max is absent.
    std::vector<Row> rows = {
        {"sort: ten 503s", Op::sort, times(10, reply(503)), 10, 7, 1, tenFailures, ServerClientError::serverError(503)},
        {"sort: 503 then 200",
         Op::sort,
         {reply(503), reply(200, kSortOK)},
         2,
         0,
         0,
         {retry("/heartbeat/sort", 503, 1, 10), final(200, "/heartbeat/sort", 0, strlen(kSortOK))},
         std::nullopt},
        {"sort: three 503s, then 200 after one wait and the notification",
         Op::sort,
         then(times(3, reply(503)), {reply(200, kSortOK)}),
         4,
         1,
         1,
         {retry("/heartbeat/sort", 503, 1, 10), retry("/heartbeat/sort", 503, 2, 10),
          retry("/heartbeat/sort", 503, 3, 10), final(200, "/heartbeat/sort", 300000, strlen(kSortOK))},
         std::nullopt},
        {"sort: final 503 whose body names too many items",
         Op::sort,
         then(times(9, reply(503)), {reply(503, R"({"error":"too_many_items","max":50,"received":80})")}),
         10,
         7,
         1,
         {},
         ServerClientError::tooManyItems(50, 80)},
        {"sort-deep: two 503s",
         Op::sortDeep,
         times(2, reply(503)),
         2,
         0,
         0,
         {retry("/heartbeat/sort-deep", 503, 1, 2), final(503, "/heartbeat/sort-deep", 0, 0)},
         ServerClientError::serverError(503)},
        {"rank: two upstream timeouts under 422",
         Op::rank,
         times(2, reply(422, R"({"error":"rank_upstream_timeout"})")),
         2,
         0,
         0,
         {retry("/heartbeat/rank", 422, 1, 2), final(422, "/heartbeat/rank", 0, 33)},
         ServerClientError::of(K::rankUpstreamTimeout)},
        {"shadow sort: one 503 is final",
         Op::shadow,
         {reply(503, html)},
         1,
         0,
         0,
         {final(503, "/heartbeat/sort", 0, html.size())},
         ServerClientError::serverError(503)},
        {"shadow sort: a dropped connection is final",
         Op::shadow,
         {dropped()},
         1,
         0,
         0,
         {},
         ServerClientError::transport("")},
        {"claim: every send dropped", Op::claim, times(10, dropped()), 10, 7, 1, tenDrops,
         ServerClientError::transport("")},
        {"sort: 429 is not retried",
         Op::sort,
         {reply(429, R"({"error":"account_paused"})")},
         1,
         0,
         0,
         {final(429, "/heartbeat/sort", 0, 26)},
         ServerClientError::of(K::rateLimited)},
        {"sort: 429 with an upstream code is retried",
         Op::sort,
         {reply(429, R"({"error":"sort_upstream_timeout"})"), reply(200, kSortOK)},
         2,
         0,
         0,
         {retry("/heartbeat/sort", 429, 1, 10), final(200, "/heartbeat/sort", 0, strlen(kSortOK))},
         std::nullopt},
        {"sort: 200 carrying an upstream code is retried",
         Op::sort,
         {reply(200, R"({"error":"sort_malformed_response"})"), reply(200, kSortOK)},
         2,
         0,
         0,
         {retry("/heartbeat/sort", 200, 1, 10), final(200, "/heartbeat/sort", 0, strlen(kSortOK))},
         std::nullopt},
        {"sort: 200 that does not decode",
         Op::sort,
         {reply(200, "<html>ok</html>")},
         1,
         0,
         0,
         {final(200, "/heartbeat/sort", 0, 15)},
         ServerClientError::decoding("")},
        {"sort: 200 with NaN",
         Op::sort,
         {reply(200, R"({"verdicts":[],"costUsd":NaN})")},
         1,
         0,
         0,
         {},
         ServerClientError::decoding("")},
        {"sort: 200 with a wrong type",
         Op::sort,
         {reply(200, R"({"verdicts":{}})")},
         1,
         0,
         0,
         {},
         ServerClientError::decoding("")},
        {"sort: 401 without a refresher",
         Op::sort,
         {reply(401)},
         1,
         0,
         0,
         {final(401, "/heartbeat/sort", 0, 0)},
         ServerClientError::of(K::unauthorized)},
        {"sort: 401 with an upstream code is retried",
         Op::sort,
         {reply(401, R"({"error":"sort_upstream_timeout"})"), reply(200, kSortOK)},
         2,
         0,
         0,
         {retry("/heartbeat/sort", 401, 1, 10), final(200, "/heartbeat/sort", 0, strlen(kSortOK))},
         std::nullopt},
        {"claim: 403 account paused",
         Op::claim,
         {reply(403, R"({"error":"account_paused","message":"Paused by admin"})")},
         1,
         0,
         0,
         {},
         ServerClientError::accountPaused("Paused by admin")},
        {"claim: 413 too many items without figures",
         Op::claim,
         {reply(413, R"({"error":"too_many_items"})")},
         1,
         0,
         0,
         {},
         ServerClientError::tooManyItems(50, 0)},
        {"rank: 404 with an unreadable body",
         Op::rank,
         {reply(404, "{")},
         1,
         0,
         0,
         {},
         ServerClientError::serverError(404)},
    };

    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearScripts();
        server.clearReceived();
        logs.clear();
        clock->set(1767225600.0);
        auto client = makeClient();
        std::string path = row.op == Op::claim      ? "/heartbeat/claim"
                           : row.op == Op::sortDeep ? "/heartbeat/sort-deep"
                           : row.op == Op::rank     ? "/heartbeat/rank"
                                                    : "/heartbeat/sort";
        server.script("POST", path, row.replies);
        auto waitsBefore = sleeper->waits().size();
        int notified = 0;
        std::size_t waitsAtNotification = 0, sendsAtNotification = 0;
        // Records the state at the moment of the notification. Every row that notifies expects
        // exactly one wait and three sends by then, so the notification comes after the first wait
        // and before the fourth send.
        RetryNotification notify = [&] {
            ++notified;
            waitsAtNotification = sleeper->waits().size() - waitsBefore;
            sendsAtNotification = server.received(path).size();
        };
        std::optional<ServerClientError> error;
        std::string body;
        try {
            switch (row.op) {
            case Op::claim:
                // The scheduled claim passes the same instant the clock is set to. Only sort and
                // claim take a notification, so the shadow, sort-deep and rank rows always expect
                // none.
                client->claimHeartbeat({1767225600.0, std::nullopt, std::string("scheduled")}, notify);
                break;
            case Op::sort:
                client->sort(sortRequest(), notify);
                break;
            case Op::shadow:
                client->sortShadow(sortRequest());
                break;
            case Op::sortDeep:
                client->sortDeep({sortRequest().items, std::nullopt, std::nullopt, std::nullopt});
                break;
            case Op::rank:
                client->rank({{{"mail:1", "b", "mail"}}, std::nullopt});
                break;
            }
        } catch (const ServerClientError& e) {
            error = e;
        }

        EXPECT_EQ(static_cast<int>(server.received(path).size()), row.sends);
        auto waits = sleeper->waits();
        ASSERT_EQ(static_cast<int>(waits.size() - waitsBefore), row.waits);
        for (auto w = waits.begin() + static_cast<long>(waitsBefore); w != waits.end(); ++w)
            EXPECT_EQ(*w, 300.0);
        EXPECT_EQ(notified, row.notifications);
        if (notified) {
            EXPECT_EQ(waitsAtNotification, 1u);
            EXPECT_EQ(sendsAtNotification, 3u);
        }

        // Transport and decoding errors carry text from curl or the decoder, so only their kind is
        // compared. Every other kind must match the whole expected error.
        ASSERT_EQ(row.error.has_value(), error.has_value()) << (error ? error->description() : "success");
        if (error) {
            if (row.error->errorKind() == K::transport || row.error->errorKind() == K::decoding)
                EXPECT_EQ(error->errorKind(), row.error->errorKind()) << error->description();
            else
                EXPECT_EQ(*error, *row.error) << error->description();
        }

        // Even a row that fails has at least its request line, which must name the method and
        // path. The remaining lines are compared one by one, exactly, or by prefix where the
        // expected line ends in '*'.
        auto lines = hbLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("[hb] POST " + path, 0), 0u) << lines.front();
        if (!row.lines.empty()) {
            std::vector<std::string> rest(lines.begin() + 1, lines.end());
            ASSERT_EQ(rest.size(), row.lines.size());
            for (std::size_t i = 0; i < rest.size(); ++i) {
                const auto& want = row.lines[i];
                if (!want.empty() && want.back() == '*')
                    EXPECT_EQ(rest[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << rest[i];
                else
                    EXPECT_EQ(rest[i], want);
            }
        }
    }
}

TEST_F(ServerClientTest, RequestLineAndHeaders) {
    auto client = makeClient();
    auto request = sortRequest();
    auto response = client->sort(request);
    ASSERT_EQ(response.verdicts.size(), 1u);

    std::string body = encodeBody(request);
    EXPECT_EQ(hbLines().front(), "[hb] POST /heartbeat/sort items=1 bytes=" + std::to_string(body.size()));
    auto got = server.received("/heartbeat/sort");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].header("Authorization"), std::optional<std::string>("Bearer tok"));
    EXPECT_EQ(got[0].header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(got[0].header("Accept"), std::optional<std::string>("application/json"));
    EXPECT_FALSE(got[0].header("X-Device-Id"));
    EXPECT_FALSE(got[0].header("Expect"));

    // Index 2 counts the sort's request line and its reply line first. A claim's request line
    // carries bytes= and no items= field.
    client->claimHeartbeat({1767225600.0, std::nullopt, std::nullopt});
    EXPECT_EQ(hbLines()[2].rfind("[hb] POST /heartbeat/claim bytes=", 0), 0u) << hbLines()[2];
}

// Every case must fail before a send: no "[hb]" line and nothing received. The empty-URL check
// comes before the token check. The "   " URL passes that check but trims to nothing, which leaves
// the bare path as an invalid URL. A provider's AccessTokenUnavailable reason is kept, and any
// other exception becomes "unknown".
TEST_F(ServerClientTest, ConfigurationAndURLFailuresSendNothing) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> token;
        std::exception_ptr providerError;
        ServerClientError expected;
    };
    std::vector<Case> cases = {
        {"empty URL wins over a missing token", "", std::nullopt, nullptr,
         ServerClientError::notConfigured("serverURL is empty")},
        {"absent token", serverURL, std::nullopt, nullptr, ServerClientError::authRequired("token_missing")},
        {"empty token", serverURL, std::string(""), nullptr, ServerClientError::authRequired("token_missing")},
        {"provider: not signed in", serverURL, std::string("tok"),
         std::make_exception_ptr(AccessTokenUnavailable("not_signed_in")),
         ServerClientError::authRequired("not_signed_in")},
        {"provider: refresh rejected", serverURL, std::string("tok"),
         std::make_exception_ptr(AccessTokenUnavailable("session_expired")),
         ServerClientError::authRequired("session_expired")},
        {"provider: other error", serverURL, std::string("tok"), std::make_exception_ptr(std::runtime_error("x")),
         ServerClientError::authRequired("unknown")},
        {"only spaces: the bare path is no URL", "   ", std::string("tok"), nullptr,
         ServerClientError::invalidURL("/heartbeat/sort")},
        {"a space inside", "http://127.0.0.1 :1", std::string("tok"), nullptr,
         ServerClientError::invalidURL("http://127.0.0.1 :1/heartbeat/sort")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverURL = c.url;
        token = c.token;
        providerError = c.providerError;
        logs.clear();
        try {
            makeClient()->sort(sortRequest());
            ADD_FAILURE() << "no error";
        } catch (const ServerClientError& e) {
            EXPECT_EQ(e, c.expected) << e.description();
        }
        EXPECT_TRUE(hbLines().empty());
    }
    EXPECT_TRUE(server.received().empty());
}

// Only http to loopback is expected to carry the token. Plain http to another host and other
// schemes fail with a transport error, and with no wait recorded they were not retried.
TEST_F(ServerClientTest, TokenNeverGoesToARemoteHostOverPlainHttpOrOtherSchemes) {
    for (std::string url : {"http://example.com", "ftp://127.0.0.1", "file:///etc"}) {
        serverURL = url;
        try {
            makeClient()->sort(sortRequest());
            ADD_FAILURE() << url;
        } catch (const ServerClientError& e) {
            EXPECT_EQ(e.errorKind(), K::transport) << url;
        }
    }
    EXPECT_TRUE(sleeper->waits().empty()); // refused at once, not retried
}

// Surrounding whitespace is trimmed and one trailing slash is dropped, so "  base/\n" posts to
// /heartbeat/sort. "base//" keeps one slash and posts to //heartbeat/sort. That second call may
// fail, so its error is ignored: only the received paths matter.
TEST_F(ServerClientTest, ServerURLIsTrimmedAndLosesExactlyOneSlash) {
    serverURL = "  " + server.baseURL() + "/\n";
    makeClient()->sort(sortRequest());
    serverURL = server.baseURL() + "//";
    try {
        makeClient()->sort(sortRequest());
    } catch (const ServerClientError&) {
    }
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/heartbeat/sort");
    EXPECT_EQ(got[1].path, "//heartbeat/sort");
}

TEST_F(ServerClientTest, A401ToTheFirstAttemptRefreshesOnce) {
    server.acceptToken("fresh");
    struct Row {
        const char* name;
        std::vector<ScriptedReply> replies;
        bool refresherFails;
        int sends;
        int refreshes;
        std::optional<ServerClientError> error;
        std::vector<std::string> tokens;
    };
    std::vector<Row> rows = {
        {"re-send succeeds", {reply(401), reply(200, kSortOK)}, false, 2, 1, std::nullopt, {"tok", "fresh"}},
        {"re-send gets 401 again",
         {reply(401), reply(401)},
         false,
         2,
         1,
         ServerClientError::of(K::unauthorized),
         {"tok", "fresh"}},
        {"re-send gets 503 and is retried with the new token",
         {reply(401), reply(503), reply(200, kSortOK)},
         false,
         3,
         1,
         std::nullopt,
         {"tok", "fresh", "fresh"}},
        {"refresh fails", {reply(401)}, true, 1, 1, ServerClientError::of(K::unauthorized), {"tok"}},
        {"401 on attempt 2 is not refreshed",
         {reply(503), reply(401)},
         false,
         2,
         0,
         ServerClientError::of(K::unauthorized),
         {"tok", "tok"}},
        {"re-send dropped: thrown at once",
         {reply(401), dropped()},
         false,
         2,
         1,
         ServerClientError::transport(""),
         {"tok", "fresh"}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearScripts();
        server.clearReceived();
        logs.clear();
        server.script("POST", "/heartbeat/sort", row.replies);
        token = "tok";
        int refreshes = 0;
        // As the session service does, a refresh is what the provider gives
        // from then on.
        auto client = makeClient([&]() -> std::string {
            ++refreshes;
            if (row.refresherFails) throw std::runtime_error("refresh_failed");
            token = "fresh";
            return "fresh";
        });
        std::optional<ServerClientError> error;
        try {
            client->sort(sortRequest());
        } catch (const ServerClientError& e) {
            error = e;
        }
        EXPECT_EQ(refreshes, row.refreshes);
        auto got = server.received("/heartbeat/sort");
        ASSERT_EQ(static_cast<int>(got.size()), row.sends);
        // row.tokens lists the bearer token expected on each send, in order. For example, {"tok",
        // "fresh"} means the first send used the provider's token and the re-send used the
        // refreshed one.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].header("Authorization"), "Bearer " + row.tokens[i]);
        ASSERT_EQ(error.has_value(), row.error.has_value());
        if (error) {
            EXPECT_EQ(error->errorKind(), row.error->errorKind());
        }
        // With a failed refresh or a dropped re-send, the log must hold no reply line of the
        // "\xE2\x86\x90" kind, even though a 401 did arrive first.
        if (row.refresherFails || row.name == std::string("re-send dropped: thrown at once")) {
            for (const auto& l : hbLines())
                EXPECT_EQ(l.find("[hb] \xE2\x86\x90"), std::string::npos) << l;
        }
    }
}

TEST_F(ServerClientTest, OversizedAndSlowRepliesAreTransportFailures) {
    // A session built with a 1024-byte limit. A 4096-byte reply exceeds it and must fail as a
    // transport error whose text names the limit.
    auto small = std::make_shared<CurlHttpSession>(1024);
    server.script("POST", "/heartbeat/sort", {reply(200, std::string(4096, 'x'))});
    try {
        makeClient({}, small)->sortShadow(sortRequest());
        ADD_FAILURE();
    } catch (const ServerClientError& e) {
        EXPECT_EQ(e.errorKind(), K::transport);
        EXPECT_NE(e.text().find("larger than 1024"), std::string::npos) << e.text();
    }

    // The reply never comes in time: only the client's limit can end the wait.
    ScriptedReply slow{200, kSortOK, 600.0};
    server.script("POST", "/heartbeat/sort", {slow});
    auto start = std::chrono::steady_clock::now();
    try {
        // A 0.3-second client timeout is the only thing that can end this wait. The 60-second
        // bound shows the call ended long before the scripted reply.
        makeClient({}, nullptr, 0.3)->sortShadow(sortRequest());
        ADD_FAILURE();
    } catch (const ServerClientError& e) {
        EXPECT_EQ(e.errorKind(), K::transport);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Uses the real SystemSleeper, so the first delayed wait actually blocks. The canceller waits for
// the third send, the last one before that wait, gives the wait 50 ms to start, and then asks for
// the stop. The jthread joins when the test ends.
TEST_F(ServerClientTest, CancellationEndsEveryWaitAtOnce) {
    server.script("POST", "/heartbeat/sort", times(10, reply(503)));
    std::stop_source stop;
    int notified = 0;
    auto client = makeClient({}, nullptr, 10, SystemSleeper::shared());
    std::jthread canceller([&] {
        // Cancel once the first real 300-second wait has begun.
        while (server.received().size() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    std::optional<ServerClientError> error;
    {
        // The client takes the caller's stop from this scope, since sort is not given a token.
        // Leaving the block ends the scope.
        TaskCancellation::Scope scope(stop.get_token());
        try {
            client->sort(sortRequest(), [&] { ++notified; });
        } catch (const ServerClientError& e) {
            error = e;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "far less than the wait";
    // No attempt follows the stopped wait: the reply in hand is final.
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(server.received().size(), 3u);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ServerClientError::serverError(503)) << error->description();
}

namespace {

// Signing that waits for the device registration until the stop ends the
// wait: what the device signer does when the program ends meanwhile.
class StoppedSigner final : public DeviceSigning {
public:
    // Asks for the stop while the client asks for headers to sign and returns no headers. The call
    // must then end before its send, as it would if the program ended during the signer's wait.
    explicit StoppedSigner(std::stop_source& stop) : m_stop(stop) {}
    std::map<std::string, std::string> headers(const std::string&, const std::string&,
                                               std::optional<std::string_view>) override {
        m_stop.request_stop();
        return {};
    }

private:
    std::stop_source& m_stop;
};

} // namespace

// A call that the caller's stop ends before its send never goes out, so the
// log names no request for it, nor the caller's own line about it, wherever
// the stop lands: before the call, while the token is read, or while the
// signature waits for the device registration.
TEST_F(ServerClientTest, ACallStoppedBeforeItsSendLogsNoRequest) {
    enum class StopAt { beforeTheCall, tokenRead, signing };
    // The three points where the stop can land: already requested, requested inside the provider,
    // or requested by StoppedSigner while the request is being signed.
    const std::pair<const char*, StopAt> rows[] = {
        {"stopping before the call", StopAt::beforeTheCall},
        {"stop while the token is read", StopAt::tokenRead},
        {"stop while signing waits for the device registration", StopAt::signing},
    };
    for (const auto& [name, stopAt] : rows) {
        SCOPED_TRACE(name);
        logs.clear();
        std::stop_source stop;
        if (stopAt == StopAt::beforeTheCall) stop.request_stop();
        std::shared_ptr<DeviceSigning> signer;
        if (stopAt == StopAt::signing) signer = std::make_shared<StoppedSigner>(stop);
        auto client = std::make_unique<ServerClient>(
            [&, stopAt = stopAt]() -> ServiceConfig {
                if (stopAt == StopAt::tokenRead) stop.request_stop();
                return {serverURL, token};
            },
            ServerClient::TokenRefresher{}, m_session, 10, signer, sleeper, clock);
        const TaskCancellation::Scope scope(stop.get_token());
        try {
            // The caller's line is held while the call runs. Because the call never sends, this
            // line must not reach the log either, and the error must be transport("cancelled").
            const ServerClient::Announcement announced("[hb] sort \u2192 /heartbeat/sort items=1");
            client->sort(sortRequest());
            ADD_FAILURE() << "no error";
        } catch (const ServerClientError& e) {
            EXPECT_EQ(e, ServerClientError::transport("cancelled")) << e.description();
        }
        EXPECT_TRUE(hbLines().empty()) << ::testing::PrintToString(hbLines());
        EXPECT_TRUE(server.received().empty());
    }
}

// The caller's line about its request comes right before the request's own
// line when the request goes out, once however many attempts follow; a call
// that ends before sending for another reason than a stop still has it.
TEST_F(ServerClientTest, TheCallersLineComesWithTheRequest) {
    // Two sends, a 500 and then a 200, must still produce the caller's line only once, directly
    // before the first request line.
    const std::string line = "[hb] sort \u2192 /heartbeat/sort items=1";
    server.script("POST", "/heartbeat/sort", {reply(500), reply(200, kSortOK)});
    {
        const ServerClient::Announcement announced(line);
        makeClient()->sort(sortRequest());
    }
    auto lines = hbLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], line);
    EXPECT_EQ(lines[1].rfind("[hb] POST /heartbeat/sort items=1 bytes=", 0), 0u) << lines[1];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    EXPECT_EQ(server.received().size(), 2u);

    logs.clear();
    // With no token the call ends before sending for a reason other than a stop, so the caller's
    // line is the only "[hb]" line logged.
    token.reset();
    try {
        const ServerClient::Announcement announced(line);
        makeClient()->sort(sortRequest());
        ADD_FAILURE() << "no error";
    } catch (const ServerClientError& e) {
        EXPECT_EQ(e.errorKind(), K::authRequired);
    }
    EXPECT_EQ(hbLines(), std::vector<std::string>{line});
}

namespace {

// Sends that follow a script, attempt by attempt, so that the caller's stop
// can be asked at an exact point of the pipeline.
class ScriptedSession final : public HttpSession {
public:
    // Sends are numbered from 1 because the counter is incremented before the callback runs. The
    // stop token passed to send is ignored, so the callback decides how a stop shows.
    explicit ScriptedSession(std::function<HttpResponse(int attempt)> onSend) : m_onSend(std::move(onSend)) {}
    HttpResponse send(const HttpRequest&, std::stop_token) override { return m_onSend(++sends); }
    int sends = 0;

private:
    std::function<HttpResponse(int)> m_onSend;
};

// A wait that the caller's stop ends as soon as it begins.
class StoppedSleeper final : public Sleeper {
public:
    explicit StoppedSleeper(std::stop_source& stop) : m_stop(stop) {}
    // Asks for the stop as soon as the wait begins. It returns false, which the client reads as a
    // wait cut short. TracedSleeper returns true only when no stop was asked.
    bool sleep(double, std::stop_token) override {
        m_stop.request_stop();
        return false;
    }

private:
    std::stop_source& m_stop;
};

} // namespace

// Once the caller is stopping (the program is ending), the call ends with the
// attempt in hand: no retry line, no further wait, notification or send.
TEST_F(ServerClientTest, AStoppedCallIsNotRetried) {
    // The rows show that a stop keeps the last attempt's outcome. A send cut short gives
    // transport("cancelled"), and a 503 that arrives as the stop is asked stays the error. A stop
    // in the first wait leaves three sends and three retry lines without a notification. A stop in
    // the notification still keeps the third transport error, "connection refused".
    enum class StopDuring { firstSend, delayedWait, notification };
    struct Row {
        const char* name;
        StopDuring when;
        bool transportFailures; // else every reply is a 503
        int sends;
        int retryLines;
        int notifications;
        ServerClientError error;
    } rows[] = {
        {"a send the stop cuts short", StopDuring::firstSend, true, 1, 0, 0, ServerClientError::transport("cancelled")},
        {"a retryable reply that comes as the stop is asked", StopDuring::firstSend, false, 1, 0, 0,
         ServerClientError::serverError(503)},
        {"a stop during the first delayed wait", StopDuring::delayedWait, false, 3, 3, 0,
         ServerClientError::serverError(503)},
        {"a stop during the notification", StopDuring::notification, true, 3, 3, 1,
         ServerClientError::transport("connection refused")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        std::stop_source stop;
        // Attempt 1 requests the stop in the firstSend rows. Transport failures report "cancelled"
        // once the stop is set, and "connection refused" before that.
        auto session = std::make_shared<ScriptedSession>([&](int attempt) -> HttpResponse {
            if (row.when == StopDuring::firstSend && attempt == 1) stop.request_stop();
            if (!row.transportFailures) return HttpResponse{503, "", true, {}};
            throw HttpTransportError(stop.stop_requested() ? "cancelled" : "connection refused");
        });
        // Only the delayedWait row replaces the fixture's fake sleeper, which records waits and
        // never asks for a stop.
        std::shared_ptr<Sleeper> waits = row.when == StopDuring::delayedWait
                                             ? std::shared_ptr<Sleeper>(std::make_shared<StoppedSleeper>(stop))
                                             : sleeper;
        int notified = 0;
        std::optional<ServerClientError> error;
        {
            const TaskCancellation::Scope scope(stop.get_token());
            try {
                makeClient({}, session, 10, waits)->sort(sortRequest(), [&] {
                    ++notified;
                    if (row.when == StopDuring::notification) stop.request_stop();
                });
            } catch (const ServerClientError& e) {
                error = e;
            }
        }
        EXPECT_EQ(session->sends, row.sends);
        EXPECT_EQ(notified, row.notifications);
        int retryLines = 0;
        for (const auto& line : hbLines())
            if (line.rfind("[hb] retry:", 0) == 0) ++retryLines;
        EXPECT_EQ(retryLines, row.retryLines) << ::testing::PrintToString(hbLines());
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, row.error) << error->description();
    }
}

TEST_F(ServerClientTest, LoopbackNeverGoesThroughAProxy) {
    // A proxy that does not exist: any use of it would fail the request.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(var, "http://127.0.0.1:9", 1);
    auto response = makeClient()->sortShadow(sortRequest());
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(var);
    EXPECT_EQ(response.verdicts.size(), 1u);
    EXPECT_EQ(server.received().size(), 1u);
}

namespace {

// The pipeline's steps as one trace: each question to the provider, each send
// with the token it carried, each wait, refresh and notification.
struct Trace {
    // Entries are plain strings, so a test compares the whole ordered list of steps with one
    // expectation.
    std::vector<std::string> events;
    void add(std::string event) { events.push_back(std::move(event)); }
};

// Sends whose replies follow a script, one entry a send: a status, or 0 for a
// transport failure. Past the script every send gets 503.
class TracedSession final : public HttpSession {
public:
    TracedSession(Trace& trace, std::vector<int> statuses) : m_trace(trace), m_statuses(std::move(statuses)) {}
    // Records "send" plus the bearer's text after its last space, so "Bearer t3" becomes "send
    // t3". Status 0 throws a transport error. A claim that gets 200 returns a claimed body, and
    // every other 200 returns kSortOK.
    HttpResponse send(const HttpRequest& request, std::stop_token) override {
        const std::string bearer = request.header("Authorization").value_or("");
        m_trace.add("send " + bearer.substr(bearer.rfind(' ') + 1));
        const int status = m_next < m_statuses.size() ? m_statuses[m_next] : 503;
        ++m_next;
        if (status == 0) throw HttpTransportError("connection refused");
        const bool claim = request.url.ends_with("/heartbeat/claim");
        const std::string ok = claim ? R"({"claimed":true,"slotAt":"2026-01-01T00:00:00.000Z"})" : kSortOK;
        return HttpResponse{status, status == 200 ? ok : "", true, {}};
    }

private:
    Trace& m_trace;
    std::vector<int> m_statuses;
    std::size_t m_next = 0;
};

class TracedSleeper final : public Sleeper {
public:
    explicit TracedSleeper(Trace& trace) : m_trace(trace) {}
    std::function<void()> during;
    // Logs "wait" when the delay equals ServerClient::delayedRetrySeconds and "wait" plus the
    // seconds otherwise. It then runs the during hook, which can request the stop mid-wait, and
    // reports the wait as complete only if no stop was asked. It never advances the clock.
    bool sleep(double seconds, std::stop_token stop) override {
        m_trace.add(seconds == ServerClient::delayedRetrySeconds ? "wait" : "wait " + std::to_string(seconds));
        if (during) during();
        return !stop.stop_requested();
    }

private:
    Trace& m_trace;
};

} // namespace

// Every attempt sends the token the provider gives for it, asked right before
// it goes out: the provider here hands out a new token at each question (a
// session renewed between attempts), so an attempt carrying an earlier one
// shows. The attempt after the notification asks again once it has run. A
// 401 to the first attempt is re-sent with the refreshed token; the attempt
// after that asks the provider again.
TEST_F(ServerClientTest, EveryAttemptCarriesTheTokenAskedForIt) {
    // In the four-503 sort row, t1 to t3 are sent, and t4 is asked right after the wait but never
    // sent. Then comes the notification, then t5 is asked and sent. A 401 to the first attempt is
    // re-sent with "refreshed" without asking the provider, and the next attempt asks for t2.
    struct Row {
        const char* name;
        Op op;
        std::vector<int> statuses; // 0: transport failure
        std::vector<std::string> trace;
        bool succeeds;
    };
    const std::vector<Row> rows = {
        {"sort: four 503s, then 200",
         Op::sort,
         {503, 503, 503, 503, 200},
         {"ask t1", "send t1", "ask t2", "send t2", "ask t3", "send t3", "wait", "ask t4", "notify", "ask t5",
          "send t5", "wait", "ask t6", "send t6"},
         true},
        {"claim: transport failures, then 200 after a later wait",
         Op::claim,
         {0, 0, 0, 0, 0, 200},
         {"ask t1", "send t1", "ask t2", "send t2", "ask t3", "send t3", "wait", "ask t4", "notify", "ask t5",
          "send t5", "wait", "ask t6", "send t6", "wait", "ask t7", "send t7"},
         true},
        {"sort: 401 to the first attempt, a 503 to the re-send, then 200",
         Op::sort,
         {401, 503, 200},
         {"ask t1", "send t1", "refresh", "send refreshed", "ask t2", "send t2"},
         true},
        {"sort-deep: 503 then 503, final", Op::sortDeep, {503, 503}, {"ask t1", "send t1", "ask t2", "send t2"}, false},
        {"shadow sort: one attempt asks once", Op::shadow, {503}, {"ask t1", "send t1"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Trace trace;
        int asked = 0;
        // The provider hands out a new token, t1, t2 and so on, at each question, and logs the
        // question first. The refresher always returns "refreshed". The session and sleeper write
        // to the same Trace, so the whole order of steps is recorded.
        ServerClient client(
            [&]() -> ServiceConfig {
                const std::string token = "t" + std::to_string(++asked);
                trace.add("ask " + token);
                return {serverURL, token};
            },
            [&]() -> std::string {
                trace.add("refresh");
                return "refreshed";
            },
            std::make_shared<TracedSession>(trace, row.statuses), 10, nullptr, std::make_shared<TracedSleeper>(trace),
            clock);
        const RetryNotification notify = [&] { trace.add("notify"); };
        bool succeeded = true;
        try {
            switch (row.op) {
            case Op::claim:
                client.claimHeartbeat({1767225600.0, std::nullopt, std::string("scheduled")}, notify);
                break;
            case Op::sort:
                client.sort(sortRequest(), notify);
                break;
            case Op::shadow:
                client.sortShadow(sortRequest());
                break;
            case Op::sortDeep:
                client.sortDeep({sortRequest().items, std::nullopt, std::nullopt, std::nullopt});
                break;
            case Op::rank:
                client.rank({{{"mail:1", "b", "mail"}}, std::nullopt});
                break;
            }
        } catch (const ServerClientError& e) {
            succeeded = false;
            if (row.succeeds) ADD_FAILURE() << e.description();
        }
        EXPECT_EQ(succeeded, row.succeeds);
        EXPECT_EQ(trace.events, row.trace);
    }
}

// The session ends between attempts (a sign-out in either program, a session
// the service no longer renews, a keyring that keeps it): the call ends there
// as a call without a session does, with that reason, and with no further
// send, wait, notification or line of a request. A stop while the session is
// asked, or during a wait the session ended in, is no sign-out: the call ends
// with the last attempt's outcome.
TEST_F(ServerClientTest, ACallWhoseSessionEndsBetweenAttemptsEndsThere) {
    // lastToken is how many provider questions return a token. For example, 6 means the questions
    // give t1 to t3 for the first three sends. After the wait, t4 is asked but only checked. Then
    // comes the notification, then t5 and t6 are sent after their waits, and the seventh question
    // fails. That gives 5 sends, 3 waits and 1 notification.
    enum class Answer { signedOut, keyringLocked, noToken, otherFailure, stopped, stoppedDuringTheWait };
    struct Row {
        const char* name;
        int lastToken; // the provider's last question that gives a token
        Answer then;
        int sends;
        int waits;
        int notifications;
        ServerClientError error;
    };
    const Row rows[] = {
        {"between the first two attempts", 1, Answer::signedOut, 1, 0, 0,
         ServerClientError::authRequired("not_signed_in")},
        {"between the second and third attempts, the token gone", 2, Answer::noToken, 2, 0, 0,
         ServerClientError::authRequired("token_missing")},
        {"during the first wait: no notification either", 3, Answer::signedOut, 3, 1, 0,
         ServerClientError::authRequired("not_signed_in")},
        {"during the notification", 4, Answer::keyringLocked, 3, 1, 1,
         ServerClientError::authRequired("keyring_locked")},
        {"during a later wait", 6, Answer::otherFailure, 5, 3, 1, ServerClientError::authRequired("unknown")},
        {"during the last wait", 10, Answer::signedOut, 9, 7, 1, ServerClientError::authRequired("not_signed_in")},
        {"a stop while the session is asked", 1, Answer::stopped, 1, 0, 0, ServerClientError::serverError(503)},
        {"a stop while the session is asked after the first wait", 3, Answer::stopped, 3, 1, 0,
         ServerClientError::serverError(503)},
        {"a stop during the first wait, the session ended too", 3, Answer::stoppedDuringTheWait, 3, 1, 0,
         ServerClientError::serverError(503)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        Trace trace;
        std::stop_source stop;
        int asked = 0;
        auto session = std::make_shared<TracedSession>(trace, std::vector<int>{});
        auto waits = std::make_shared<TracedSleeper>(trace);
        // Only this row requests the stop inside the wait. The next provider question then reports
        // a sign-out, and the call must still end with the last 503.
        if (row.then == Answer::stoppedDuringTheWait) waits->during = [&] { stop.request_stop(); };
        ServerClient client(
            [&]() -> ServiceConfig {
                // The first lastToken questions succeed. After that the row's Answer decides
                // whether the provider throws, returns no token, or requests the stop and then
                // throws.
                if (++asked <= row.lastToken) return {serverURL, "t" + std::to_string(asked)};
                switch (row.then) {
                case Answer::signedOut:
                case Answer::stoppedDuringTheWait:
                    throw AccessTokenUnavailable("not_signed_in");
                case Answer::keyringLocked:
                    throw AccessTokenUnavailable("keyring_locked");
                case Answer::noToken:
                    return {serverURL, std::nullopt};
                case Answer::otherFailure:
                    throw std::runtime_error("x");
                case Answer::stopped:
                    // What the session service does when the stop ends its wait.
                    stop.request_stop();
                    throw AccessTokenUnavailable("coordination_unavailable");
                }
                return {};
            },
            ServerClient::TokenRefresher{}, session, 10, nullptr, waits, clock);
        int notified = 0;
        std::optional<ServerClientError> error;
        {
            const TaskCancellation::Scope scope(stop.get_token());
            try {
                client.sort(sortRequest(), [&] { ++notified; });
            } catch (const ServerClientError& e) {
                error = e;
            }
        }
        // Counts events by prefix, so "wait" also counts "wait" entries that carry seconds.
        const auto count = [&](const std::string& prefix) {
            return std::count_if(trace.events.begin(), trace.events.end(),
                                 [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count("send"), row.sends);
        EXPECT_EQ(count("wait"), row.waits);
        EXPECT_EQ(notified, row.notifications);
        // Each send carried the token asked for it.
        for (int n = 1; n <= row.sends; ++n) {
            // Question 4 is spent on the check after the first wait, so from the fourth send on, a
            // row that notified sends one token later. The fourth send carries t5.
            const std::string sent = "send t" + std::to_string(n + (n >= 4 && row.notifications ? 1 : 0));
            EXPECT_EQ(std::count(trace.events.begin(), trace.events.end(), sent), 1) << sent;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, row.error) << error->description();
        // The request line and one retry line per attempt made; only a
        // stopped call has its last reply's line.
        const auto lines = hbLines();
        // Each call logs its request line and one retry line per send. A call ended by a sign-out
        // stops there. A stopped call also logs the last reply's 503 line, so the lines number
        // sends plus 2.
        const bool stopped = row.then == Answer::stopped || row.then == Answer::stoppedDuringTheWait;
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(row.sends) + (stopped ? 2 : 1))
            << ::testing::PrintToString(lines);
        EXPECT_EQ(lines.back().rfind("[hb] \xE2\x86\x90 503", 0) == 0, stopped) << lines.back();
    }
}

/*
 * Tests HttpSession's URL gate, the ServiceURL helpers, and CurlHttpSession sending against a
 * scripted local server. The static tests pin which schemes and hosts refusalFor allows, and how
 * compose trims and joins a base and a path. The fixture starts the server in SetUp and builds
 * requests carrying a bearer token and a 5-second timeout. A session made with a 4096-byte reply
 * limit then shows header checks before anything is sent, redirects left unfollowed, the body cap,
 * and cancellation through a stop token.
 */
#include "server/HttpSession.h"
#include "server/ServiceURL.h"

#include "HeartbeatStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kestrovel;

TEST(HttpSession, OnlyHttpsOrLoopbackHttpMayBeUsed) {
    struct Row {
        const char* url;
        bool allowed;
    };
    const Row rows[] = {
        {"https://api.example.com/heartbeat/sort", true},
        {"http://127.0.0.1:8787/config", true},
        {"http://127.8.9.10/config", true},
        {"http://localhost:1/config", true},
        {"http://LOCALHOST/config", true},
        {"http://[::1]:8080/config", true},
        {"http://api.example.com/config", false},
        {"http://localhost.example.com/config", false},
        {"http://128.0.0.1/config", false},
        {"http://[::2]/config", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"/config", false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(!HttpSession::refusalFor(row.url).has_value(), row.allowed) << row.url;
}

TEST(HttpSession, URLFormingAndPathExtraction) {
    // compose trims surrounding whitespace and drops one trailing slash from the base, so "//"
    // leaves a double slash; a blank base yields only the path, and a path prefix on the base is
    // kept.
    EXPECT_EQ(ServiceURL::compose(" \nhttps://h.example/ \t", "/config"), "https://h.example/config");
    EXPECT_EQ(ServiceURL::compose("https://h.example//", "/config"), "https://h.example//config");
    EXPECT_EQ(ServiceURL::compose("   ", "/config"), "/config");
    EXPECT_EQ(ServiceURL::compose("https://h.example/api", "/account"), "https://h.example/api/account");
    // pathOf drops the query but keeps the path as written, with no folding of double slashes or
    // dot segments.
    EXPECT_EQ(ServiceURL::pathOf("https://h.example//heartbeat/sort?x=1"), "//heartbeat/sort");
    EXPECT_EQ(ServiceURL::pathOf("https://h.example/a/../heartbeat/sort"), "/a/../heartbeat/sort");
    EXPECT_FALSE(HttpSession::parsesAsURL("/config"));
    EXPECT_FALSE(HttpSession::parsesAsURL("https://h .example/config"));
}

class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server.baseURL() + path;
        r.setHeader("Authorization", "Bearer tok");
        r.timeoutSeconds = 5;
        return r;
    }
    standin::HeartbeatStandIn server{"tok"};
    // The 4096-byte reply limit is the one the body-cap test probes at its exact edge.
    std::shared_ptr<HttpSession> session = std::make_shared<CurlHttpSession>(4096);
};

TEST_F(HttpSessionTest, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
    // The third value is built with an explicit length so the NUL byte stays inside the string.
    for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        auto r = get("/config");
        r.setHeader("X-Device-UUID", bad);
        EXPECT_THROW(session->send(r), HttpTransportError);
    }
    auto r = get("/config");
    r.headers.emplace_back("Bad Name", "x");
    EXPECT_THROW(session->send(r), HttpTransportError);
    // The server saw nothing, so every bad header and header name was refused before any
    // connection.
    EXPECT_TRUE(server.received().empty());
}

TEST_F(HttpSessionTest, RedirectsAreNotFollowed) {
    server.script(
        "GET", "/config",
        {standin::ScriptedReply{302, "", 0, false, "text/plain", {{"Location", server.baseURL() + "/config"}}}});
    auto response = session->send(get("/config"));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(HttpSessionTest, ReplyBodyIsCappedAndHeadersReplaceByName) {
    server.script("GET", "/config", {standin::ScriptedReply{200, std::string(4096, 'x')}});
    // A body of exactly the limit passes, and one byte more throws rather than being truncated.
    EXPECT_EQ(session->send(get("/config")).body.size(), 4096u);
    server.script("GET", "/config", {standin::ScriptedReply{200, std::string(4097, 'x')}});
    EXPECT_THROW(session->send(get("/config")), HttpTransportError);

    HttpRequest r;
    // setHeader replaces by case-insensitive name, keeping the last value, and header() looks up
    // case-insensitively too.
    r.setHeader("accept", "a");
    r.setHeader("Accept", "b");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.header("ACCEPT"), std::optional<std::string>("b"));
}

TEST_F(HttpSessionTest, AStopRequestAbortsATransfer) {
    // The reply never comes in time: only the stop can end the transfer.
    server.script("GET", "/config", {standin::ScriptedReply{200, "{}", 600.0}});
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    // The canceller waits until the server has the request, bounded at 60 seconds, so the stop
    // lands mid-transfer rather than before sending.
    std::jthread canceller([&] {
        while (server.received().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    try {
        session->send(get("/config"), stop.get_token());
        ADD_FAILURE();
    } catch (const HttpTransportError& e) {
        // The "cancelled" text separates a stop from a timeout or other transport failure.
        EXPECT_STREQ(e.what(), "cancelled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(server.received().size(), 1u);
}

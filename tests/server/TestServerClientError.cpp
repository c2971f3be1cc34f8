/*
 * Tests the static helpers of ServerClient and the value type ServerClientError: which status and
 * body pairs count as retryable, how JSON error bodies map to error cases, how cases compare,
 * which count as access denied and how they print, and the item-count suffix taken from a request
 * body. Every test is a table of independent rows fed to static functions, so no state is shared
 * and no call order matters.
 */
#include "server/ServerClient.h"
#include "server/ServerClientError.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using K = ServerClientError::Kind;

TEST(ServerClientError, RetryTestReadsOnlyStatusAndUpstreamCode) {
    struct Case {
        int status;
        const char* body;
        bool retryable;
    };
    const Case cases[] = {
        {503, "<html>Bad gateway</html>", true},
        {500, "", true},
        {599, R"({"error":"too_many_items","max":50,"received":80})", true},
        {422, R"({"error":"sort_deep_upstream_timeout"})", true},
        {200, R"({"error":"sort_upstream_timeout"})", true},
        {200, R"({"\u0065rror":"sort_upstream_timeout"})", true},
        {200, R"({"verdicts":[]})", false},
        {401, R"({"error":"rank_malformed_response"})", true},
        {404, R"({"error":"rank_upstream_timeout","max":"x"})", true},
        {404, R"({"error":"SORT_UPSTREAM_TIMEOUT"})", false},
        {404, R"({"error":7})", false},
        {404, R"({"error":null})", false},
        {600, "", false},
        {499, "not json", false},
        {429, R"(["sort_upstream_timeout"])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerClient::isRetryable(c.status, c.body), c.retryable) << c.status << " " << c.body;
}

// Absent or null "max" and "received" fall back to 50 and 0. An absent "message" on account_paused
// becomes nullopt, and not_allowlisted drops its message. Unknown or wrong-case codes, non-string
// codes, empty objects and non-JSON bodies all map to nullopt.
TEST(ServerClientError, ErrorBodiesMapToCases) {
    struct Case {
        const char* body;
        std::optional<ServerClientError> expected;
    };
    const Case cases[] = {
        {R"({"error":"too_many_items","max":50,"received":80})", ServerClientError::tooManyItems(50, 80)},
        {R"({"error":"too_many_items"})", ServerClientError::tooManyItems(50, 0)},
        {R"({"error":"too_many_items","max":null,"received":null})", ServerClientError::tooManyItems(50, 0)},
        {R"({"error":"account_paused","message":"Billing"})", ServerClientError::accountPaused("Billing")},
        {R"({"error":"account_paused"})", ServerClientError::accountPaused(std::nullopt)},
        {R"({"error":"not_allowlisted","message":"dropped"})", ServerClientError::of(K::notAllowlisted)},
        {R"({"error":"sort_deep_upstream_timeout"})", ServerClientError::of(K::sortDeepUpstreamTimeout)},
        {R"({"error":"rank_malformed_response"})", ServerClientError::of(K::rankMalformedResponse)},
        {R"({"error":"rank_upstream_timeout","max":"50"})", std::nullopt},
        {R"({"error":"ACCOUNT_PAUSED"})", std::nullopt},
        {R"({"error":3})", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
        {"<html></html>", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerClient::mapErrorBody(c.body), c.expected) << c.body;
}

TEST(ServerClientError, EqualityAccessAndDebugDescription) {
    // The status code takes part in equality, and a missing message is not equal to an empty one.
    EXPECT_NE(ServerClientError::serverError(500), ServerClientError::serverError(502));
    EXPECT_EQ(ServerClientError::accountPaused(std::nullopt), ServerClientError::accountPaused(std::nullopt));
    EXPECT_NE(ServerClientError::accountPaused(std::nullopt), ServerClientError::accountPaused(""));
    // Of the kinds checked here, only accountPaused and notAllowlisted report access denied.
    EXPECT_TRUE(ServerClientError::accountPaused("x").isAccessDenied());
    EXPECT_TRUE(ServerClientError::of(K::notAllowlisted).isAccessDenied());
    for (auto k : {K::unauthorized, K::rateLimited, K::sortUpstreamTimeout, K::rankMalformedResponse})
        EXPECT_FALSE(ServerClientError::of(k).isAccessDenied());
    EXPECT_FALSE(ServerClientError::tooManyItems(50, 61).isAccessDenied());

    EXPECT_EQ(ServerClientError::serverError(503).description(), "serverError(503)");
    EXPECT_EQ(ServerClientError::transport("timed out").description(), "transport(\"timed out\")");
    EXPECT_EQ(ServerClientError::transport("a \"q\"\\\n").description(), R"(transport("a \"q\"\\\n"))");
    EXPECT_EQ(ServerClientError::tooManyItems(50, 61).description(), "tooManyItems(max: 50, received: 61)");
    // An optional message prints wrapped as Optional("..."), and a kind without payload prints as
    // its bare name.
    EXPECT_EQ(ServerClientError::accountPaused("m").description(), "accountPaused(Optional(\"m\"))");
    EXPECT_EQ(ServerClientError::of(K::unauthorized).description(), "unauthorized");
}

// The suffix counts the elements of "items" whatever their type, for example 12 numbers give "
// items=12". When "items" is null it counts "candidates" instead. The last rows show an empty
// result when "items" is not an array, or when "candidates" is present but not an array, even
// though "items" is one.
TEST(ServerClientError, ItemCountSuffix) {
    struct Case {
        const char* body;
        const char* suffix;
    };
    const Case cases[] = {
        {R"({"items":[1,2,3,4,5,6,7,8,9,10,11,12]})", " items=12"},
        {R"({"items":[]})", " items=0"},
        {R"({"items":null,"candidates":[{},{}]})", " candidates=2"},
        {R"({"items":[{},1,null]})", " items=3"},
        {R"({"slotAt":"2026-01-01T00:00:00.000Z"})", ""},
        {"", ""},
        {R"({"items":{}})", ""},
        {R"({"items":[1],"candidates":"x"})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerClient::itemCountSuffix(c.body), c.suffix) << c.body;
}

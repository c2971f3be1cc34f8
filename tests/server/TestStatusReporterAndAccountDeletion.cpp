/*
 * Runs StatusReporter and AccountDeletionClient against a local HeartbeatStandIn HTTP server that
 * the fixture starts before each test. The config provider reads the fixture's serverURL and token
 * at each call, so a test can change them between requests on an already constructed client.
 * Replies are queued with server.script, and the requests that arrive are read back with
 * server.received. LogCapture gathers log lines, and warnings() keeps only the warning-level texts
 * so tests can assert on how many warnings there are and how each one starts.
 */
#include "server/AccountDeletionClient.h"
#include "server/StatusReporter.h"

#include "HeartbeatStandIn.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "server/KillSwitchState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using kestrovel::standin::ScriptedReply;
using AK = AccountDeletionError::Kind;

namespace {

// Fills every member the encoder always writes. errorCode, errorMessage, scheduledSlotAt, the
// token totals and costUsd stay unset so tests can add them.
StatusReporter::Payload payload() {
    StatusReporter::Payload p;
    p.runId = "0F6A3C1E-5B7D-4E2A-9C11-3D5E7F9A1B2C";
    p.status = "success";
    p.summary = "3 flagged";
    p.startedAt = "2026-01-01T08:00:00.000Z";
    p.finishedAt = "2026-01-01T08:01:00.000Z";
    p.triggerSource = "manual";
    p.deviceUUID = "APP-UUID";
    p.appVersion = "1.2.3";
    p.buildMode = "shipped";
    return p;
}

class ServiceClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        serverURL = server.baseURL();
    }
    ServiceConfigProvider provider() {
        // Captures this rather than copies, so each request sees the current serverURL and token.
        return [this] { return ServiceConfig{serverURL, token}; };
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.level == LogLevel::warning) out.push_back(l.text);
        return out;
    }

    standin::HeartbeatStandIn server{"tok"};
    std::shared_ptr<HttpSession> session = std::make_shared<CurlHttpSession>();
    std::string serverURL;
    std::optional<std::string> token = "tok";
    test::LogCapture logs;
};

} // namespace

TEST_F(ServiceClientsTest, StatusReportBodyLeavesOutAbsentMembers) {
    // Compared as an exact string, so member order and the omission of every unset optional both
    // matter.
    EXPECT_EQ(StatusReporter::encode(payload()),
              R"({"runId":"0F6A3C1E-5B7D-4E2A-9C11-3D5E7F9A1B2C","status":"success","summary":"3 flagged",)"
              R"("startedAt":"2026-01-01T08:00:00.000Z","finishedAt":"2026-01-01T08:01:00.000Z",)"
              R"("triggerSource":"manual","deviceUUID":"APP-UUID","appVersion":"1.2.3","buildMode":"shipped"})");
    auto p = payload();
    p.errorCode = "server_503";
    p.scheduledSlotAt = "2026-01-01T08:00:00.000Z";
    p.inputTokensTotal = 10;
    p.outputTokensTotal = 2;
    p.costUsd = 0.25;
    auto j = Json::parse(StatusReporter::encode(p));
    EXPECT_EQ(j["inputTokensTotal"], 10);
    EXPECT_EQ(j["costUsd"], 0.25);
    // 9 always-present members plus the 5 optionals set above give 14; errorMessage is the only
    // one of the 15 left out.
    EXPECT_EQ(j.size(), 15u - 1u); // errorMessage absent
}

// The reporter is built before the URL gains a trailing slash, so the provider must be read again
// and the path joined without a doubled slash to still reach /heartbeat/status.
TEST_F(ServiceClientsTest, StatusReportIsSentOnceWithOrWithoutAToken) {
    StatusReporter reporter(provider(), session, 10, nullptr);
    serverURL = server.baseURL() + "/";
    reporter.report(payload());
    token = std::nullopt;
    reporter.report(payload());
    auto got = server.received("/heartbeat/status");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Authorization"), std::optional<std::string>("Bearer tok"));
    EXPECT_EQ(got[0].header("X-Device-UUID"), std::optional<std::string>("APP-UUID"));
    EXPECT_EQ(got[0].header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(got[0].body, StatusReporter::encode(payload()));
    // With no token the Authorization header is left out, but the device UUID header is still
    // sent.
    EXPECT_FALSE(got[1].header("Authorization"));
    EXPECT_EQ(got[1].header("X-Device-UUID"), std::optional<std::string>("APP-UUID"));
    EXPECT_TRUE(warnings().empty());
}

// logs.clear() before each row scopes the warning count to one report. rfind(prefix, 0) == 0
// checks that the warning starts with the prefix.
TEST_F(ServiceClientsTest, StatusReportFailuresAreOneWarningAtMost) {
    StatusReporter reporter(provider(), session, 10, nullptr);
    struct Row {
        ScriptedReply reply;
        std::string warningPrefix; // empty: no warning
    };
    ScriptedReply drop{200, std::string(16, ' ')};
    drop.dropConnection = true;
    std::vector<Row> rows = {
        {{500, "<html>err</html>"}, "[telemetry] status POST returned 500"},
        {{400, ""}, "[telemetry] status POST returned 400"},
        {{399, ""}, ""},
        {{204, ""}, ""},
        {drop, "[telemetry] status POST failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply.status);
        logs.clear();
        server.script("POST", "/heartbeat/status", {row.reply});
        reporter.report(payload());
        auto w = warnings();
        if (row.warningPrefix.empty()) {
            EXPECT_TRUE(w.empty());
        } else {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].rfind(row.warningPrefix, 0), 0u) << w[0];
        }
    }
    logs.clear();
    auto bad = payload();
    // JSON has no infinity, so encoding fails before any request and logs an "encode failed"
    // warning instead.
    bad.costUsd = std::numeric_limits<double>::infinity();
    reporter.report(bad);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].rfind("[telemetry] status encode failed: ", 0), 0u);

    // Empty or unusable server URLs: nothing sent, nothing logged.
    server.clearReceived();
    logs.clear();
    // An empty or blank URL is skipped silently: no request and no warning.
    for (std::string url : {"", "   "}) {
        serverURL = url;
        reporter.report(payload());
    }
    EXPECT_TRUE(server.received().empty());
    EXPECT_TRUE(warnings().empty());
}

// A device UUID holding CR LF must stop the request before it reaches the server. It is logged as
// a single POST failure, not as an encode failure.
TEST_F(ServiceClientsTest, StatusReportHeaderWithALineBreakIsRefused) {
    StatusReporter reporter(provider(), session, 10, nullptr);
    auto p = payload();
    p.deviceUUID = "X\r\nAuthorization: Bearer stolen";
    reporter.report(p);
    EXPECT_TRUE(server.received().empty());
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].rfind("[telemetry] status POST failed: ", 0), 0u);
}

// Each row scripts one reply, and the received count equals the row count, so each deleteAccount
// sends exactly one request with no retry. Any status from 200 to 299 succeeds whatever the body,
// 401 becomes unauthorized, and every other status becomes serverError with its code.
TEST_F(ServiceClientsTest, AccountDeletionOutcomesAndUserTexts) {
    AccountDeletionClient client(provider(), session, 60, nullptr);
    auto outcome = [&]() -> std::optional<AccountDeletionError> {
        try {
            client.deleteAccount();
        } catch (const AccountDeletionError& e) {
            return e;
        }
        return std::nullopt;
    };
    struct Row {
        ScriptedReply reply;
        std::optional<AccountDeletionError> error;
    };
    std::vector<Row> rows = {
        {{200, "whatever"}, std::nullopt},
        {{204, ""}, std::nullopt},
        {{299, ""}, std::nullopt},
        {{300, ""}, AccountDeletionError::serverError(300)},
        {{403, ""}, AccountDeletionError::serverError(403)},
        {{401, ""}, AccountDeletionError::unauthorized()},
        {{503, "<html/>"}, AccountDeletionError::serverError(503)},
    };
    for (const auto& row : rows) {
        server.script("DELETE", "/account", {row.reply});
        EXPECT_EQ(outcome(), row.error) << row.reply.status;
    }
    auto got = server.received("/account");
    ASSERT_EQ(got.size(), rows.size());
    EXPECT_EQ(got[0].method, "DELETE");
    EXPECT_EQ(got[0].header("Authorization"), std::optional<std::string>("Bearer tok"));
    // The DELETE carries the bearer token but no Content-Type and no body.
    EXPECT_FALSE(got[0].header("Content-Type"));
    EXPECT_TRUE(got[0].body.empty());

    EXPECT_EQ(AccountDeletionError::serverError(403).userFacingMessage(),
              std::string("The server couldn't delete your account (error 403). Nothing was deleted \xE2\x80\x94 try "
                          "again, or email ") +
                  kestrovelSupportEmail + ".");
    EXPECT_EQ(AccountDeletionError::unauthorized().userFacingMessage(),
              "Your session expired. Sign in again, then retry.");
    // The transport text is inserted as given and followed by a period, hence the doubled period
    // here.
    EXPECT_EQ(AccountDeletionError::transport("The network is offline.").userFacingMessage(),
              "Couldn't reach the server: The network is offline.. Nothing was deleted.");
    EXPECT_EQ(AccountDeletionError::notConfigured("x").userFacingMessage(),
              "Kestrovel isn't connected to the server. Sign in and try again.");
}

// Configuration errors are raised before any request, as the empty received list confirms. An
// empty URL is reported before a missing token, and an empty token counts as missing.
TEST_F(ServiceClientsTest, AccountDeletionConfigurationAndTransportFailures) {
    AccountDeletionClient client(provider(), session, 60, nullptr);
    auto outcome = [&]() -> std::optional<AccountDeletionError> {
        try {
            client.deleteAccount();
        } catch (const AccountDeletionError& e) {
            return e;
        }
        return std::nullopt;
    };
    struct Row {
        std::string url;
        std::optional<std::string> token;
        AccountDeletionError expected;
    };
    std::vector<Row> rows = {
        {"", std::nullopt, AccountDeletionError::notConfigured("serverURL is empty")},
        {serverURL, std::nullopt, AccountDeletionError::notConfigured("accessToken is missing")},
        {serverURL, "", AccountDeletionError::notConfigured("accessToken is missing")},
        {" \n", "tok", AccountDeletionError::notConfigured("invalid URL: /account")},
    };
    for (const auto& row : rows) {
        serverURL = row.url;
        token = row.token;
        EXPECT_EQ(outcome(), row.expected);
    }
    EXPECT_TRUE(server.received().empty());

    serverURL = server.baseURL() + "/api/";
    token = "tok";
    EXPECT_EQ(outcome(), AccountDeletionError::serverError(404));
    // An unreachable host gives the transport kind, whose message starts with the fixed prefix.
    serverURL = "http://example.com";
    auto e = outcome();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorKind(), AK::transport);
    EXPECT_EQ(e->userFacingMessage().rfind("Couldn't reach the server: ", 0), 0u);
}

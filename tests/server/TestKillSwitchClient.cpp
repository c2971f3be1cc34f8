/*
 * Tests the kill-switch config record, the access-denied states built from service error codes,
 * and KillSwitchClient fetching /config from a scripted local server. KillSwitchState decoding
 * requires a boolean heartbeats_enabled and ignores unknown keys, and its displayReason trims the
 * reason and shortens it by characters. The fixture builds a fresh client on each call from the
 * current serverURL and token, so tests change those fields and then call fetchError. fetchError
 * returns the thrown KillSwitchClientError, or nothing on success. Tables map each scripted status
 * and body to the expected state or error.
 */
#include "server/KillSwitchClient.h"

#include "HeartbeatStandIn.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using kestrovel::standin::ScriptedReply;
using K = KillSwitchClientError::Kind;

namespace {
// UTF-8 byte sequences that shortened reasons and access messages are expected to contain.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kDash = "\xE2\x80\x94";
} // namespace

TEST(KillSwitchState, DecodesStrictlyAndIgnoresUnknownKeys) {
    auto s = decodeBody<KillSwitchState>(R"({"heartbeats_enabled":false,"other":[1]})");
    EXPECT_EQ(s, (KillSwitchState{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    // With no reason set, displayReason is empty whatever the limit.
    EXPECT_FALSE(s.displayReason(120));
    auto full = decodeBody<KillSwitchState>(
        R"({"heartbeats_enabled":true,"kill_switch_reason":"r","min_version":"2.0","message":"m","sort_provider":"morvanta"})");
    EXPECT_TRUE(full.usesMorvantaSort());
    EXPECT_EQ(
        encodeBody(full),
        R"({"heartbeats_enabled":true,"kill_switch_reason":"r","min_version":"2.0","message":"m","sort_provider":"morvanta"})");
    // A missing, null or non-boolean required flag, a wrongly typed optional text, an empty body
    // and a top-level array all fail.
    for (const char* bad : {"{}", R"({"heartbeats_enabled":null})", R"({"heartbeats_enabled":"true"})",
                            R"({"heartbeats_enabled":true,"message":5})", "", "[]"})
        EXPECT_THROW(decodeBody<KillSwitchState>(bad), JSONDecodingError) << bad;
}

TEST(KillSwitchState, MorvantaSortIsAnExactMatch) {
    // The provider match is exact: a different case or a leading blank gives false, and so does an
    // unset provider.
    for (auto [provider, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"morvanta", true}, {"Morvanta", false}, {" morvanta", false}, {std::nullopt, false}}) {
        KillSwitchState s;
        s.sortProvider = provider;
        EXPECT_EQ(s.usesMorvantaSort(), expected) << provider.value_or("<none>");
    }
}

TEST(KillSwitchState, DisplayReasonTrimsAndCutsByCharacters) {
    auto reason = [](std::optional<std::string> r, std::size_t max) {
        KillSwitchState s;
        s.killSwitchReason = std::move(r);
        // message is set so the results show displayReason reads only killSwitchReason.
        s.message = "never shown";
        return s.displayReason(max);
    };
    // A trimmed reason of at most max characters is kept; a longer one keeps max minus one
    // characters plus the ellipsis, so 121 'a' with 120 gives 119 'a', and "ab" with 1 gives the
    // ellipsis alone.
    std::string s120(120, 'a'), s121(121, 'a');
    std::string emoji;
    for (int i = 0; i < 130; ++i)
        emoji += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // thumbs up with skin tone
    std::string emoji119;
    for (int i = 0; i < 119; ++i)
        emoji119 += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

    EXPECT_FALSE(reason(std::nullopt, 120));
    EXPECT_FALSE(reason(" \n\t ", 120));
    EXPECT_EQ(reason("  Maintenance\n", 120), std::optional<std::string>("Maintenance"));
    EXPECT_EQ(reason(s120, 120), s120);
    EXPECT_EQ(reason(s121, 120), std::string(119, 'a') + kEllipsis);
    EXPECT_EQ(reason("ab", 1), kEllipsis);
    EXPECT_EQ(reason("a", 1), std::optional<std::string>("a"));
    // Each repeated pair counts as one character, so 130 repeats cut to 119 plus the ellipsis and
    // no pair is split.
    EXPECT_EQ(reason(emoji, 120), emoji119 + kEllipsis);
    // Trimming happens before the cut, not after it: "abc def" is 7 characters over the limit of
    // 5, leaving "abc " and the ellipsis.
    EXPECT_EQ(reason("abc def", 5), "abc " + kEllipsis); // the blank before the cut stays
}

TEST(ServerAccessState, CodesAndUserTexts) {
    // Codes match exactly, and the message is ignored for not_allowlisted; an unknown or
    // differently cased code yields no state.
    EXPECT_EQ(ServerAccessState::from("not_allowlisted", "dropped"), ServerAccessState::notAllowlisted());
    EXPECT_EQ(ServerAccessState::from("account_paused", std::nullopt), ServerAccessState::paused(std::nullopt));
    EXPECT_FALSE(ServerAccessState::from("ACCOUNT_PAUSED", std::nullopt));
    EXPECT_FALSE(ServerAccessState::from("paused", std::nullopt));

    // A paused state with no message or a blank one shows this fixed text; a non-blank message is
    // trimmed and shown instead.
    const std::string pausedText = "Your account is paused " + kDash + " contact " + kestrovelSupportEmail;
    EXPECT_EQ(ServerAccessState::paused(std::nullopt).popoverMessage(), pausedText);
    EXPECT_EQ(ServerAccessState::paused("   ").popoverMessage(), pausedText);
    EXPECT_EQ(ServerAccessState::paused("  Billing issue \n").popoverMessage(),
              std::optional<std::string>("Billing issue"));
    EXPECT_EQ(ServerAccessState::notAllowlisted().popoverMessage(),
              "This account can't use Kestrovel right now " + kDash + " " + kestrovelSupportEmail);
    EXPECT_FALSE(ServerAccessState::allowed().popoverMessage());
    EXPECT_FALSE(ServerAccessState::allowed().isDenied());
    EXPECT_TRUE(ServerAccessState::paused("x").isDenied());
    EXPECT_TRUE(ServerAccessState::notAllowlisted().isDenied());
    // The message is part of equality for paused states.
    EXPECT_NE(ServerAccessState::paused("a"), ServerAccessState::paused(std::nullopt));
}

class KillSwitchClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        serverURL = server.baseURL();
    }
    KillSwitchClient client() {
        // The lambda reads serverURL and token when a fetch runs, so a test can change them
        // between calls.
        return KillSwitchClient([this] { return ServiceConfig{serverURL, token}; }, session, 15, nullptr);
    }
    std::optional<KillSwitchClientError> fetchError() {
        try {
            client().fetchConfig();
        } catch (const KillSwitchClientError& e) {
            return e;
        }
        return std::nullopt;
    }

    standin::HeartbeatStandIn server{"tok"};
    std::shared_ptr<HttpSession> session = std::make_shared<CurlHttpSession>();
    std::string serverURL;
    std::optional<std::string> token = "tok";
};

TEST_F(KillSwitchClientTest, RepliesMapToStateOrError) {
    struct Row {
        ScriptedReply reply;
        std::optional<KillSwitchClientError> error;
    };
    // A 403 becomes accessDenied only for an exactly known error code and is otherwise
    // serverError(403); 401 is unauthorized whatever the body; other non-success statuses, 302
    // included, become serverError with that status.
    std::vector<Row> rows = {
        {{200, R"({"heartbeats_enabled":false,"kill_switch_reason":"down"})"}, std::nullopt},
        {{200, ""}, KillSwitchClientError::decoding("")},
        {{200, "<html>maintenance</html>"}, KillSwitchClientError::decoding("")},
        {{403, R"({"error":"account_paused"})"},
         KillSwitchClientError::accessDenied(ServerAccessState::paused(std::nullopt))},
        {{403, R"({"error":"account_paused","message":"m"})"},
         KillSwitchClientError::accessDenied(ServerAccessState::paused("m"))},
        {{403, R"({"error":"not_allowlisted","message":"m"})"},
         KillSwitchClientError::accessDenied(ServerAccessState::notAllowlisted())},
        {{403, "forbidden"}, KillSwitchClientError::serverError(403)},
        {{403, R"({"message":"m"})"}, KillSwitchClientError::serverError(403)},
        {{403, R"({"error":"ACCOUNT_PAUSED"})"}, KillSwitchClientError::serverError(403)},
        {{401, R"({"error":"account_paused"})"}, KillSwitchClientError::unauthorized()},
        {{500, ""}, KillSwitchClientError::serverError(500)},
        {{302, ""}, KillSwitchClientError::serverError(302)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply.status);
        SCOPED_TRACE(row.reply.body);
        server.script("GET", "/config", {row.reply});
        auto e = fetchError();
        ASSERT_EQ(e.has_value(), row.error.has_value());
        if (!e) continue;
        // Decoding errors are compared by kind only, because their text comes from the decoder.
        if (row.error->errorKind() == K::decoding)
            EXPECT_EQ(e->errorKind(), K::decoding);
        else
            EXPECT_EQ(*e, *row.error) << e->kind() << " " << e->status();
    }
    server.script("GET", "/config", {{200, R"({"heartbeats_enabled":false})"}});
    EXPECT_FALSE(client().fetchConfig().heartbeatsEnabled);
}

TEST_F(KillSwitchClientTest, RequestCarriesOnlyAcceptAndAuthorizationOfItsOwn) {
    // Surrounding blanks and the trailing slash are trimmed, so the request still goes to /config.
    serverURL = " " + server.baseURL() + "/\n";
    EXPECT_TRUE(client().fetchConfig().heartbeatsEnabled);
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, "/config");
    EXPECT_EQ(got[0].header("Accept"), std::optional<std::string>("application/json"));
    EXPECT_EQ(got[0].header("Authorization"), std::optional<std::string>("Bearer tok"));
    // The GET carries no content type, no device header and no body.
    EXPECT_FALSE(got[0].header("Content-Type"));
    EXPECT_FALSE(got[0].header("X-Device-Id"));
    EXPECT_TRUE(got[0].body.empty());
}

TEST_F(KillSwitchClientTest, ConfigurationFailures) {
    struct Row {
        std::string url;
        std::optional<std::string> token;
        KillSwitchClientError expected;
    };
    std::vector<Row> rows = {
        {"", std::nullopt, KillSwitchClientError::notConfigured("serverURL is empty")},
        {serverURL, std::nullopt, KillSwitchClientError::notConfigured("accessToken is missing")},
        {serverURL, "", KillSwitchClientError::notConfigured("accessToken is missing")},
        {"  ", "tok", KillSwitchClientError::invalidURL("/config")},
    };
    for (const auto& row : rows) {
        serverURL = row.url;
        token = row.token;
        EXPECT_EQ(fetchError(), row.expected) << row.url;
    }
    // None of the configuration failures reached the server.
    EXPECT_TRUE(server.received().empty());

    // compose drops only one of the two slashes, so the server sees "//config".
    serverURL = server.baseURL() + "//";
    token = "  tok"; // sent unchanged, and refused by the service
    EXPECT_EQ(fetchError(), KillSwitchClientError::unauthorized());
    EXPECT_EQ(server.received().at(0).path, "//config");
    EXPECT_EQ(server.received().at(0).header("Authorization"), std::optional<std::string>("Bearer   tok"));

    // Plain http to a non-loopback host is refused by the session, and the client reports that as
    // a transport error.
    serverURL = "http://example.com";
    token = "tok";
    auto e = fetchError();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorKind(), K::transport);
}

TEST_F(KillSwitchClientTest, DroppedConnectionIsATransportFailure) {
    ScriptedReply r{200, std::string(32, ' ')};
    // A connection dropped during the reply also surfaces as a transport error, and it carries a
    // non-empty text.
    r.dropConnection = true;
    server.script("GET", "/config", {r});
    auto e = fetchError();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorKind(), K::transport);
    EXPECT_FALSE(e->text().empty());
}

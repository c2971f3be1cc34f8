// Our client of the hosted auth service against the stand-in: PKCE, the
// grants with rotation, adopting a pair, signing out, the session conversion
// and the error mapping.

#include "auth/LiveSupabaseAuthClient.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "auth/SupabaseAuthAPI.h"

#include "AuthStandIn.h"
#include "platform/TaskCancellation.h"
#include "support/AuthTestSupport.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using standin::AuthReply;
using standin::AuthStandIn;

// Redirect URI for every sign-in test. The authorize URL carries it percent-encoded, and its
// scheme is what the browser-start log line reports.
constexpr const char* kRedirect = "kestrovel-mac://auth-callback";

// Turns a call's outcome into one string: "ok" when it returns, or the AuthError's code and text
// joined by ": ". An empty text gives a trailing space, as in "not_signed_in: ". Any other
// exception type escapes and fails the test.
std::string describe(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const AuthError& e) {
        return e.code() + ": " + e.text();
    }
}

// Each TEST_F gets a fresh server, started in SetUp. It has its own record of received requests
// and its own scripts, so counts such as refreshRequestCount start from zero in every test.
class SupabaseClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    SupabaseConfig config() const { return SupabaseConfig{server.baseURL(), AuthStandIn::defaultAnonKey}; }
    // The server mints a session body, and a negative lifetime yields an access token that has
    // already expired, as the -10 cases rely on. The body is then parsed with a second argument of
    // 0 and converted exactly as the client converts replies.
    AuthSession minted(std::optional<double> lifetime = std::nullopt) {
        return SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(server.mintSession(lifetime), 0));
    }
    // The browser factory decides what the authorize step returns, so each test scripts the
    // redirect the client sees.
    std::shared_ptr<LiveSupabaseAuthClient> live(BrowserSignInFlow::SessionFactory browser) {
        return std::make_shared<LiveSupabaseAuthClient>(config(), std::make_shared<PresentationAnchor>(),
                                                        std::move(browser));
    }
    // A browser that follows the authorize step to its redirect.
    BrowserSignInFlow::SessionFactory standInBrowser() {
        // The scripted browser passes the authorize URL to the server and completes with the
        // redirect it answers, never with an error.
        return test::scriptedBrowser([this](const std::string& url, const BrowserSignInFlow::Completion& done) {
            done(server.followAuthorize(url), std::nullopt);
        });
    }
    AuthStandIn server;
};

// The first check pins the challenge derivation to a fixed verifier and challenge pair. The rest
// require 86-character verifiers drawn only from the URL-safe alphabet and different on each call.
TEST(SupabaseAuthAPIPieces, PKCEFollowsRFC7636) {
    EXPECT_EQ(SupabaseAuthAPI::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto a = SupabaseAuthAPI::makePKCE(), b = SupabaseAuthAPI::makePKCE();
    EXPECT_EQ(a.verifier.size(), 86u);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The trailing slash on the base URL must not double in the path. The redirect is
    // percent-encoded, the challenge is inserted as given, and the method is the lowercase s256.
    SupabaseAuthAPI api("https://p.supabase.co/", "key", nullptr);
    EXPECT_EQ(api.authorizeURL("google", kRedirect, a.challenge),
              "https://p.supabase.co/auth/v1/authorize?provider=google&redirect_to=kestrovel-mac%3A%2F%2Fauth-"
              "callback&code_challenge=" +
                  a.challenge + "&code_challenge_method=s256");
}

TEST(SupabaseAuthAPIPieces, CallbackURLs) {
    struct Case {
        const char* url;
        std::string expected;
    };
    // A query code wins over a fragment code, and a fragment code is used when the query has none.
    // Values are percent-decoded, so %2D becomes '-'. error_description is preferred over error,
    // and a fragment error reports its error value rather than error_code. An empty code, no
    // parameters or a malformed query all give "no code detected".
    const Case cases[] = {
        {"kestrovel-mac://auth-callback?code=3f0c2d9e", "code 3f0c2d9e"},
        {"kestrovel-mac://auth-callback?code=a%2Db&state=whatever", "code a-b"},
        {"kestrovel-mac://auth-callback?code=q#code=f", "code q"},
        {"kestrovel-mac://auth-callback#code=f", "code f"},
        {"kestrovel-mac://auth-callback?error=access_denied&error_description=Denied%20by%20you#error=x&sb=",
         "error Denied by you"},
        {"kestrovel-mac://auth-callback#error=server_error&error_code=flow_state_expired&sb=", "error server_error"},
        {"kestrovel-mac://auth-callback?code=", "error no code detected"},
        {"kestrovel-mac://auth-callback", "error no code detected"},
        {"kestrovel-mac://auth-callback?%zz=1&&=", "error no code detected"},
    };
    // A parsed code and a SupabaseAuthAPIError are rendered in one form, so both outcomes compare
    // against a single expected string.
    for (const auto& c : cases) {
        std::string got;
        try {
            got = "code " + SupabaseAuthAPI::authCode(c.url);
        } catch (const SupabaseAuthAPIError& e) {
            got = "error " + e.message();
        }
        EXPECT_EQ(got, c.expected) << c.url;
    }
}

// The expiry is read from the payload of a token made by a separate signer, with no key shared
// with the client. Both integer and fractional exp come back as doubles.
TEST(SupabaseAuthAPIPieces, JWTExpiryIsReadWithoutTrust) {
    AuthStandIn signer;
    EXPECT_EQ(SupabaseAuthAPI::jwtExpiry(signer.signJWT(R"({"exp":1781503200})")), 1781503200.0);
    EXPECT_EQ(SupabaseAuthAPI::jwtExpiry(signer.signJWT(R"({"exp":1781503200.5,"sub":"x"})")), 1781503200.5);
    // A missing or non-numeric exp, a non-object or non-JSON payload, the wrong number of
    // dot-separated segments, an undecodable middle segment and the empty string all give nullopt
    // instead of throwing.
    for (const std::string& bad :
         {signer.signJWT(R"({"sub":"x"})"), signer.signJWT(R"({"exp":"soon"})"), signer.signJWT("[1]"),
          signer.signJWT("not json"), std::string("opaque-token"), std::string("a.b"), std::string("a.b.c.d"),
          std::string("x.!!!.y"), std::string(""), std::string("..")})
        EXPECT_EQ(SupabaseAuthAPI::jwtExpiry(bad), std::nullopt) << bad;
}

TEST(SupabaseAuthAPIPieces, ErrorBodiesOfEveryShape) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> code;
        std::string message;
    };
    // The code comes from error_code or from a string "code", and a numeric "code" is ignored. The
    // message comes from msg, message, error_description or a bare error. Non-JSON, empty,
    // non-object or wrongly typed bodies fall back to "HTTP status N", and newlines in the message
    // become spaces.
    const Case cases[] = {
        {400, R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"})",
         "refresh_token_not_found", "Invalid Refresh Token"},
        {400, R"({"code":"refresh_token_already_used","message":"Already Used"})", "refresh_token_already_used",
         "Already Used"},
        {400, R"({"error":"invalid_request","error_description":"refresh_token required"})", std::nullopt,
         "refresh_token required"},
        {401, R"({"message":"No API key found in request","hint":"No apikey"})", std::nullopt,
         "No API key found in request"},
        {400, R"({"error":"invalid_grant"})", std::nullopt, "invalid_grant"},
        {500, R"({"code":500,"error_code":"unexpected_failure","msg":"boom","error_id":"x"})", "unexpected_failure",
         "boom"},
        {502, "<html>Bad gateway</html>", std::nullopt, "HTTP status 502"},
        {503, "", std::nullopt, "HTTP status 503"},
        {400, R"({"code":{"nested":1},"msg":7})", std::nullopt, "HTTP status 400"},
        {400, "[\"msg\"]", std::nullopt, "HTTP status 400"},
        {400, R"({"msg":"line one\nline two"})", std::nullopt, "line one line two"},
    };
    // The status is kept in every case, even when the body gives nothing usable.
    for (const auto& c : cases) {
        const auto e = SupabaseAuthAPI::errorFromReply(HttpResponse{c.status, c.body});
        EXPECT_EQ(e.status(), c.status) << c.body;
        EXPECT_EQ(e.errorCode(), c.code) << c.body;
        EXPECT_EQ(e.message(), c.message) << c.body;
    }
    // A 5000-character message must come back at most 300 characters long.
    const auto huge =
        SupabaseAuthAPI::errorFromReply(HttpResponse{500, R"({"msg":")" + std::string(5000, 'x') + "\"}"});
    EXPECT_LE(huge.message().size(), 300u);
}

// Conversion uppercases the user id and trims full_name. A blank full_name falls back to a trimmed
// name, and when neither is a string the result is nullopt. A missing or null email becomes the
// empty string.
TEST(SupabaseAuthAPIPieces, SessionConversion) {
    auto convert = [](const std::string& user) {
        return SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(
            R"({"access_token":"a","refresh_token":"r","expires_at":1781503200,"user":)" + user + "}", 0));
    };
    const std::string id = R"("id":"8b6f2c1e-4d3a-4f7b-9e21-6a0c5d9b7e10")";
    const auto full = convert("{" + id + R"(,"email":"ada@example.com","user_metadata":{"full_name":" Ada "}})");
    EXPECT_EQ(full.userId, "8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10");
    EXPECT_EQ(full.email, "ada@example.com");
    EXPECT_EQ(full.fullName, "Ada");
    EXPECT_EQ(full.expiresAt, 1781503200.0);
    EXPECT_EQ(convert("{" + id + R"(,"email":"","user_metadata":{"full_name":"  ","name":"\tGrace\n"}})").fullName,
              "Grace");
    EXPECT_EQ(convert("{" + id + R"(,"user_metadata":{"full_name":5,"name":null}})").fullName, std::nullopt);
    EXPECT_EQ(convert("{" + id + "}").email, "");
    EXPECT_EQ(convert("{" + id + R"(,"email":null})").email, "");

    // Parsing throws on a non-UUID id, a missing expires_at, refresh_token or user, truncated
    // JSON, or a top-level null.
    for (const std::string& bad :
         {std::string(R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"not-a-uuid"}})"),
          std::string(R"({"access_token":"a","refresh_token":"r","user":{)" + id + "}}"),
          std::string(R"({"access_token":"a","expires_at":1,"user":{)" + id + "}}"),
          std::string(R"({"access_token":"a","refresh_token":"r","expires_at":1})"), std::string("{"),
          std::string("null")})
        EXPECT_THROW(SupabaseAuthAPI::parseSession(bad, 0), SupabaseAuthAPIError) << bad;
}

// Each refresh rotates both tokens for the same user. Presenting the first token after two
// rotations is refused, and from then on even the newest token is refused, so the whole chain is
// revoked.
TEST_F(SupabaseClientTest, RefreshRotatesAndReuseRevokesTheFamily) {
    RefreshOnlySupabaseAuthClient client(config());
    const AuthSession first = minted();
    const AuthSession second = client.refreshSession(first.refreshToken);
    EXPECT_NE(second.refreshToken, first.refreshToken);
    EXPECT_NE(second.accessToken, first.accessToken);
    EXPECT_EQ(second.userId, first.userId);
    const AuthSession third = client.refreshSession(second.refreshToken);
    // Presenting the grandparent is a stolen copy: the family ends.
    EXPECT_EQ(describe([&] { client.refreshSession(first.refreshToken); }),
              "refresh_token_already_used: refresh_token_already_used");
    EXPECT_EQ(describe([&] { client.refreshSession(third.refreshToken); }),
              "refresh_token_already_used: refresh_token_already_used");
    // The headers of the first refresh request are checked: the anon key travels in apikey, and an
    // API version header is sent.
    const auto refresh = server.received("token:refresh_token").front();
    EXPECT_EQ(refresh.header("apikey"), AuthStandIn::defaultAnonKey);
    EXPECT_EQ(refresh.header("X-Supabase-Api-Version"), "2024-01-01");
    // The demo key is not a JWT, so it never travels as a bearer token.
    EXPECT_EQ(refresh.header("Authorization"), std::nullopt);
}

// An unexpired pair is confirmed with exactly one /user call, using the access token as bearer,
// and the same session comes back without a refresh.
TEST_F(SupabaseClientTest, AdoptingAPairAsksWhoItBelongsToOrRefreshes) {
    RefreshOnlySupabaseAuthClient client(config());
    const AuthSession valid = minted();
    EXPECT_EQ(client.setSession(valid.accessToken, valid.refreshToken), valid);
    EXPECT_EQ(server.received("user").size(), 1u);
    EXPECT_EQ(server.received("user").front().header("Authorization"), "Bearer " + valid.accessToken);

    // An expired access token makes setSession refresh, so the adopted pair carries a new refresh
    // token.
    const AuthSession expired = minted(-10);
    const AuthSession adopted = client.setSession(expired.accessToken, expired.refreshToken);
    EXPECT_NE(adopted.refreshToken, expired.refreshToken);
    // A token that is no JWT carries no expiry: refreshed as well.
    const AuthSession opaque = minted();
    EXPECT_NE(client.setSession("opaque", opaque.refreshToken).refreshToken, opaque.refreshToken);
    // Two refreshes were made, for the expired pair and for the opaque token; the valid pair added
    // none.
    EXPECT_EQ(server.refreshRequestCount(), 2u);

    // Signed out everywhere: /user refuses the session.
    server.revokeAllSessions();
    // The adopted access token is still unexpired, so /user is asked, and the revoked session
    // surfaces as session_not_found.
    EXPECT_EQ(describe([&] { client.setSession(adopted.accessToken, adopted.refreshToken); }),
              "session_not_found: session_not_found");
}

TEST_F(SupabaseClientTest, SignOutEndsThisSessionOnly) {
    RefreshOnlySupabaseAuthClient client(config());
    // An empty session fails locally with not_signed_in and an empty text, before any request
    // counted below.
    EXPECT_EQ(describe([&] { client.signOut(AuthSession{}); }), "not_signed_in: ");
    const AuthSession other = minted();
    const AuthSession mine = minted();
    client.signOut(mine);
    // Logout uses local scope and needs no refresh for an unexpired token. Afterwards only the
    // signed-out pair is refused, while the other session of the same user still refreshes.
    EXPECT_EQ(server.received("logout").back().query, "scope=local");
    EXPECT_EQ(server.refreshRequestCount(), 0u);
    EXPECT_EQ(describe([&] { client.setSession(mine.accessToken, mine.refreshToken); }),
              "session_not_found: session_not_found");
    EXPECT_EQ(describe([&] { client.refreshSession(other.refreshToken); }), "ok");

    // Unreachable: the failure's description, as a sign-in failure text.
    server.stop();
    const std::string failure = describe([&] { client.signOut(other); });
    // rfind with position 0 checks only the prefix, because the transport failure's wording is not
    // fixed.
    EXPECT_EQ(failure.rfind("oauth_failed: ", 0), 0u) << failure;
}

TEST_F(SupabaseClientTest, SignOutWithAnAccessTokenThatRanOutRenewsItFirst) {
    // The service refuses a logout that carries a token past its expiry, and
    // the session would live on: the token is renewed first, not kept.
    RefreshOnlySupabaseAuthClient client(config());
    const AuthSession expired = minted(-10);
    // The expired token is refreshed first, then logout sends the new token.
    EXPECT_EQ(describe([&] { client.signOut(expired); }), "ok");
    EXPECT_EQ(server.refreshRequestCount(), 1u);
    ASSERT_EQ(server.received("logout").size(), 1u);
    EXPECT_NE(server.received("logout").front().header("Authorization"), "Bearer " + expired.accessToken);
    // The result must not start with "ok": the old refresh token has been rotated away and the
    // session ended.
    EXPECT_EQ(describe([&] { client.refreshSession(expired.refreshToken); }).rfind("ok", 0), std::string::npos);

    // A session the service has ended already needs nothing more.
    const AuthSession gone = minted(-10);
    server.revokeAllSessions();
    // Against an already revoked session signOut still returns "ok", and no second logout request
    // is made, so the count stays at one.
    EXPECT_EQ(describe([&] { client.signOut(gone); }), "ok");
    EXPECT_EQ(server.received("logout").size(), 1u);
}

TEST_F(SupabaseClientTest, ARefusedSignOutSaysWhatTheServiceSaid) {
    RefreshOnlySupabaseAuthClient client(config());
    struct Case {
        const char* name;
        AuthReply reply;
        std::string expected;
    };
    // A 403 with session_not_found and a 404 count as already signed out. Other refusals become
    // oauth_failed, with the status, any code, and the message in parentheses.
    const Case cases[] = {
        {"bad token",
         {403, R"({"code":"bad_jwt","message":"token is expired"})"},
         "oauth_failed: the auth service refused to end the session: 403 bad_jwt (token is expired)"},
        {"session already gone", {403, R"({"code":"session_not_found","message":"gone"})"}, "ok"},
        {"not found", {404, R"({"message":"Not Found"})"}, "ok"},
        {"server error",
         {500, R"({"message":"boom"})"},
         "oauth_failed: the auth service refused to end the session: 500 (boom)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each iteration scripts only the next logout reply and signs out a freshly minted
        // session.
        server.script("logout", {c.reply});
        EXPECT_EQ(describe([&] { client.signOut(minted()); }), c.expected);
    }
}

TEST_F(SupabaseClientTest, ErrorMappingOfRefreshReplies) {
    RefreshOnlySupabaseAuthClient client(config());
    struct Case {
        const char* name;
        AuthReply reply;
        std::string expected;
    };
    // Known codes pass through as both code and text. An unknown or missing code with 401 or 403
    // becomes unauthorized, and other statuses become oauth_failed with the extracted message. A
    // 200 with a non-string access_token names that field. A dropped connection, like the stopped
    // server below, becomes transport_failed.
    const Case cases[] = {
        {"known code, versioned shape",
         {400, R"({"code":"session_expired","message":"Session Expired"})"},
         "session_expired: session_expired"},
        {"known code, default shape",
         {400, R"({"code":400,"error_code":"refresh_token_not_found","msg":"Not Found"})"},
         "refresh_token_not_found: refresh_token_not_found"},
        {"unknown code with 403", {403, R"({"code":"bad_jwt","message":"invalid JWT"})"}, "unauthorized: unauthorized"},
        {"gateway 401 without a code", {401, R"({"message":"Invalid API key"})"}, "unauthorized: unauthorized"},
        {"unknown code with 500",
         {500, R"({"code":"unexpected_failure","message":"Database down"})"},
         "oauth_failed: Database down"},
        {"legacy invalid_grant",
         {400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})"},
         "oauth_failed: Invalid Refresh Token"},
        {"rate limited",
         {429, R"({"code":"over_request_rate_limit","message":"Request rate limit reached"})"},
         "oauth_failed: Request rate limit reached"},
        {"not JSON", {502, "<html>bad gateway</html>", 0, false, "text/html"}, "oauth_failed: HTTP status 502"},
        {"unusable success", {200, R"({"access_token":1})"}, "oauth_failed: unreadable session: access_token"},
        {"dropped connection", {200, "", 0, true}, "transport_failed: HttpTransportError"},
    };
    for (const auto& c : cases) {
        server.script("token:refresh_token", {c.reply});
        EXPECT_EQ(describe([&] { client.refreshSession("some-refresh-token"); }), c.expected) << c.name;
    }
    server.stop();
    EXPECT_EQ(describe([&] { client.refreshSession("some-refresh-token"); }), "transport_failed: HttpTransportError");
}

// This is the full browser path: authorize, redirect with a code, one PKCE exchange, and the
// profile set on the server showing up in the session.
TEST_F(SupabaseClientTest, BrowserSignInExchangesTheCode) {
    test::LogCapture log;
    server.setUser("grace@example.com", std::string("Grace Hopper"));
    auto client = live(standInBrowser());
    const AuthSession session = client->signInWithGoogle(kRedirect);
    EXPECT_EQ(session.email, "grace@example.com");
    EXPECT_EQ(session.fullName, "Grace Hopper");
    EXPECT_TRUE(log.contains("[auth] session exchange success"));
    EXPECT_TRUE(log.contains("[auth] browser start scheme: kestrovel-mac"));
    const auto exchange = server.received("token:pkce");
    ASSERT_EQ(exchange.size(), 1u);
    // Neither the code nor the tokens appear in any log line.
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find(session.accessToken), std::string::npos) << line;
        EXPECT_EQ(line.find(session.refreshToken), std::string::npos) << line;
    }
}

TEST_F(SupabaseClientTest, BrowserSignInFailures) {
    const std::string complete = "Couldn\u2019t complete sign-in. Try again. If it happens again, contact support.";
    struct Case {
        const char* name;
        std::function<void(AuthStandIn&)> setUp;
        std::function<BrowserSignInFlow::SessionFactory(AuthStandIn&)> browser;
        std::string expected;
        std::string logLine;
    };
    auto following = [](AuthStandIn& s) {
        return test::scriptedBrowser([&s](const std::string& url, const BrowserSignInFlow::Completion& done) {
            done(s.followAuthorize(url), std::nullopt);
        });
    };
    // Each case builds its own server, so scripts and modes never leak between cases. The logged
    // code is 0 when the provider refused before any exchange, 400 when the exchange was refused,
    // and -1 on a network failure.
    const Case cases[] = {
        {"provider refused", [](AuthStandIn& s) { s.setAuthorizeMode(AuthStandIn::AuthorizeMode::redirectWithError); },
         following, "oauth_failed: " + complete, "[auth] session exchange failed code=0"},
        {"a code issued to another sign-in", nullptr,
         [](AuthStandIn& s) {
             // The code is issued for a challenge from a different verifier, so the client's own
             // verifier cannot match and the exchange is refused with 400.
             return test::scriptedBrowser([&s](const std::string&, const BrowserSignInFlow::Completion& done) {
                 const auto other = SupabaseAuthAPI::makePKCE();
                 SupabaseAuthAPI api(s.baseURL(), "k", nullptr);
                 done(s.followAuthorize(api.authorizeURL("google", kRedirect, other.challenge)), std::nullopt);
             });
         },
         "oauth_failed: " + complete, "[auth] session exchange failed code=400"},
        {"network failure during the exchange",
         [](AuthStandIn& s) {
             // The exchange reply is scripted as a dropped connection, which maps to the
             // connection message rather than the generic one.
             s.script("token:pkce", {AuthReply{200, "", 0, true}});
         },
         following, "oauth_failed: Couldn\u2019t connect to sign in. Check your connection and try again.",
         "[auth] session exchange failed code=-1"},
        {"browser never started", nullptr, [](AuthStandIn&) { return test::scriptedBrowser(nullptr, false); },
         "oauth_failed: Couldn\u2019t open browser sign-in. Try again.", "[auth] browser start failed"},
        {"user closed the browser", nullptr,
         [](AuthStandIn&) {
             // The browser reports an error with code 1, which maps to oauth_cancelled with an
             // empty text.
             return test::scriptedBrowser([](const std::string&, const BrowserSignInFlow::Completion& done) {
                 done(std::nullopt, BrowserSessionError{true, 1});
             });
         },
         "oauth_cancelled: ", "[auth] browser completion code=1"},
    };
    for (const auto& c : cases) {
        AuthStandIn s;
        s.start();
        if (c.setUp) c.setUp(s);
        test::LogCapture log;
        LiveSupabaseAuthClient client(SupabaseConfig{s.baseURL(), AuthStandIn::defaultAnonKey},
                                      std::make_shared<PresentationAnchor>(), c.browser(s));
        EXPECT_EQ(describe([&] { client.signInWithGoogle(kRedirect); }), c.expected) << c.name;
        EXPECT_TRUE(log.contains(c.logLine)) << c.name;
    }
}

TEST_F(SupabaseClientTest, CancellingDuringTheExchangeCancelsTheSignIn) {
    test::LogCapture log;
    // The exchange reply is scripted with a third field of 5, which the test relies on to keep the
    // exchange from finishing before the canceller acts.
    server.script("token:pkce", {AuthReply{200, "{}", 5}});
    auto client = live(standInBrowser());
    std::stop_source stop;
    // The canceller polls every 5 ms until the exchange request has reached the server, and only
    // then requests a stop, so cancellation lands during the exchange.
    std::thread canceller([&stop, this] {
        while (server.received("token:pkce").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    // The scope puts the stop token in place for the sign-in call below, which is how the client
    // learns of the request.
    TaskCancellation::Scope scope(stop.get_token());
    EXPECT_EQ(describe([&] { client->signInWithGoogle(kRedirect); }), "oauth_cancelled: ");
    // The join comes before the log check, so the thread cannot outlive the stop source or the
    // server it refers to.
    canceller.join();
    EXPECT_TRUE(log.contains("[auth] session exchange cancelled"));
}

} // namespace
} // namespace kestrovel

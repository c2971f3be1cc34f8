#include "onboarding/FeedbackClient.h"

#include "HeartbeatStandIn.h"
#include "foundation/JSONCoders.h"
#include "foundation/store/HeartbeatRun.h"
#include "support/RecordingSigner.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kestrovel;
using kestrovel::standin::ScriptedReply;
using K = FeedbackClientError::Kind;

namespace {

// The shared report most tests send. Its fields are positional: message, log excerpt, last error
// id, app version and build mode, as the decoded body in ReportGoesOutWithItsHeadersAndEveryKey
// shows. The empty third field still goes out as an empty last_error_id.
const FeedbackClient::Request kReport{"It missed my boss", "line 1\nline 2", "", "1.4+27", "debug"};

class FeedbackClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // The lambda captures the URL and token by value and returns them on every call, so a built
    // client keeps the values it was made with. The 5 sits in the slot the signature test reads
    // back as the request's timeoutSeconds.
    FeedbackClient client(std::string url, std::optional<std::string> token = "test-token",
                          std::shared_ptr<DeviceSigning> signer = nullptr) {
        return FeedbackClient([url, token] { return ServiceConfig{url, token}; }, session, 5, std::move(signer));
    }

    // Takes the client by value so a temporary from client() binds directly. A send that returns
    // instead of throwing records a test failure, then returns an unauthorized error only so the
    // caller still has a value to compare.
    FeedbackClientError failure(FeedbackClient c, const FeedbackClient::Request& r = kReport) {
        try {
            c.send(r);
        } catch (const FeedbackClientError& e) {
            return e;
        }
        ADD_FAILURE() << "send succeeded";
        return FeedbackClientError::unauthorized();
    }

    // Tests shape its replies with script() and inspect what reached it with received().
    standin::HeartbeatStandIn server;
    // Closed before the server stops, so no kept-alive connection holds it up.
    std::shared_ptr<HttpSession> session = std::make_shared<CurlHttpSession>();
};

// Records the request and answers with a fixed reply, for what the stand-in
// does not serve (a base URL with a path of its own).
class RecordingSession final : public HttpSession {
public:
    // Keeps a copy of every request and answers each one with the same 200 accepted reply carrying
    // id "r". The stop token is ignored.
    HttpResponse send(const HttpRequest& request, std::stop_token) override {
        requests.push_back(request);
        return {200, R"({"accepted":true,"id":"r"})", true};
    }
    // Read after send to check the final URL, timeout, headers and body.
    std::vector<HttpRequest> requests;
};

} // namespace

// The default client has no signer, so there is no signature and no device id header. The bearer
// header comes from the token alone.
TEST_F(FeedbackClientTest, ReportGoesOutWithItsHeadersAndEveryKey) {
    auto reply = client(server.baseURL()).send(kReport);
    EXPECT_TRUE(reply.accepted);
    EXPECT_FALSE(reply.id.empty());

    auto got = server.received("/feedback");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Accept"), "application/json");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer test-token");
    EXPECT_EQ(got[0].signature, standin::SignatureCheck::absent);
    EXPECT_FALSE(got[0].header("X-Device-Id"));
    // Comparing decoded Json ignores key order and spacing; the exact byte layout is pinned in
    // EmptyFieldsAreStillWritten.
    const Json body = JSONCoders::decode(got[0].body);
    EXPECT_EQ(body, Json::parse(R"({"message":"It missed my boss","log_excerpt":"line 1\nline 2","last_error_id":"",
        "app_version":"1.4+27","build_mode":"debug"})"));
}

TEST_F(FeedbackClientTest, EmptyFieldsAreStillWritten) {
    // encode writes every key even when its value is empty, and in this fixed order, because the
    // comparison is on the raw string.
    EXPECT_EQ(FeedbackClient::encode(FeedbackClient::Request{"m", "", "", "", ""}),
              R"({"message":"m","log_excerpt":"","last_error_id":"","app_version":"","build_mode":""})");
}

TEST_F(FeedbackClientTest, BriefVerdictCarriesOneUpperCaseRunIdTwice) {
    FeedbackClient::BriefFeedbackRequest verdict("1b4e28ba-2fa1-11d2-883f-0016d3cca427", BriefFeedbackKind::missed);
    // The lower-case run id comes out upper-cased and is written twice, under run_id and under
    // client_run_id. The kind enum is written as its lower-case name.
    EXPECT_EQ(FeedbackClient::encode(verdict),
              R"({"run_id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427",)"
              R"("client_run_id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","kind":"missed"})");
    // kind is already the string form on the request object, before any encoding.
    EXPECT_EQ(FeedbackClient::BriefFeedbackRequest("A", BriefFeedbackKind::wrong).kind, "wrong");
    EXPECT_TRUE(client(server.baseURL()).send(verdict).accepted);
}

TEST_F(FeedbackClientTest, ConfigurationFaultsSendNothing) {
    struct Case {
        std::string url;
        std::optional<std::string> token;
        std::string detail;
    };
    // The empty URL is checked before the token, so the first two cases give the same detail
    // whatever the token. A missing token and an empty one are treated alike. A URL that cannot be
    // parsed reports the whole endpoint with /feedback appended.
    for (const auto& c : std::vector<Case>{{"", std::nullopt, "serverURL is empty"},
                                           {"", "test-token", "serverURL is empty"},
                                           {server.baseURL(), std::nullopt, "accessToken is missing"},
                                           {server.baseURL(), "", "accessToken is missing"},
                                           {"http://exa mple", "t", "invalid URL: http://exa mple/feedback"}}) {
        auto e = failure(client(c.url, c.token));
        EXPECT_EQ(e, FeedbackClientError::notConfigured(c.detail)) << c.url;
        EXPECT_EQ(e.description(), "not configured (" + c.detail + ")");
    }
    EXPECT_TRUE(server.received().empty());
}

TEST_F(FeedbackClientTest, BaseURLIsTrimmedOfBlanksAndOneSlash) {
    server.script("POST", "//feedback", {{200, R"({"accepted":true,"id":"two"})"}});
    client("  " + server.baseURL() + "/\n").send(kReport);
    client(server.baseURL() + "//").send(kReport);
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/feedback");
    EXPECT_EQ(got[1].path, "//feedback");
    // Blanks only: the relative endpoint that remains fails in the session.
    EXPECT_EQ(failure(client("   ")).errorKind(), K::transport);
}

TEST_F(FeedbackClientTest, SignatureCoversTheEndpointPathAlone) {
    // The signer returns its own headers, including an Authorization header that clashes with the
    // token's.
    auto signer = std::make_shared<test::RecordingSigner>(
        std::map<std::string, std::string>{{"X-Device-Id", "d1"}, {"Authorization", "Bearer test-token"}});
    auto recording = std::make_shared<RecordingSession>();
    // The base URL has a path of its own and a trailing slash. The signer sees only /feedback,
    // while the sent URL joins the base path and the endpoint with a single slash.
    FeedbackClient(
        [] {
            return ServiceConfig{"https://api.example.com/v1/", "tok"};
        },
        recording, 30, signer)
        .send(kReport);
    ASSERT_EQ(signer->calls.size(), 1u);
    EXPECT_EQ(signer->calls[0].method, "POST");
    EXPECT_EQ(signer->calls[0].path, "/feedback");
    // The signer is given exactly the bytes that are later sent as the body.
    EXPECT_EQ(signer->calls[0].body, FeedbackClient::encode(kReport));
    ASSERT_EQ(recording->requests.size(), 1u);
    const HttpRequest& sent = recording->requests[0];
    EXPECT_EQ(sent.url, "https://api.example.com/v1/feedback");
    EXPECT_EQ(sent.timeoutSeconds, 30);
    EXPECT_EQ(sent.header("X-Device-Id"), "d1");
    EXPECT_EQ(sent.header("Authorization"), "Bearer test-token") << "a signer's header replaces one of the same name";
    EXPECT_EQ(sent.body, FeedbackClient::encode(kReport));

    // A signer that adds no headers leaves the request without a device id.
    auto quiet = std::make_shared<test::RecordingSigner>(std::map<std::string, std::string>{});
    // Clearing first makes received()[0] this request rather than one from earlier in the test.
    server.clearReceived();
    client(server.baseURL(), "test-token", quiet).send(kReport);
    EXPECT_FALSE(server.received()[0].header("X-Device-Id"));
}

TEST_F(FeedbackClientTest, RepliesMapToTheirErrors) {
    // 200 characters, longer than the 120 a validation description keeps.
    const std::string long400(200, 'x');
    struct Case {
        ScriptedReply reply;
        FeedbackClientError expected;
        std::string description;
    };
    // A 400 keeps its whole body in the error, but the description is cut to 120 characters. A 400
    // body that is not UTF-8 falls back to fixed text. 413 is a server error, not a validation
    // error. A redirect is reported as status 302 rather than followed. A 200 with no id and a
    // bodyless 204 both count as server errors.
    const std::vector<Case> cases{
        {{400, long400}, FeedbackClientError::validation(long400), "request rejected: " + std::string(120, 'x')},
        {{400, "\xff\xfe"},
         FeedbackClientError::validation("validation failed"),
         "request rejected: validation failed"},
        {{401, "{}"}, FeedbackClientError::unauthorized(), "signed-out \u2014 sign in again and retry"},
        {{403, "{}"},
         FeedbackClientError::forbidden(),
         "this account cannot send feedback right now \u2014 contact support@kestrovel.app"},
        {{413, "too big"}, FeedbackClientError::serverError(413), "server error 413"},
        {{500, "{}"}, FeedbackClientError::serverError(500), "server error 500"},
        {{302, "", 0, false, "application/json", {{"Location", "http://127.0.0.1:1/"}}},
         FeedbackClientError::serverError(302),
         "server error 302"},
        {{200, R"({"accepted":true})"}, FeedbackClientError::serverError(200), "server error 200"},
        {{204, ""}, FeedbackClientError::serverError(204), "server error 204"},
    };
    for (const auto& c : cases) {
        server.script("POST", "/feedback", {c.reply});
        auto e = failure(client(server.baseURL()));
        EXPECT_EQ(e, c.expected) << c.reply.status;
        EXPECT_EQ(e.description(), c.description);
    }
}

TEST_F(FeedbackClientTest, NotAcceptedIsAnAnswerNotAnError) {
    // accepted false with an id is returned as a Response, not thrown. The unknown extra key is
    // ignored.
    server.script("POST", "/feedback", {{200, R"({"accepted":false,"id":"f-9","extra":1})"}});
    EXPECT_EQ(client(server.baseURL()).send(kReport), (FeedbackClient::Response{false, "f-9"}));
}

TEST_F(FeedbackClientTest, NetworkFailuresAreTransportErrors) {
    // This reply is scripted so that the connection fails rather than delivering the body.
    server.script("POST", "/feedback", {{200, R"({"accepted":true,"id":"x"})", 0, true}});
    auto dropped = failure(client(server.baseURL()));
    EXPECT_EQ(dropped.errorKind(), K::transport);
    // rfind from position 0 checks that the description starts with the network prefix.
    EXPECT_EQ(dropped.description().rfind("network: ", 0), 0u);

    // Nothing in the test listens on port 1, so the shared session fails to connect within its
    // half-second timeout.
    auto quiet = FeedbackClient(
        [] {
            return ServiceConfig{"http://127.0.0.1:1", "t"};
        },
        HttpSession::shared(), 0.5, nullptr);
    EXPECT_EQ(failure(std::move(quiet)).errorKind(), K::transport);
}

TEST_F(FeedbackClientTest, ValidationTextIsCutByCharacters) {
    std::string emoji;
    for (int i = 0; i < 130; ++i)
        emoji += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    const auto d = FeedbackClientError::validation(emoji).description();
    // 130 eight-byte units go in, and the expected size counts 120 whole units after the prefix.
    // So the cut counts each unit as one character and splits none of them.
    EXPECT_EQ(d.size(), std::string("request rejected: ").size() + 120 * 8);
}

TEST_F(FeedbackClientTest, AServiceThatNeverAnswersEndsAtTheTimeOut) {
    // The third scripted field holds the reply back far past the client's 0.5 timeout. The send
    // must end as a transport error well inside the 60-second bound.
    server.script("POST", "/feedback", {{200, R"({"accepted":true,"id":"late"})", 600}});
    const auto started = std::chrono::steady_clock::now();
    auto e = failure(FeedbackClient(
        [url = server.baseURL()] {
            return ServiceConfig{url, "test-token"};
        },
        session, 0.5, nullptr));
    EXPECT_EQ(e.errorKind(), K::transport);
    EXPECT_EQ(e.description().rfind("network: ", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

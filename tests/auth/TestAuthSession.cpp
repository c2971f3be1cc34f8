// The session record's stored form, the refresh rejections and the auth
// errors' codes and words.

#include "auth/AuthError.h"
#include "auth/AuthSession.h"
#include "foundation/CancellationError.h"
#include "foundation/KeychainStore.h"
#include "platform/TaskCancellation.h"
#include "support/AuthTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <unordered_set>

namespace kestrovel {
namespace {

// Fixed session with no full name and a whole-second expiry, so its encoded expiry ends in
// ".000Z"; later tests copy it and change one field at a time.
AuthSession sample() {
    return AuthSession{"access",          "refresh",   1767225600.0, "8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10",
                       "ada@example.com", std::nullopt};
}

TEST(AuthSessionTest, StoredFormRoundTripsAndLeavesOutAMissingName) {
    const AuthSession s = sample();
    const std::string text = s.encode();
    // The expected text fixes the key order and writes the expiry as an ISO-8601 UTC string with
    // milliseconds; fullName is left out entirely because it is nullopt, rather than written as
    // null.
    EXPECT_EQ(text, R"({"accessToken":"access","refreshToken":"refresh","expiresAt":"2026-01-01T00:00:00.000Z",)"
                    R"("userId":"8B6F2C1E-4D3A-4F7B-9E21-6A0C5D9B7E10","email":"ada@example.com"})");
    // Decoding the encoded text must give back an equal session, so encode and decode agree on
    // every field.
    EXPECT_EQ(AuthSession::decode(text), s);

    AuthSession named = s;
    named.fullName = "Ada Lovelace";
    // A 0.125-second fraction checks that milliseconds survive the trip: it must encode as ".125Z"
    // and still compare equal after decoding.
    named.expiresAt = 1767225600.125;
    const std::string namedText = named.encode();
    // find is used instead of a whole-string compare, so only the presence of these pairs is
    // checked, not where fullName lands among the keys.
    EXPECT_NE(namedText.find(R"("expiresAt":"2026-01-01T00:00:00.125Z")"), std::string::npos);
    EXPECT_NE(namedText.find(R"("fullName":"Ada Lovelace")"), std::string::npos);
    EXPECT_EQ(AuthSession::decode(namedText), named);
}

TEST(AuthSessionTest, ReaderTakesOnlyWellFormedSessions) {
    const std::string base = R"("accessToken":"a","refreshToken":"r","expiresAt":"2026-01-01T00:00:00.000Z",)"
                             R"("userId":"U")";
    // Each case pairs input text with whether decode should give a value; the name is streamed
    // into the failure message to tell cases apart.
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // A null fullName, unknown keys and empty strings are accepted. A missing email, a numeric or
    // unparseable expiresAt, a field of the wrong JSON type, truncated or non-object text, empty
    // input and invalid UTF-8 all give nullopt rather than a session.
    const Case cases[] = {
        {"null name", "{" + base + R"(,"email":"e","fullName":null})", true},
        {"extra keys ignored", "{" + base + R"(,"email":"e","other":[1,2]})", true},
        {"empty access token is still a session",
         R"({"accessToken":"","refreshToken":"r",)"
         R"("expiresAt":"2026-01-01T00:00:00.000Z","userId":"U","email":""})",
         true},
        {"missing email", "{" + base + "}", false},
        {"numeric date", R"({"accessToken":"a","refreshToken":"r","expiresAt":1767225600,"userId":"U","email":"e"})",
         false},
        {"unreadable date", R"({"accessToken":"a","refreshToken":"r","expiresAt":"tomorrow","userId":"U","email":"e"})",
         false},
        {"wrong type",
         R"({"accessToken":7,"refreshToken":"r","expiresAt":"2026-01-01T00:00:00.000Z","userId":"U",)"
         R"("email":"e"})",
         false},
        {"name of wrong type", "{" + base + R"(,"email":"e","fullName":5})", false},
        {"damaged", "{" + base + R"(,"email":"e")", false},
        {"not an object", R"(["accessToken"])", false},
        {"empty", "", false},
        {"invalid UTF-8 bytes", "{\"accessToken\":\"\xff\xfe\"}", false},
    };
    // Only has_value is compared here, so the null-name case is decoded again below to check what
    // it holds.
    for (const auto& c : cases)
        EXPECT_EQ(AuthSession::decode(c.text).has_value(), c.decodes) << c.name;
    auto withNullName = AuthSession::decode("{" + base + R"(,"email":"e","fullName":null})");
    ASSERT_TRUE(withNullName);
    // A JSON null for fullName maps to nullopt, the same as leaving the key out.
    EXPECT_EQ(withNullName->fullName, std::nullopt);
}

TEST(AuthSessionTest, EqualityAndHashCoverEveryField) {
    const AuthSession a = sample();
    // noName keeps nullopt while emptyName holds "", so equality must tell an absent name from an
    // empty one.
    AuthSession noName = a, emptyName = a;
    emptyName.fullName = "";
    EXPECT_NE(noName, emptyName);
    AuthSession later = a;
    // A one-millisecond shift in expiresAt is enough to make two sessions unequal.
    later.expiresAt += 0.001;
    EXPECT_NE(a, later);
    // The list inserts a twice, so four inserts leave three elements; this needs AuthSessionHash
    // to give equal sessions equal hashes.
    std::unordered_set<AuthSession, AuthSessionHash> set{a, emptyName, later, a};
    EXPECT_EQ(set.size(), 3u);
}

TEST(AuthRefreshRejectionTest, RawValuesMatchExactly) {
    // Every wire string with its rejection; checking both directions shows that parsing and
    // rejectionCode are inverses.
    const std::pair<const char*, AuthError::RefreshRejection> known[] = {
        {"refresh_token_not_found", AuthError::RefreshRejection::refreshTokenNotFound},
        {"refresh_token_already_used", AuthError::RefreshRejection::refreshTokenAlreadyUsed},
        {"session_not_found", AuthError::RefreshRejection::sessionNotFound},
        {"session_expired", AuthError::RefreshRejection::sessionExpired},
        {"invalid_credentials", AuthError::RefreshRejection::invalidCredentials},
        {"unauthorized", AuthError::RefreshRejection::unauthorized},
    };
    for (const auto& [raw, rejection] : known) {
        EXPECT_EQ(AuthError::rejectionFromRaw(raw), rejection) << raw;
        EXPECT_EQ(AuthError::rejectionCode(rejection), raw);
    }
    // Matching is exact. A different case, a leading space, an empty string and an unlisted code
    // all give nullopt.
    for (const char* other : {"Session_Expired", " session_expired", "", "invalid_grant"})
        EXPECT_EQ(AuthError::rejectionFromRaw(other), std::nullopt) << other;
}

TEST(AuthErrorTest, CodesAndUserTexts) {
    // Several distinct errors share this one text: both refusals below and refreshFailed.
    const std::string expired = "Session expired. Please sign in again.";
    struct Case {
        AuthError error;
        const char* code;
        std::string message;
    };
    // code() is a fixed snake_case word per case, and for a refusal it is the rejection's own code
    // rather than a shared one. oauthFailed and invalidConfig show their payload as the message,
    // while transportFailed gives the same text whatever its payload.
    const Case cases[] = {
        {AuthError::oauthFailed("Try later."), "oauth_failed", "Try later."},
        {AuthError::refreshRejected(AuthError::RefreshRejection::sessionExpired), "session_expired", expired},
        {AuthError::refreshRejected(AuthError::RefreshRejection::unauthorized), "unauthorized", expired},
        {AuthError::transportFailed("HttpTransportError"), "transport_failed",
         "Couldn\u2019t reach the sign-in service. Check your connection and try again."},
        {AuthError::transportFailed("other"), "transport_failed",
         "Couldn\u2019t reach the sign-in service. Check your connection and try again."},
        {AuthError::invalidConfig("KV_SUPABASE_URL is not set"), "invalid_config", "KV_SUPABASE_URL is not set"},
        {AuthError::notSignedIn(), "not_signed_in", "Not signed in."},
        {AuthError::oauthCancelled(), "oauth_cancelled", "Sign-in cancelled. Try again."},
        {AuthError::oauthTimedOut(), "oauth_timed_out", "We didn\u2019t hear back from your browser. Try again."},
        {AuthError::refreshFailed(), "refresh_failed", expired},
        {AuthError::coordinationUnavailable(), "coordination_unavailable",
         "Another Kestrovel process is refreshing your session. Try again shortly."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.userMessage(), c.message) << c.code;
    }
    // No words of its own: the project's generic text.
    EXPECT_EQ(AuthError::notSignedIn().description(),
              "The operation couldn\u2019t be completed. (Kestrovel.AuthError error 4.)");
}

// Errors are equal only when both the case and the payload match; the same payload under different
// cases differs.
TEST(AuthErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(AuthError::oauthFailed("x"), AuthError::oauthFailed("x"));
    EXPECT_NE(AuthError::oauthFailed("x"), AuthError::oauthFailed("y"));
    EXPECT_NE(AuthError::oauthFailed("x"), AuthError::invalidConfig("x"));
    EXPECT_NE(AuthError::notSignedIn(), AuthError::oauthCancelled());
    EXPECT_EQ(AuthError::refreshRejected(AuthError::RefreshRejection::unauthorized),
              AuthError::refreshRejected(AuthError::RefreshRejection::unauthorized));
    EXPECT_NE(AuthError::refreshRejected(AuthError::RefreshRejection::unauthorized),
              AuthError::refreshRejected(AuthError::RefreshRejection::sessionExpired));
}

// What a log line says of the failures both programs meet when the keyring
// is locked, the program is ending or a sign-in is cancelled: what
// happened, never the generic "couldn't be completed" text, which the views
// still use.
TEST(FailureLogWordsTest, SayWhatHappened) {
    // Failures raised while a stop was requested are logged with this one text, except a locked
    // keyring and a cancelled sign-in, which keep their own words.
    const std::string stopped = "stopped: the program is ending";
    struct Case {
        const char* name;
        // raise throws the failure under test; a std::function lets each case throw a different
        // type inside the same try.
        std::function<void()> raise;
        bool stopping;
        std::string words;
    };
    // Builds a thrower for one keychain status, capturing the status by value so each case's
    // lambda keeps its own.
    const auto keychain = [](std::int32_t status) { return [status] { throw KeychainError::unhandled(status); }; };
    // Without a stop, a locked keyring and a missing keyring service get their own words, and
    // another status gets the generic text with the status appended. Coordination, refresh,
    // cancelled-transport and CancellationError failures turn into the stopped text only when
    // stopping. A foreign exception is logged by its what() text.
    const Case cases[] = {
        {"locked keyring", keychain(KeychainStatus::interactionNotAllowed), false,
         "the keyring is locked (keychain status -25308)"},
        {"locked keyring while stopping", keychain(KeychainStatus::interactionNotAllowed), true,
         "the keyring is locked (keychain status -25308)"},
        {"keychain call ended by the stop", keychain(KeychainStatus::notAvailable), true, stopped},
        {"no keyring service", keychain(KeychainStatus::notAvailable), false,
         "no keyring service answers (keychain status -25291)"},
        {"other keychain status", keychain(KeychainStatus::authFailed), false,
         "The operation couldn\u2019t be completed. (Kestrovel.KeychainError error 0.) (keychain status -25293)"},
        {"cancelled task", [] { throw CancellationError(); }, true, stopped},
        {"sign-in cancelled", [] { throw AuthError::oauthCancelled(); }, false, "sign-in cancelled"},
        {"sign-in cancelled while stopping", [] { throw AuthError::oauthCancelled(); }, true, "sign-in cancelled"},
        {"lock held by the other program", [] { throw AuthError::coordinationUnavailable(); }, false,
         "another Kestrovel process holds the session lock"},
        {"lock wait ended by the stop", [] { throw AuthError::coordinationUnavailable(); }, true, stopped},
        {"refresh ended by the stop", [] { throw AuthError::refreshFailed(); }, true, stopped},
        {"renewal request ended by the stop", [] { throw AuthError::transportFailed("cancelled"); }, true, stopped},
        {"not signed in", [] { throw AuthError::notSignedIn(); }, false, "not signed in"},
        {"refused renewal", [] { throw AuthError::refreshRejected(AuthError::RefreshRejection::sessionExpired); },
         false, "the service refused to renew the session: session_expired"},
        {"sign-in failure with words", [] { throw AuthError::oauthFailed("Browser sign-in failed."); }, false,
         "Browser sign-in failed."},
        {"foreign error", [] { throw std::runtime_error("disk full"); }, false, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stop_source per case, stopped beforehand when the case says so, keeps stop state
        // from carrying over between cases.
        std::stop_source stop;
        if (c.stopping) stop.request_stop();
        // The scope is built before raising and lives through the catch, so the token is in force
        // both when the failure is thrown and when it is described; that is how the stopping flag
        // can change the words.
        const TaskCancellation::Scope scope(stop.get_token());
        try {
            c.raise();
            // Reached only if raise returns normally, which would make the case meaningless.
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            // Catching std::exception means each thrower above must throw a type derived from it,
            // or the case escapes the loop.
            EXPECT_EQ(logDescription(e), c.words);
        }
    }
    // The views' words stay the generic ones.
    EXPECT_EQ(KeychainError::unhandled(KeychainStatus::interactionNotAllowed).description(),
              "The operation couldn\u2019t be completed. (Kestrovel.KeychainError error 0.)");
    // The log words differ from description(), which stays the generic text for both keychain and
    // auth errors.
    EXPECT_EQ(AuthError::oauthCancelled().description(),
              "The operation couldn\u2019t be completed. (Kestrovel.AuthError error 5.)");
}

} // namespace
} // namespace kestrovel

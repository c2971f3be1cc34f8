/*
 * Drives FeedbackPaneModel, the state behind the feedback form, through editing, submitting and
 * excerpt loading without any network. beginSubmit hands out a request and a ticket only when the
 * message trims to something and no send is running. submitFinished takes that ticket with either
 * a response or an exception and moves the status to success or failure. successDisplayElapsed
 * with the same ticket returns success to idle. Excerpt loads carry tickets as well, so that a
 * late or superseded load does not overwrite the user's edits.
 */
#include "onboarding/FeedbackPaneModel.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using Status = FeedbackPaneModel::Status;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Wraps a client error as an exception_ptr, the form in which submitFinished takes failures.
std::exception_ptr thrown(const FeedbackClientError& e) {
    return std::make_exception_ptr(e);
}

} // namespace

TEST(FeedbackPaneModel, MessageIsCappedByCharactersAndCounted) {
    FeedbackPaneModel m("1.0+1", "debug");
    EXPECT_EQ(m.counterText(), "0 / 5000");
    EXPECT_TRUE(m.showsPlaceholder());
    // The cap is 5000 characters, and the counter is at its limit at exactly 5000. At 4999 it is
    // not.
    m.setMessage(std::string(6000, 'a'));
    EXPECT_EQ(m.message(), std::string(5000, 'a'));
    EXPECT_EQ(m.counterText(), "5000 / 5000");
    EXPECT_TRUE(m.counterAtLimit());
    m.setMessage(std::string(4999, 'a'));
    EXPECT_FALSE(m.counterAtLimit());
    // Characters, not bytes: a flag is one character of eight bytes.
    m.setMessage(repeat("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 5001));
    EXPECT_EQ(m.message(), repeat("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 5000));
}

TEST(FeedbackPaneModel, BlankMessagesAreNeverSent) {
    FeedbackPaneModel m("1.0+1", "debug");
    // Whitespace counts toward the counter and hides the placeholder.
    m.setMessage(" \n\t\n ");
    EXPECT_FALSE(m.showsPlaceholder());
    EXPECT_EQ(m.counterText(), "5 / 5000");
    // The message trims to nothing, so send is disabled and beginSubmit refuses while the status
    // stays idle.
    EXPECT_TRUE(m.isSendDisabled());
    EXPECT_FALSE(m.beginSubmit());
    EXPECT_EQ(m.status(), Status::idle);
}

TEST(FeedbackPaneModel, SuccessClearsOnlyWhatWasSent) {
    FeedbackPaneModel m("1.4+27", "pro");
    m.setLogExcerpt("edited excerpt");
    m.setMessage("\n  It froze  \n");
    auto s = m.beginSubmit();
    ASSERT_TRUE(s);
    // The request carries the trimmed message and the edited excerpt, together with the version
    // and build mode given to the constructor.
    EXPECT_EQ(s->request, (FeedbackClient::Request{"It froze", "edited excerpt", "", "1.4+27", "pro"}));
    EXPECT_EQ(m.status(), Status::sending);
    EXPECT_EQ(m.statusText(), "Sending\u2026");
    EXPECT_TRUE(m.isSendDisabled());
    EXPECT_TRUE(m.isCancelDisabled());
    EXPECT_FALSE(m.beginSubmit()) << "a second send while one runs";

    // Success removes the message as it stood when sending began, untrimmed. Text appended during
    // the send is all that remains.
    m.setMessage(m.message() + "and more");
    m.submitFinished(s->ticket, FeedbackClient::Response{true, "f-1"}, nullptr);
    EXPECT_EQ(m.status(), Status::success);
    EXPECT_EQ(m.statusText(), "Sent \u2014 thanks.");
    EXPECT_EQ(m.message(), "and more");
    EXPECT_EQ(m.logExcerpt(), "edited excerpt");

    // Only the finished send's own ticket ends the success display; an older ticket leaves it
    // showing.
    EXPECT_FALSE(m.successDisplayElapsed(s->ticket - 1));
    EXPECT_TRUE(m.successDisplayElapsed(s->ticket));
    EXPECT_EQ(m.status(), Status::idle);
    EXPECT_EQ(m.statusText(), "");
}

TEST(FeedbackPaneModel, FailuresKeepTheTextAndOfferRetry) {
    struct Case {
        std::optional<FeedbackClient::Response> response;
        std::exception_ptr error;
        std::string text;
    };
    // Client errors show their description after the prefix, any other exception shows its what()
    // text, and a not-accepted reply shows the model's fixed text.
    const std::vector<Case> cases{
        {std::nullopt, thrown(FeedbackClientError::notConfigured("accessToken is missing")),
         "Couldn't send: not configured (accessToken is missing)"},
        {std::nullopt, thrown(FeedbackClientError::unauthorized()),
         "Couldn't send: signed-out \u2014 sign in again and retry"},
        {std::nullopt, thrown(FeedbackClientError::serverError(413)), "Couldn't send: server error 413"},
        {std::nullopt, thrown(FeedbackClientError::serverError(500)), "Couldn't send: server error 500"},
        {std::nullopt, thrown(FeedbackClientError::transport("timed out")), "Couldn't send: network: timed out"},
        {std::nullopt, std::make_exception_ptr(std::runtime_error("odd")), "Couldn't send: odd"},
        {FeedbackClient::Response{false, "f-2"}, nullptr,
         std::string("Couldn't send: ") + FeedbackPaneModel::notAcceptedText},
    };
    for (const auto& c : cases) {
        FeedbackPaneModel m("1.0+1", "shipped");
        m.setMessage("keep me");
        auto s = m.beginSubmit();
        m.submitFinished(s->ticket, c.response, c.error);
        EXPECT_EQ(m.status(), Status::failure);
        EXPECT_EQ(m.statusText(), c.text);
        EXPECT_TRUE(m.showsRetry());
        EXPECT_EQ(m.message(), "keep me");
        // In failure, the success timer for that ticket changes nothing.
        EXPECT_FALSE(m.successDisplayElapsed(s->ticket));
    }
}

TEST(FeedbackPaneModel, RetryWithAnEmptiedMessageDoesNothing) {
    FeedbackPaneModel m("1.0+1", "debug");
    m.setMessage("x");
    auto s = m.beginSubmit();
    m.submitFinished(s->ticket, std::nullopt, thrown(FeedbackClientError::forbidden()));
    m.setMessage("");
    // After a failure, emptying the message makes a retry refuse, and the failure status stays.
    EXPECT_FALSE(m.beginSubmit());
    EXPECT_EQ(m.status(), Status::failure);
}

TEST(FeedbackPaneModel, ExcerptLoadsOnceAndCancelReplacesEdits) {
    FeedbackPaneModel m("1.0+1", "debug");
    // Only the first call hands out a load ticket; once that load lands, later calls give none.
    auto first = m.excerptLoadIfNeeded();
    ASSERT_TRUE(first);
    m.excerptLoaded(*first, "log A");
    EXPECT_EQ(m.logExcerpt(), "log A");
    EXPECT_FALSE(m.excerptLoadIfNeeded());

    m.setLogExcerpt("my edit");
    m.setMessage("draft");
    auto s = m.beginSubmit();
    m.submitFinished(s->ticket, std::nullopt, thrown(FeedbackClientError::serverError(500)));
    // resetForm clears the message and status and returns a fresh load ticket. After that, the
    // first ticket's late result is dropped and the user's edit stays.
    const auto reload = m.resetForm();
    EXPECT_EQ(m.status(), Status::idle);
    EXPECT_EQ(m.message(), "");
    m.excerptLoaded(*first, "stale");
    EXPECT_EQ(m.logExcerpt(), "my edit");
    // The reset's own load replaces the edited excerpt.
    m.excerptLoaded(reload, "log B");
    EXPECT_EQ(m.logExcerpt(), "log B");

    // A load on appear that finishes after the user typed keeps the typing.
    FeedbackPaneModel n("1.0+1", "debug");
    auto t = n.excerptLoadIfNeeded();
    n.setLogExcerpt("typed");
    // A load started on appear does not overwrite an excerpt the user has already typed into.
    n.excerptLoaded(*t, "log");
    EXPECT_EQ(n.logExcerpt(), "typed");
    EXPECT_EQ(FeedbackPaneModel::logPreviewLabel(), "Log preview (last 200 lines)");
}

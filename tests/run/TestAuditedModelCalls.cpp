/*
 * Tests the audited model-call wrappers, each of which runs one client call with a
 * `ModelDecisionAudit` context bound and writes a success or failure record to an optional
 * `ModelDecisionJournal`. `ScriptedClient` notes the context that is active inside each call and
 * can be told to throw, and `Localizer` does the same for blurb localization. The fixture's
 * journal lives in a temporary folder with a fake clock, and `records()` reads its record files
 * back as JSON, so a test can check both what the client saw during the call and what was
 * persisted afterwards.
 */
#include "run/AuditedModelCalls.h"

#include "inference/HeartbeatBlurbLocalizing.h"
#include "inference/ModelDecisionJournal.h"
#include "run/HeartbeatRunner.h"
#include "server/ServerClientError.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrovel;

namespace {

// Answers every call, or throws `failure` when set, and notes the audit
// context each call ran under.
class ScriptedClient final : public ServerClienting {
public:
    // Invokes the retry callback once before the optional failure, so a test can count whether a
    // wrapper passed the callback through.
    HeartbeatSortResponse sort(const HeartbeatSortRequest&, const RetryNotification& callback) override {
        note("sort");
        if (callback) callback();
        fail();
        return {{{"a", SortDecision::flag, "A"}}, 10, 2, 0.5};
    }
    HeartbeatSortResponse sortShadow(const HeartbeatSortRequest&) override {
        note("shadow");
        fail();
        return {};
    }
    HeartbeatSortDeepResponse sortDeep(const HeartbeatSortDeepRequest&) override {
        note("deep");
        fail();
        return {};
    }
    HeartbeatRankResponse rank(const HeartbeatRankRequest&) override {
        note("rank");
        fail();
        return {{"b", "a"}, 5, 1, 0.25};
    }
    // Does not call `note`, so claims never show up in `calls` or `seen`.
    HeartbeatClaimResponse claimHeartbeat(const HeartbeatClaimRequest&, const RetryNotification&) override {
        return {};
    }

    std::vector<std::string> calls;
    // The context that was bound when each call ran; an empty entry would mean the call ran
    // unbound.
    std::vector<std::optional<ModelDecisionAuditContext>> seen;
    // When set, every noted call throws a copy of this error after noting, so the context is
    // recorded on failures too.
    std::optional<ServerClientError> failure;

private:
    void note(const char* call) {
        calls.push_back(call);
        seen.push_back(ModelDecisionAudit::context());
    }
    void fail() {
        if (failure) throw *failure;
    }
};

// Prefixes each blurb with "he:" by id and keeps the context that was bound during the call.
class Localizer final : public HeartbeatBlurbLocalizing {
public:
    std::map<std::string, std::string>
    localizeBlurbs(const std::vector<HeartbeatBlurbLocalizationItem>& items) override {
        seen = ModelDecisionAudit::context();
        std::map<std::string, std::string> out;
        for (const auto& item : items)
            out[item.id] = "he:" + item.blurb;
        return out;
    }
    std::optional<ModelDecisionAuditContext> seen;
};

class AuditedModelCallsTest : public ::testing::Test {
protected:
    // Decodes every record file the journal lists and parses it as JSON, in the order that
    // `recordURLs` returns them.
    std::vector<Json> records() const {
        std::vector<Json> out;
        for (const auto& f : journal->recordURLs())
            out.push_back(Json::parse(ModelDecisionJournal::decodeRecord(f)));
        return out;
    }
    // Two items with ids "a" and "b"; the success test looks for "b" at index 1 of the recorded
    // request.
    HeartbeatRankRequest rankRequest() const { return {{{"a", "A", "email"}, {"b", "B", "imessage"}}, std::nullopt}; }

    test::TempDir dir;
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    std::shared_ptr<ModelDecisionJournal> journal = std::make_shared<ModelDecisionJournal>(
        dir.path() / "journal", 14, ModelDecisionJournal::defaultMaximumBytes, clock);
    ScriptedClient client;
    // Built from the upper-case run id "ABC-1", which the records must show as "abc-1".
    const ModelDecisionAuditContext rankContext = AuditedModelCalls::hostedContext("ABC-1", "rank");
};

// Each helper lower-cases the run id, so "AB-CD" becomes "ab-cd", and fills in the pipeline, model
// and pass that identify the call.
TEST_F(AuditedModelCallsTest, ContextsCarryTheRunIdInLowerCase) {
    EXPECT_EQ(AuditedModelCalls::hostedContext("AB-CD", "sort-deep"),
              (ModelDecisionAuditContext{"ab-cd", "hosted", "deepseek/deepseek-v4-flash", "sort-deep"}));
    EXPECT_EQ(AuditedModelCalls::localContext("AB-CD", "local", "rank"),
              (ModelDecisionAuditContext{"ab-cd", "local", "kestrovel-personal-v2", "rank"}));
    EXPECT_EQ(AuditedModelCalls::localizationContext("AB-CD", "local"),
              (ModelDecisionAuditContext{"ab-cd", "local", "translategemma:4b", "surface-translation"}));
    EXPECT_EQ(AuditedModelCalls::selectionContext("AB-CD"),
              (ModelDecisionAuditContext{"ab-cd", "comparison", "surface-selector", "selection"}));
}

TEST_F(AuditedModelCallsTest, SuccessIsRecordedWithRequestAndResponseBeforeReturning) {
    const auto response = AuditedModelCalls::auditedRank(client, rankRequest(), rankContext, journal.get());
    EXPECT_EQ(response.orderedIds, (std::vector<std::string>{"b", "a"}));
    ASSERT_EQ(client.seen.size(), 1u);
    EXPECT_EQ(client.seen[0], rankContext);
    // The context is unbound again once the wrapper returns.
    EXPECT_FALSE(ModelDecisionAudit::context()) << "the binding ends with the call";

    const auto written = records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["status"], "success");
    EXPECT_EQ(written[0]["pass"], "rank");
    EXPECT_EQ(written[0]["runID"], "abc-1");
    EXPECT_EQ(written[0]["request"]["items"][1]["id"], "b");
    // The record keeps both the request and the client's response, here the order b then a.
    EXPECT_EQ(written[0]["response"]["orderedIds"], Json::parse(R"(["b","a"])"));
}

// The wrapper rethrows the client's error with its kind unchanged, and records a single failure
// carrying the error's localized description and no response.
TEST_F(AuditedModelCallsTest, FailureIsRecordedOnceAndTheSameErrorReachesTheCaller) {
    client.failure = ServerClientError::of(ServerClientError::Kind::sortDeepUpstreamTimeout);
    const HeartbeatSortDeepRequest request{{}, std::nullopt, std::nullopt, std::nullopt};
    const auto context = AuditedModelCalls::hostedContext("R", "sort-deep");
    try {
        AuditedModelCalls::auditedSortDeep(client, request, context, journal.get());
        FAIL() << "expected the call's error";
    } catch (const ServerClientError& e) {
        EXPECT_EQ(e.errorKind(), ServerClientError::Kind::sortDeepUpstreamTimeout);
    }
    EXPECT_EQ(client.seen.at(0), context);
    EXPECT_FALSE(ModelDecisionAudit::context());
    const auto written = records();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["status"], "failure");
    EXPECT_EQ(written[0]["error"],
              localizedDescription(ServerClientError::of(ServerClientError::Kind::sortDeepUpstreamTimeout)));
    EXPECT_FALSE(written[0].contains("response"));
}

// A null journal still binds the context for the call but writes no record.
TEST_F(AuditedModelCallsTest, WithoutJournalTheCallIsStillBoundAndNothingIsWritten) {
    const HeartbeatSortRequest request;
    const auto context = AuditedModelCalls::hostedContext("R", "sort");
    AuditedModelCalls::auditedSort(client, request, context, false, {}, nullptr);
    EXPECT_EQ(client.seen.at(0), context);
    EXPECT_TRUE(records().empty());
}

// With the shadow flag set, both the succeeding and the failing call go to `sortShadow` exactly
// once each and never touch the callback; without it the call goes to `sort`, which fires the
// callback once.
TEST_F(AuditedModelCallsTest, ShadowSortIsOneAttemptWithoutTheCallback) {
    int callbacks = 0;
    const RetryNotification callback = [&] { ++callbacks; };
    const HeartbeatSortRequest request;
    const auto context = AuditedModelCalls::hostedContext("R", "sort");
    AuditedModelCalls::auditedSort(client, request, context, true, callback, journal.get());
    client.failure = ServerClientError::serverError(503);
    EXPECT_THROW(AuditedModelCalls::auditedSort(client, request, context, true, callback, journal.get()),
                 ServerClientError);
    EXPECT_EQ(client.calls, (std::vector<std::string>{"shadow", "shadow"}));
    EXPECT_EQ(callbacks, 0);
    client.failure.reset();
    AuditedModelCalls::auditedSort(client, request, context, false, callback, nullptr);
    EXPECT_EQ(callbacks, 1) << "only the retrying sort gets the callback";
}

// A failing local sort is journaled under the "local" pipeline, while localization binds its own
// context but writes no record.
TEST_F(AuditedModelCallsTest, LocalSortJournalsFailuresAndLocalizationIsBoundButNotJournaled) {
    const HeartbeatSortRequest request;
    const auto context = AuditedModelCalls::localContext("R", "local", "sort");
    client.failure = ServerClientError::transport("offline");
    EXPECT_THROW(AuditedModelCalls::auditedLocalSort(client, request, context, journal.get()), ServerClientError);
    EXPECT_EQ(client.seen.at(0), context);

    Localizer localizer;
    const auto out =
        AuditedModelCalls::auditedLocalization(localizer, {{"x", "hello", std::nullopt, "subject", "body"}},
                                               AuditedModelCalls::localizationContext("R", "local"));
    EXPECT_EQ(out.at("x"), "he:hello");
    ASSERT_TRUE(localizer.seen);
    EXPECT_EQ(localizer.seen->model, "translategemma:4b");
    EXPECT_FALSE(ModelDecisionAudit::context());

    const auto written = records();
    // The single record is the failed sort: the localization added none.
    ASSERT_EQ(written.size(), 1u) << "only the failed local sort";
    EXPECT_EQ(written[0]["status"], "failure");
    EXPECT_EQ(written[0]["pipeline"], "local");
}

} // namespace

/*
 * Exercises the JSON records exchanged with the heartbeat service: how each request and response
 * type encodes to exact JSON text, and how strictly decodeBody reads it back. Two helpers build a
 * minimal sort item and turn Json into a string, so tests compare whole texts and thereby pin key
 * order, null-versus-absent choices and the millisecond ISO-8601 date form. Decoding tests show
 * that unknown keys are ignored while any type, case or range fault anywhere throws
 * JSONDecodingError for the whole body. On the encoding side, non-finite numbers are refused.
 */
#include "server/HeartbeatApiRecords.h"

#include <gtest/gtest.h>

using namespace kestrovel;

namespace {

const double kTs = 1767225600.123; // 2026-01-01T00:00:00.123Z

// Sets only id, channel, subject line, body and ts; every other optional stays unset, so each test
// adds just the fields it checks.
HeartbeatSortItem minimalItem(std::string id = "mail:1") {
    HeartbeatSortItem item;
    item.id = std::move(id);
    item.channel = "mail";
    item.subjectOrFirstLine = "Subject";
    item.body = "Body";
    item.ts = kTs;
    return item;
}

// Comparing encoded strings makes key order and spacing part of each expectation, not only the
// values.
std::string encoded(const Json& j) {
    return JSONCoders::encode(j);
}

} // namespace

TEST(HeartbeatApiRecords, UserInstructionsWriteOnlyNonEmptyTextsUntrimmed) {
    // An empty text is dropped while a whitespace-only one is written as given, so the rule is
    // non-empty rather than non-blank.
    EXPECT_EQ(encoded(Json(UserInstructions{std::string(""), std::nullopt})), "{}");
    EXPECT_EQ(encoded(Json(UserInstructions{std::nullopt, std::string("no ads")})), R"({"dontAlert":"no ads"})");
    EXPECT_EQ(encoded(Json(UserInstructions{std::string("   "), std::nullopt})), R"({"alert":"   "})");
    // Reading keeps an empty alert as a present empty string, so the result is not equal to a
    // record with both texts unset, even though writing it again would drop the key.
    auto read = decodeBody<UserInstructions>(R"({"alert":""})");
    EXPECT_EQ(read.alert, std::optional<std::string>(""));
    EXPECT_NE(read, (UserInstructions{std::nullopt, std::nullopt}));
}

TEST(HeartbeatApiRecords, SortItemWritesSenderAsNullAndLeavesOtherOptionalsOut) {
    auto item = minimalItem();
    // An empty but set mailTo is written as [], while unset optionals are left out; sender alone
    // is written as null when unset, and bodyTruncated shows its default false.
    item.mailTo = std::vector<std::string>{};
    EXPECT_EQ(encoded(Json(item)),
              R"({"id":"mail:1","channel":"mail","sender":null,"subjectOrFirstLine":"Subject","body":"Body",)"
              R"("bodyTruncated":false,"ts":"2026-01-01T00:00:00.123Z","mailTo":[]})");
}

TEST(HeartbeatApiRecords, ThreadContextPeerInsideAnItemWritesSenderAsNull) {
    auto item = minimalItem();
    // The brace order follows the peer's fields as encoded below: id, threadId, ts, body,
    // isFromMe, an unset sender, bodyTruncated.
    item.threadContext = std::vector<HeartbeatThreadContextPeer>{{"p1", "t1", kTs, "hi", false, std::nullopt, true}};
    Json j = Json(item);
    const Json& peer = j["threadContext"][0];
    ASSERT_TRUE(peer.contains("sender"));
    EXPECT_TRUE(peer["sender"].is_null());
    EXPECT_EQ(encoded(peer), R"({"id":"p1","threadId":"t1","ts":"2026-01-01T00:00:00.123Z","body":"hi",)"
                             R"("isFromMe":false,"sender":null,"bodyTruncated":true})");
    // A full round trip keeps every field, the date to the millisecond.
    item.sender = "Ann";
    item.threadId = "t1";
    item.mailFrom = "a@b.c";
    item.mailCc = std::vector<std::string>{"x@y.z"};
    item.recipientRole = "to";
    item.isFromMe = true;
    // Comparing re-encoded texts checks that decode followed by encode loses nothing, including
    // the .123 fractional seconds of ts.
    auto back = decodeBody<HeartbeatSortItem>(encoded(Json(item)));
    EXPECT_EQ(encoded(Json(back)), encoded(Json(item)));
}

TEST(HeartbeatApiRecords, RequestsLeaveOutAbsentParts) {
    // A default request still writes items as an empty array; every other part is left out until
    // set.
    EXPECT_EQ(encoded(Json(HeartbeatSortRequest{})), R"({"items":[]})");
    EXPECT_EQ(encoded(Json(HeartbeatSortDeepRequest{})), R"({"items":[]})");
    HeartbeatSortDeepRequest deep;
    deep.events = std::vector<CalendarEvent>{};
    EXPECT_EQ(encoded(Json(deep)), R"({"items":[],"events":[]})");
    EXPECT_EQ(encoded(Json(HeartbeatClaimRequest{kTs, std::nullopt, std::nullopt})),
              R"({"slotAt":"2026-01-01T00:00:00.123Z"})");
    HeartbeatSortRequest full;
    // A default UserInstructions has no texts and encodes as {}, but its key appears because the
    // optional itself is set.
    full.userInstructions = UserInstructions{};
    full.userName = "Ann";
    full.client_run_id = "RUN";
    EXPECT_EQ(encoded(Json(full)), R"({"items":[],"userInstructions":{},"userName":"Ann","client_run_id":"RUN"})");
    // The rank item's empty blurb is still written, so the drop-empty-text rule belongs to
    // UserInstructions only.
    EXPECT_EQ(encoded(Json(HeartbeatRankRequest{{{"a", "", "mail"}}, std::nullopt})),
              R"({"items":[{"id":"a","blurb":"","channel":"mail"}]})");
    // The unset third member is omitted, and the decision enum is written as its lowercase raw
    // value.
    EXPECT_EQ(encoded(Json(HeartbeatSortDeepVerdict{"a", SortDeepDecision::drop, std::nullopt})),
              R"({"id":"a","decision":"drop"})");
}

TEST(HeartbeatApiRecords, ResponsesDecodeUsageAndIgnoreUnknownKeys) {
    // The body mixes an unknown nested key, an unknown top-level key, a null blurb, and counts
    // given as 3.0 and 3: whole-valued numbers are accepted as integers, and an integer is
    // accepted for costUsd.
    auto sort = decodeBody<HeartbeatSortResponse>(
        R"({"verdicts":[{"id":"a","decision":"flag","blurb":"x","extra":{"deep":[1]}},)"
        R"({"id":"b","decision":"review","blurb":null}],"inputTokens":12,"outputTokens":3.0,"costUsd":3,"more":1})");
    ASSERT_EQ(sort.verdicts.size(), 2u);
    EXPECT_EQ(sort.verdicts[0].decision, SortDecision::flag);
    EXPECT_EQ(sort.verdicts[0].blurb, std::optional<std::string>("x"));
    EXPECT_EQ(sort.verdicts[1].decision, SortDecision::review);
    EXPECT_FALSE(sort.verdicts[1].blurb);
    EXPECT_EQ(sort.inputTokens, 12);
    EXPECT_EQ(sort.outputTokens, 3);
    EXPECT_EQ(sort.costUsd, 3.0);

    // A null costUsd reads as unset, the same as absent token counts.
    auto empty = decodeBody<HeartbeatSortDeepResponse>(R"({"verdicts":[],"costUsd":null})");
    EXPECT_TRUE(empty.verdicts.empty());
    EXPECT_FALSE(empty.inputTokens || empty.outputTokens || empty.costUsd);

    auto deep = decodeBody<HeartbeatSortDeepResponse>(R"({"verdicts":[{"id":"a","decision":"flag","blurb":""}]})");
    EXPECT_EQ(deep.verdicts[0].blurb, std::optional<std::string>(""));

    // Duplicates and unknown ids pass through unchanged; the record does no checking of its own.
    auto rank = decodeBody<HeartbeatRankResponse>(R"({"orderedIds":["b","b","zz"]})");
    EXPECT_EQ(rank.orderedIds, (std::vector<std::string>{"b", "b", "zz"}));

    auto claim = decodeBody<HeartbeatClaimResponse>(R"({"claimed":false,"slotAt":"2026-01-01T00:00:00.123Z"})");
    EXPECT_FALSE(claim.claimed);
    // The ISO-8601 slotAt text decodes to the same epoch seconds as kTs, fractional part included.
    EXPECT_DOUBLE_EQ(claim.slotAt, kTs);
}

// Every fault anywhere fails the whole body.
TEST(HeartbeatApiRecords, MalformedBodiesFailAsAWhole) {
    struct Case {
        const char* name;
        std::function<void()> decode;
    };
    // Each factory wraps a body in a thunk, so the table fixes the response type per case and
    // decoding only runs, and throws, inside the loop.
    auto sort = [](const char* body) { return [body] { decodeBody<HeartbeatSortResponse>(body); }; };
    auto deep = [](const char* body) { return [body] { decodeBody<HeartbeatSortDeepResponse>(body); }; };
    auto rank = [](const char* body) { return [body] { decodeBody<HeartbeatRankResponse>(body); }; };
    auto claim = [](const char* body) { return [body] { decodeBody<HeartbeatClaimResponse>(body); }; };
    // Cases cover non-JSON text, a wrong top-level shape, exact-case enum matching, integer range
    // (9223372036854775808 is one past the Int64 maximum), required keys, one bad element among
    // good ones, and the deep decision set, which has no review.
    std::vector<Case> cases = {
        {"not JSON", sort("<html>502 Bad Gateway</html>")},
        {"empty body", sort("")},
        {"NaN literal", sort(R"({"verdicts":[],"costUsd":NaN})")},
        {"array instead of object", sort("[]")},
        {"decision in other case", sort(R"({"verdicts":[{"id":"a","decision":"Flag"}]})")},
        {"unknown decision", sort(R"({"verdicts":[{"id":"a","decision":"maybe"}]})")},
        {"decision not a string", sort(R"({"verdicts":[{"id":"a","decision":1}]})")},
        {"fractional tokens", sort(R"({"verdicts":[],"inputTokens":1.5})")},
        {"tokens as text", sort(R"({"verdicts":[],"inputTokens":"5"})")},
        {"tokens beyond Int64", sort(R"({"verdicts":[],"inputTokens":9223372036854775808})")},
        {"missing verdicts", sort(R"({"inputTokens":1})")},
        {"one bad verdict among good",
         sort(R"({"verdicts":[{"id":"a","decision":"drop"},{"id":2,"decision":"drop"}]})")},
        {"review is not final", deep(R"({"verdicts":[{"id":"a","decision":"review"}]})")},
        {"decision null", deep(R"({"verdicts":[{"id":"a","decision":null}]})")},
        {"decision missing", deep(R"({"verdicts":[{"id":"a"}]})")},
        {"orderedIds in other case", rank(R"({"orderedids":[]})")},
        {"orderedIds holds a number", rank(R"({"orderedIds":["a",1]})")},
        {"claimed as text", claim(R"({"claimed":"true","slotAt":"2026-01-01T00:00:00.000Z"})")},
        {"slotAt missing", claim(R"({"claimed":true})")},
        {"slotAt without milliseconds form", claim(R"({"claimed":true,"slotAt":"yesterday"})")},
    };
    for (const auto& c : cases)
        EXPECT_THROW(c.decode(), JSONDecodingError) << c.name;
}

TEST(HeartbeatApiRecords, NestedRecordsAreReadStrictly) {
    // The same strict reading applies inside the items array, starting from an item that decodes
    // cleanly.
    auto item = Json(minimalItem());
    Json request = Json::object();
    request["items"] = Json::array({item});
    EXPECT_NO_THROW(decodeBody<HeartbeatSortRequest>(encoded(request)));

    // This peer has neither bodyTruncated nor sender: bodyTruncated is required on read, while
    // sender may be absent.
    Json peerWithoutFlag = {
        {"id", "p"}, {"threadId", "t"}, {"ts", "2026-01-01T00:00:00.000Z"}, {"body", ""}, {"isFromMe", false}};
    Json withPeer = item;
    withPeer["threadContext"] = Json::array({peerWithoutFlag});
    request["items"] = Json::array({withPeer});
    EXPECT_THROW(decodeBody<HeartbeatSortRequest>(encoded(request)), JSONDecodingError);

    peerWithoutFlag["bodyTruncated"] = false;
    withPeer["threadContext"] = Json::array({peerWithoutFlag});
    request["items"] = Json::array({withPeer});
    auto read = decodeBody<HeartbeatSortRequest>(encoded(request));
    // An absent sender reads back as unset.
    EXPECT_FALSE((*read.items[0].threadContext)[0].sender);

    Json badMailTo = item;
    // mailTo must be an array; an object in one item fails the whole request.
    badMailTo["mailTo"] = Json::object();
    request["items"] = Json::array({badMailTo});
    EXPECT_THROW(decodeBody<HeartbeatSortRequest>(encoded(request)), JSONDecodingError);
}

TEST(HeartbeatApiRecords, DecisionsConvertExactly) {
    // Raw-value lookups are case-sensitive and give an empty optional for unknown text; the deep
    // decision set has no review value.
    EXPECT_EQ(sortDecisionFromRawValue("review"), SortDecision::review);
    EXPECT_FALSE(sortDecisionFromRawValue("FLAG"));
    EXPECT_FALSE(sortDeepDecisionFromRawValue("review"));
    EXPECT_EQ(rawValue(SortDeepDecision::flag), "flag");
}

TEST(HeartbeatApiRecords, InvalidUtf8InARepliedTextBecomesReplacementCharacter) {
    // A byte that is not valid UTF-8 is replaced in the decoded text rather than failing the
    // decode.
    auto r = decodeBody<HeartbeatRankResponse>("{\"orderedIds\":[\"a\xFF\"]}");
    EXPECT_EQ(r.orderedIds[0], "a\xEF\xBF\xBD");
}

TEST(HeartbeatApiRecords, NonFiniteCostRefusedOnWrite) {
    HeartbeatSortResponse r;
    // JSON has no NaN literal, so encoding throws JSONEncodingError instead of writing one.
    r.costUsd = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeBody(r), JSONEncodingError);
}

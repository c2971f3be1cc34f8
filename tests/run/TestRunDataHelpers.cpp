/*
 * Unit tests for the run-data helpers, runner configuration, run contexts and selection records,
 * each pinning one rule with small hand-built inputs. The local helpers build flags, id lists and
 * calendar events so that each test states only the fields that matter. Most tests also pass an
 * empty input to fix what a helper returns on nothing.
 */
#include "run/RunDataHelpers.h"

#include "run/HeartbeatRunner.h"
#include "run/RunnerConfig.h"
#include "support/RunTestKit.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::rundata;

namespace {

// Builds a flag whose blurb is "blurb " plus the id and whose item has timestamp 100, so tests can
// predict the blurb and time of the composed lines.
PendingFlag flag(std::string id, std::string channel) {
    return {id, "blurb " + id, test::makeItem(id, std::move(channel), 100)};
}

// Reduces a flag list to its ids so whole orderings can be compared in one assertion.
std::vector<std::string> ids(const std::vector<PendingFlag>& flags) {
    std::vector<std::string> out;
    for (const auto& f : flags)
        out.push_back(f.id);
    return out;
}

// Reuses the title as the event id, which is enough because each calendar case builds a single
// event.
CalendarEvent event(std::string title, std::string startISO) {
    CalendarEvent e;
    e.id = title;
    e.title = std::move(title);
    e.startISO = std::move(startISO);
    return e;
}

} // namespace

// Imessage flags come first, then mail, then notifications, and i before i2 shows that ties keep
// their input order.
TEST(RunDataHelpers, FlagsFollowTheBriefChannelOrderAndKeepInputOrderWithinARank) {
    const std::vector<PendingFlag> flags{flag("m", "apple_mail"),    flag("c", "calendar"), flag("i", "imessage"),
                                         flag("n", "notifications"), flag("x", "slack"),    flag("i2", "imessage")};
    const auto pairs = sortPendingFlags(flags);
    EXPECT_EQ(ids(flagsInPairOrder(pairs)), (std::vector<std::string>{"i", "i2", "m", "n", "c", "x"}));
    // The first item of each pair is the flag's index in the input: "i" sat at index 2.
    EXPECT_EQ(pairs.front().first, 2u);
    // Calendar gets priority 99, and c still comes before x in the expected order.
    EXPECT_EQ(channelSortPriority("calendar"), 99);

    std::vector<ModelFlag> model{{"a", "b", test::makeItem("a", "notifications", 1)},
                                 {"b", "b", test::makeItem("b", "imessage", 1)}};
    // The imessage flag outranks the notifications flag even though it was given second.
    EXPECT_EQ(sortModelFlags(model).front().second.id, "b");
    EXPECT_TRUE(sortPendingFlags({}).empty());
}

// Equal keys must keep input order, so a and c (both at 10) stay a then c behind the newer b, and
// "ab" stays before "xy".
TEST(RunDataHelpers, SortsAreStable) {
    auto a = test::makeItem("a", "imessage", 10), b = test::makeItem("b", "imessage", 20),
         c = test::makeItem("c", "imessage", 10);
    const auto sorted = sortItemsNewestFirst({a, b, c});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].id, "b");
    EXPECT_EQ(sorted[1].id, "a");
    EXPECT_EQ(sorted[2].id, "c");
    EXPECT_EQ(sortLongestFirst({"ab", "abc", "xy", "\u00e9\u00e9\u00e9\u00e9"}),
              (std::vector<std::string>{"\u00e9\u00e9\u00e9\u00e9", "abc", "ab", "xy"}));
    EXPECT_TRUE(sortItemsNewestFirst({}).empty());
    EXPECT_TRUE(sortLongestFirst({}).empty());
}

// Filters drop entries but never reorder them.
TEST(RunDataHelpers, FiltersKeepInputOrder) {
    ProviderResult ok1{"a", true}, bad{"b", false}, ok2{"c", true};
    const auto good = successfulResults({ok1, bad, ok2});
    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(good[1].channelId, "c");
    EXPECT_EQ(failedResults({ok1, bad, ok2}).front().channelId, "b");
    const auto f = flag("x", "imessage");
    // Only ids in the set pass, and a duplicate input flag is kept twice rather than merged.
    EXPECT_EQ(ids(pendingFlags({f, flag("y", "imessage"), f}, {"x"})), (std::vector<std::string>{"x", "x"}));
}

TEST(RunDataHelpers, DeterministicCalendarLines) {
    const double now = 1767258000; // 2026-01-01T09:00:00Z
    struct Row {
        std::string start;
        std::optional<std::string> blurb;
    } rows[] = {
        {"2026-01-01T09:05:00.000Z", "T — starting now"},  // +300 s
        {"2026-01-01T09:05:01.000Z", "T in 5 min"},        // +301 s
        {"2026-01-01T09:30:00Z", "T in 30 min"},           // +1800 s, whole seconds
        {"2026-01-01T09:30:01.000Z", std::nullopt},        // +1801 s
        {"2026-01-01T08:55:01.000Z", "T — starting now"},  // -299 s
        {"2026-01-01T08:55:00.000Z", std::nullopt},        // -300 s
        {"2026-01-01T09:17:30.000Z", "T in 18 min"},       // 17.5 min rounds away from zero
        {"2026-01-01T10:00:00+01:00", "T — starting now"}, // an offset zone
        {"tomorrow", std::nullopt},
    };
    // The start-offset windows: from -299 to +300 seconds reads "starting now", up to +1800 reads
    // "in N min" rounded away from zero, and anything further out or unparseable gives no line.
    for (const auto& row : rows) {
        const auto lines = deterministicBlurbs({event("T", row.start)}, now);
        if (!row.blurb) {
            EXPECT_TRUE(lines.empty()) << row.start;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << row.start;
        EXPECT_EQ(lines[0].blurb, *row.blurb) << row.start;
        EXPECT_EQ(lines[0].channel, "calendar");
        // Calendar lines carry no sender or item timestamp.
        EXPECT_FALSE(lines[0].sender);
        EXPECT_FALSE(lines[0].itemTs);
    }
}

// Sender and subject are trimmed, a blank or absent sender drops the From line, and a blank
// subject or "(no subject)" yields no text at all.
TEST(RunDataHelpers, MailItemText) {
    struct Row {
        std::optional<std::string> sender;
        std::string subject;
        std::optional<std::string> text;
    } rows[] = {
        {"  Bob ", " Lunch ", "From: Bob\nSubject: Lunch"},
        {"   ", "Lunch", "Subject: Lunch"},
        {std::nullopt, "Lunch", "Subject: Lunch"},
        {"Bob", "  (no subject)  ", std::nullopt},
        {"Bob", " \n", std::nullopt},
    };
    for (const auto& row : rows) {
        auto item = test::makeItem("m", "apple_mail", 1, std::nullopt, row.subject);
        item.sender = row.sender;
        EXPECT_EQ(mailItemText(item), row.text) << row.subject;
    }
}

// Text is cut at 50 words or 800 characters, and the flag says whether anything was cut.
TEST(RunDataHelpers, ClippedBodyText) {
    auto wordsText = [](int n, const char* separator) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += (i ? separator : "") + std::string("w");
        return s;
    };
    // Fifty words pass through untouched, separators and all.
    EXPECT_EQ(clippedBodyText(wordsText(50, " \n ")), (ClippedText{wordsText(50, " \n "), false}));
    // With 51 words the first 50 are kept and rejoined with single spaces.
    EXPECT_EQ(clippedBodyText(wordsText(51, "  ")), (ClippedText{wordsText(50, " "), true}));
    EXPECT_EQ(clippedBodyText(std::string(800, 'a')), (ClippedText{std::string(800, 'a'), false}));
    EXPECT_EQ(clippedBodyText(std::string(801, 'a')), (ClippedText{std::string(800, 'a'), true}));
    // The cut at 800 counts characters and trims what is left.
    EXPECT_EQ(clippedBodyText(std::string(799, 'a') + " b" + std::string(10, 'c')),
              (ClippedText{std::string(799, 'a'), true}));
    // Whitespace-only input becomes empty and does not count as clipped.
    EXPECT_EQ(clippedBodyText(" \n\t "), (ClippedText{"", false}));
    EXPECT_EQ(clippedBodyText(""), (ClippedText{"", false}));
}

// Keys are lowercased with whitespace collapsed, a run of marks keeps only its first, and a
// trailing period or comma is dropped, so near-duplicate phrasings compare equal.
TEST(RunDataHelpers, DedupKey) {
    EXPECT_EQ(dedupKey("  Call  MOM  now!! "), "call mom now!");
    EXPECT_EQ(dedupKey("Call mom."), dedupKey("call mom"));
    EXPECT_EQ(dedupKey("Really?!"), "really?");
    EXPECT_EQ(dedupKey("a,\n b,"), "a, b");
    EXPECT_EQ(dedupKey(""), "");
}

// The subject is trimmed and cut to 120 characters. If it is blank the sender is used ("Ann" from
// makeItem), an empty sender gives an empty blurb, and only an absent sender falls back to the
// channel.
TEST(RunDataHelpers, ClippedBlurb) {
    auto item = test::makeItem("i", "imessage", 1, std::nullopt, std::string(121, 'x'));
    EXPECT_EQ(clippedBlurb(item), std::string(120, 'x'));
    item.subjectOrFirstLine = "  Hi  ";
    EXPECT_EQ(clippedBlurb(item), "Hi");
    item.subjectOrFirstLine = " ";
    EXPECT_EQ(clippedBlurb(item), "Ann");
    item.sender = "";
    EXPECT_EQ(clippedBlurb(item), "");
    item.sender.reset();
    EXPECT_EQ(clippedBlurb(item), "imessage");
}

TEST(RunDataHelpers, FlagConversions) {
    const auto f = flag("x", "imessage");
    const auto rank = rankItems({f});
    ASSERT_EQ(rank.size(), 1u);
    EXPECT_EQ(rank[0].channel, "imessage");
    EXPECT_EQ(rank[0].blurb, "blurb x");
    const auto lines = composeBlurbs({f});
    EXPECT_EQ(lines[0], (MessagesSender::ComposeBlurb{"imessage", std::string("Ann"), "blurb x", 100.0}));
    // Two rows share the key "x", and the table keeps the first one, as the blurb check below
    // shows.
    const auto table =
        tableByKey(std::vector<PendingFlag>{f, {"x", "second", f.item}}, [](const PendingFlag& p) { return p.id; });
    EXPECT_EQ(table.at("x").blurb, "blurb x");
}

// Missing settings are listed in a fixed order.
TEST(RunnerConfig, MissingSettingsInOrder) {
    RunnerConfig c;
    EXPECT_EQ(c.missingConfig(), (std::vector<std::string>{"server URL", "Sign in to Settings \u2192 Account & billing",
                                                           "iMessage handle"}));
    EXPECT_FALSE(c.isFullyConfigured());
    c.serverURL = "https://x";
    c.isSignedIn = true;
    // A whitespace-only handle still counts as set.
    c.userIMessageHandle = " ";
    EXPECT_TRUE(c.isFullyConfigured());
}

// The first name is the first word of the trimmed full name, cut to 40 characters, with "the user"
// when nothing is left.
TEST(RunnerConfig, FirstNameAndIdentifiers) {
    struct Row {
        std::optional<std::string> full;
        std::string first;
    } rows[] = {{std::nullopt, "the user"},
                {"", "the user"},
                {"  \n ", "the user"},
                {"  Ann   Example", "Ann"},
                {std::string(50, 'z'), std::string(40, 'z')}};
    for (const auto& row : rows) {
        RunnerConfig c;
        c.userFullName = row.full;
        EXPECT_EQ(c.userFirstName(), row.first);
    }
    RunnerConfig c;
    c.userEmail = "  ANN@Example.COM ";
    // Identifiers are trimmed, and email addresses are also lowercased.
    EXPECT_EQ(c.userIdentifiers(), (std::set<std::string>{"ann@example.com"}));
    c.userEmail.reset();
    c.userIMessageHandle = " +1555 ";
    EXPECT_EQ(c.userIdentifiers(), (std::set<std::string>{"+1555"}));
}

// The manual context looks back 7200 seconds and claims no source, while scheduled contexts claim
// "scheduled" and keep the coalesced flag passed in.
TEST(RunContext, ReadyMadeContextsAndEquality) {
    const auto& manual = HeartbeatRunContext::manual();
    EXPECT_EQ(manual.triggerSource, HeartbeatTriggerSource::manual);
    EXPECT_EQ(manual.lookbackOverride, 7200.0);
    EXPECT_FALSE(manual.claimSource);
    const auto scheduled = HeartbeatRunContext::scheduled(100, HeartbeatScheduleKind::halfHourlyTest, true);
    EXPECT_EQ(scheduled.claimSource, "scheduled");
    EXPECT_FALSE(scheduled.lookbackOverride);
    EXPECT_TRUE(scheduled.coalesced);
    auto a = scheduled, b = scheduled;
    // Equality covers readWindowEnd, so changing only that field makes the two contexts differ.
    b.readWindowEnd = 5;
    EXPECT_NE(a, b);
}

// Unset optional fields are left out of the encoded JSON, not written as null, and both records
// round-trip through Json.
TEST(RunRecords, SelectionRecordsLeaveOutAbsentValues) {
    DecisionSelectionResponse response;
    response.surfaceModel = "m";
    response.localError = "boom";
    EXPECT_EQ(JSONCoders::encode(Json(response)), R"({"surfaceModel":"m","localError":"boom"})");
    EXPECT_EQ(Json(response).get<DecisionSelectionResponse>(), response);
    const DecisionSelectionRequest request{{"a", "b"}};
    EXPECT_EQ(JSONCoders::encode(Json(request)), R"({"itemIDs":["a","b"]})");
    EXPECT_EQ(Json(request).get<DecisionSelectionRequest>(), request);
    // A string where an array of ids is expected makes decoding throw.
    EXPECT_THROW(Json::parse(R"({"itemIDs":"a"})").get<DecisionSelectionRequest>(), JSONDecodingError);
}

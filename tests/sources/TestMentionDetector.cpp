/*
 * Checks DefaultMentionDetector on archived attributed strings built by the test support helpers.
 * mentionsAnyHandle reports whether any run carrying kMentionKey holds one of the given handles as
 * a string. plainText extracts the archived text. Both give false or nullopt for empty input,
 * non-archives, archives of plain strings, empty text and damaged bytes.
 */
#include "sources/DefaultMentionDetector.h"

#include "support/MessagesArchive.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::test;

// Matching is exact string comparison with no trimming and no case folding, so a handle with a
// leading space or different letter case does not match.
TEST(MentionDetector, ConfirmedMentionMatchesHandlesExactly) {
    const DefaultMentionDetector detector;
    const std::string body = archiveMention("@Sam lunch?", "+15550001111");
    struct Case {
        const char* name;
        std::set<std::string> handles;
        bool expected;
    } cases[] = {
        {"the mentioned handle", {"+15550001111", "me@example.com"}, true},
        {"no handles at all", {}, false},
        {"other handles", {"+15550009999"}, false},
        {"spaces around it", {" +15550001111"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detector.mentionsAnyHandle(body, c.handles), c.expected) << c.name;

    const std::set<std::string> ann = {"Ann@Example.com"};
    EXPECT_FALSE(detector.mentionsAnyHandle(archiveMention("@Ann", "ann@example.com"), ann)) << "letter case differs";
    EXPECT_TRUE(detector.mentionsAnyHandle(lunchMentionExample(), {"+15550001111"}));
}

TEST(MentionDetector, SecondMentionAndNonStringValues) {
    const DefaultMentionDetector detector;
    const std::set<std::string> me = {"+15550001111"};
    // Runs are (length, attributes) pairs in UTF-16 units: 4 for "@Bob", 1 for the space and 3 for
    // "@Me", summing to the text's 8. Only the third run matches, so every run must be scanned.
    const auto two = archiveAttributedString(
        "@Bob @Me", {{4, {{kMentionKey, "+15550002222"}}}, {1, {}}, {3, {{kMentionKey, "+15550001111"}}}});
    EXPECT_TRUE(detector.mentionsAnyHandle(two, me));

    const auto numeric = archiveAttributedString("@Me", {{3, {{kMentionKey, 15550001111LL}}}});
    // The mention value is an integer, not a string, so it never matches even when its digits
    // equal the handle.
    EXPECT_FALSE(detector.mentionsAnyHandle(numeric, {"15550001111"}));

    EXPECT_FALSE(detector.mentionsAnyHandle(archiveText("no mention here"), me));
    EXPECT_FALSE(detector.mentionsAnyHandle("", me));
    EXPECT_FALSE(detector.mentionsAnyHandle("not an archive", me));
    // An archived plain string has no attribute runs, so it holds no mention even though its text
    // is the handle.
    EXPECT_FALSE(detector.mentionsAnyHandle(archivePlainString("+15550001111"), me));
}

TEST(MentionDetector, PlainText) {
    // Leading and trailing whitespace is kept as it is, not trimmed.
    EXPECT_EQ(DefaultMentionDetector::plainText(archiveText("  keep me as is\n")), "  keep me as is\n");
    EXPECT_EQ(DefaultMentionDetector::plainText(lunchMentionExample()), "Lunch, Sam?");
    // Empty archived text gives nullopt rather than an empty string.
    EXPECT_EQ(DefaultMentionDetector::plainText(archiveText("")), std::nullopt);
    EXPECT_EQ(DefaultMentionDetector::plainText(""), std::nullopt);
    EXPECT_EQ(DefaultMentionDetector::plainText("garbage bytes"), std::nullopt);
    EXPECT_EQ(DefaultMentionDetector::plainText(archivePlainString("Hi")), std::nullopt);
    const std::string truncated = lunchMentionExample().substr(0, 200);
    // Cutting the archive to its first 200 bytes makes the whole archive unreadable, not partly
    // readable.
    EXPECT_EQ(DefaultMentionDetector::plainText(truncated), std::nullopt) << "damage anywhere counts as no archive";
}

TEST(MentionDetector, RunsPastTheEndOfTheTextAreDamagedBytes) {
    const DefaultMentionDetector detector;
    const std::set<std::string> me = {"+15550001111"};
    // The mention covers units after the last character: nothing can show it.
    const auto past = archiveAttributedString("@Me", {{3, {}}, {4, {{kMentionKey, "+15550001111"}}}});
    EXPECT_FALSE(detector.mentionsAnyHandle(past, me));
    EXPECT_EQ(DefaultMentionDetector::plainText(past), std::nullopt);
    // Lengths count UTF-16 units: an emoji outside the basic plane takes two.
    const auto emoji = archiveAttributedString("\xF0\x9F\x91\x8B", {{2, {{kMentionKey, "+15550001111"}}}});
    // The single run of 2 covers exactly the emoji's two units, so the archive is valid and the
    // mention is found.
    EXPECT_TRUE(detector.mentionsAnyHandle(emoji, me));
    EXPECT_EQ(DefaultMentionDetector::plainText(emoji), "\xF0\x9F\x91\x8B");
}

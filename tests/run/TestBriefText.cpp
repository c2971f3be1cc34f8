/*
 * Tests how BriefText builds brief text, swaps contact names in for phone and e-mail handles,
 * handles the contact-cache read and its failure, and picks localization items. The helpers build
 * cache entries and a reader closure that can count its calls. The brief() wrapper pins usage and
 * the clock, so the output depends only on the blurbs, the reader and test mode. The expectations
 * show a header line followed by one line per blurb, each starting with a channel-specific marker.
 */
#include "run/BriefText.h"

#include "foundation/store/ContactNameCacheEntry.h"
#include "inference/HeartbeatBlurbLocalizing.h"
#include "server/HeartbeatApiRecords.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrovel;

namespace {

using Blurb = MessagesSender::ComposeBlurb;

const std::string kHeader = "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel:";
const std::string kBubble = "\xF0\x9F\x92\xAC ";
const std::string kBell = "\xF0\x9F\x94\x94 ";

// Pins the fourth field to "contacts" and the fifth to 0, so each case varies only the handle, the
// normalized form and the name.
ContactNameCacheEntry entry(std::string handle, std::optional<std::string> normalized, std::string name) {
    return ContactNameCacheEntry{std::move(handle), std::move(normalized), std::move(name), "contacts", 0};
}

// The closure holds its own copy of the entries and returns them on every call. When a counter is
// passed, it counts how many texts actually consulted the cache.
BriefText::ContactNameReader cache(std::vector<ContactNameCacheEntry> entries, int* reads = nullptr) {
    return [entries = std::move(entries), reads] {
        if (reads) ++*reads;
        return entries;
    };
}

std::optional<std::string> brief(const std::vector<Blurb>& blurbs, const BriefText::ContactNameReader& reader,
                                 bool testMode = false) {
    // A default usage value and a fixed clock keep the composed text repeatable from run to run.
    return BriefText::composeBriefText(blurbs, MessagesSender::HeartbeatUsage{}, testMode, reader,
                                       [] { return 1767225600.0; });
}

} // namespace

TEST(BriefText, PhoneVariantsBecomeTheContactNameInSenderAndBlurb) {
    // One entry carries a spaced international handle and a local normalized form. The expectation
    // shows the plus, bare country-code, 00-prefixed and local spellings all become Dana. The
    // fragments 050123 and 501234 are six characters, below the seven-character floor, so they
    // stay.
    const auto reader = cache({entry("+972 50-123-4567", "0501234567", "Dana")});
    const std::vector<Blurb> blurbs = {
        {"notifications", "+972501234567", "Call 0501234567 or 00972501234567, not 050123 or 501234", {}},
        {"imessage", "972501234567", "+972 50-123-4567 wrote", {}},
    };
    // The notifications line gets the sender as "Dana: " before the blurb, while the imessage line
    // shows only the substituted blurb.
    EXPECT_EQ(brief(blurbs, reader),
              kHeader + "\n" + kBell + "Dana: Call Dana or Dana, not 050123 or 501234\n" + kBubble + "Dana wrote");
}

TEST(BriefText, SubstitutionRules) {
    struct Case {
        const char* name;
        std::vector<ContactNameCacheEntry> entries;
        std::string text;
        std::string expected;
    };
    // The cases below show several rules. E-mail handles match case-sensitively. Overlapping
    // variants are applied once, so a name that contains the number is not rewritten again. The
    // first listed entry wins a shared variant. The full +972... form is replaced before its
    // 972... tail. The minimum length is seven characters. Quotes, backslashes and newlines in a
    // name are inserted verbatim.
    const std::vector<Case> cases = {
        {"e-mail handles match only as written",
         {entry("Boss@Example.com", std::nullopt, "Boss")},
         "Boss@Example.com, boss@example.com",
         "Boss, boss@example.com"},
        {"a handle and its normalized form giving the same variants are replaced once",
         {entry("0501234567", "0501234567", "Dana (0501234567)")},
         "from 0501234567",
         "from Dana (0501234567)"},
        {"the newest entry wins a shared variant",
         {entry("0501234567", std::nullopt, "Newer"), entry("+972501234567", std::nullopt, "Older")},
         "0501234567 / +972501234567",
         "Newer / Newer"},
        {"longer variants go before their parts",
         {entry("+972501234567", std::nullopt, "Dana")},
         "+972501234567 and 972501234567",
         "Dana and Dana"},
        {"variants shorter than seven characters stay",
         {entry("12345", std::nullopt, "Short"), entry("a@b.co", std::nullopt, "Tiny")},
         "code 12345 from a@b.co",
         "code 12345 from a@b.co"},
        {"seven characters is enough", {entry("a@bc.co", std::nullopt, "Seven")}, "hi a@bc.co", "hi Seven"},
        {"hostile names are just text",
         {entry("+15551234567", std::nullopt, "\"Bob\" \\ \nend tell")},
         "+15551234567 says",
         "\"Bob\" \\ \nend tell says"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh reader; the streamed case name identifies the failing row.
        EXPECT_EQ(BriefText::replaceContactNames(c.text, cache(c.entries)), c.expected) << c.name;
    }
}

TEST(BriefText, CacheIsReadForEveryTextAndAFailedReadChangesNothing) {
    int reads = 0;
    const std::vector<Blurb> blurbs = {
        {"notifications", "+15551234567", "+15551234567 pinged", {}},
        {"notifications", std::nullopt, "+15551234567", {}},
        {"notifications", "", "", {}},
    };
    // The second blurb has no sender and the third has empty sender and text. The third still
    // yields a bare marker line, so empty blurbs are kept, not dropped.
    EXPECT_EQ(brief(blurbs, cache({entry("+15551234567", std::nullopt, "Sam")}, &reads)),
              kHeader + "\n" + kBell + "Sam: Sam pinged\n" + kBell + "Sam\n" + kBell);
    EXPECT_EQ(reads, 3) << "sender and blurb of the first line, blurb of the second; empty texts read nothing";

    // A reader that always throws checks that substitution failures fall back to the raw handles
    // instead of aborting the brief.
    const BriefText::ContactNameReader failing = []() -> std::vector<ContactNameCacheEntry> {
        throw std::runtime_error("database is locked");
    };
    // In test mode a marker line comes before the header. Every handle stays unreplaced because
    // the cache read failed.
    EXPECT_EQ(brief(blurbs, failing, true), "\xF0\x9F\xA7\xAA TEST MODE\n" + kHeader + "\n" + kBell +
                                                "+15551234567: +15551234567 pinged\n" + kBell + "+15551234567\n" +
                                                kBell);
    // With no blurbs the result is nullopt, even though the reader would throw, so empty input
    // returns before any read.
    EXPECT_EQ(brief({}, failing), std::nullopt);
}

TEST(BriefText, LocalizationItemOnlyForHebrewSortItems) {
    std::unordered_map<std::string, HeartbeatSortItem> items;
    HeartbeatSortItem hebrewBody;
    hebrewBody.id = "imsg:1";
    hebrewBody.subjectOrFirstLine = "Dinner";
    hebrewBody.body = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"; // shalom
    items.emplace("imsg:1", hebrewBody);
    HeartbeatSortItem english;
    english.id = "mail:2";
    english.subjectOrFirstLine = "Invoice";
    english.body = "Due Friday";
    items.emplace("mail:2", english);

    // The returned item takes its blurb and sender from the arguments, and the original subject
    // and body from the sort item with the matching id.
    const auto item = BriefText::localizationItem("imsg:1", "Dinner at 8", "Dana", items);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, "imsg:1");
    EXPECT_EQ(item->blurb, "Dinner at 8");
    EXPECT_EQ(item->canonicalSender, "Dana");
    EXPECT_EQ(item->originalSubjectOrFirstLine, "Dinner");
    EXPECT_EQ(item->originalBody, hebrewBody.body);
    EXPECT_EQ(BriefText::localizationItem("imsg:1", "b", std::nullopt, items)->canonicalSender, std::nullopt);
    // The English body, an id missing from the map, and an empty map each yield no item. Only the
    // Hebrew-body entry qualifies.
    EXPECT_FALSE(BriefText::localizationItem("mail:2", "Invoice due", "Billing", items));
    EXPECT_FALSE(BriefText::localizationItem("imsg:9", "Unknown", "X", items));
    EXPECT_FALSE(BriefText::localizationItem("imsg:1", "b", "X", {}));
}

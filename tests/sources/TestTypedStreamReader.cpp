#include "sources/TypedStreamReader.h"

#include "support/MessagesArchive.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::test;

TEST(TypedStreamReader, ReadsTheWorkedExampleWithItsRunsAndMention) {
    const auto decoded = TypedStreamReader::decodeAttributedString(lunchMentionExample());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, "Lunch, Sam?");
    ASSERT_EQ(decoded->runs.size(), 3u);
    EXPECT_EQ(decoded->runs[0].length, 7u);
    EXPECT_EQ(decoded->runs[1].length, 3u);
    EXPECT_EQ(decoded->runs[2].length, 1u);
    EXPECT_EQ(decoded->runs[1].attributes.at("__kIMMentionConfirmedMention"),
              std::optional<std::string>("+15550001111"));
    // The part index is a number, not a string: present, without a string value.
    EXPECT_EQ(decoded->runs[1].attributes.at("__kIMMessagePartAttributeName"), std::nullopt);
    // The third run reuses the first attribute set.
    EXPECT_EQ(decoded->runs[2].attributes, decoded->runs[0].attributes);
    EXPECT_FALSE(decoded->runs[0].attributes.contains("__kIMMentionConfirmedMention"));
}

TEST(TypedStreamReader, ReadsLongAndMultibyteTextAndBackReferences) {
    const std::string longText(400, 'a'); // lengths beyond 127 take the 16-bit form
    const std::string emoji = "Ol\xC3\xA1 \xF0\x9F\x91\x8B";
    for (const std::string& text : {longText, emoji,
                                    std::string("line\nbreak\xE2\x80\xA8"
                                                "x")}) {
        const auto decoded = TypedStreamReader::decodeAttributedString(archiveText(text));
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->text, text);
        ASSERT_EQ(decoded->runs.size(), 1u);
        EXPECT_EQ(decoded->runs[0].length, utf16Length(text));
    }
    // Two runs naming two people: the second dictionary refers back to the
    // classes and strings of the first.
    const auto two = TypedStreamReader::decodeAttributedString(archiveAttributedString(
        "@Ann @Bob", {{4, {{kMentionKey, "ann@example.com"}}}, {1, {}}, {4, {{kMentionKey, "+15550001111"}}}}));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->runs.size(), 3u);
    EXPECT_EQ(two->runs[2].attributes.at(kMentionKey), std::optional<std::string>("+15550001111"));
}

TEST(TypedStreamReader, AnythingButAnAttributedStringIsNoArchive) {
    const std::string good = lunchMentionExample();
    std::string bigEndian = good;
    bigEndian.replace(2, 11, "typedstream");
    std::string badReference = good;
    badReference[0x54] = static_cast<char>(0xF0); // group type refers past the shared-string table
    std::string unknownTag = good;
    unknownTag[0x13] = static_cast<char>(0x88);
    std::string hugeLength = archiveText("hi");
    hugeLength.replace(hugeLength.find("\x02hi"), 1, "\x82\xff\xff\xff\x7f");
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"plain text", "hello, world"},
        {"header only", good.substr(0, 16)},
        {"big-endian signature", bigEndian},
        {"reference out of range", badReference},
        {"reserved tag", unknownTag},
        {"length beyond the data", hugeLength},
        {"plain string root", archivePlainString("Hi")},
        {"keyed archive", "bplist00\xd4\x01\x02"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(TypedStreamReader::decodeAttributedString(c.bytes)) << c.name;
}

TEST(TypedStreamReader, EveryTruncationAndEverySingleByteDamageIsHandled) {
    const std::string good = lunchMentionExample();
    // A cut anywhere before the root object closes can never be a whole archive.
    for (std::size_t n = 0; n + 1 < good.size(); ++n)
        EXPECT_FALSE(TypedStreamReader::decodeAttributedString(good.substr(0, n))) << "cut at " << n;
    // Trailing bytes after the root object are ignored.
    EXPECT_TRUE(TypedStreamReader::decodeAttributedString(good + "\x00\x01garbage"));
    // Damaged bytes either still decode or give nothing; never a crash (the
    // sanitizers watch this loop).
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (int v : {0x00, 0x7f, 0x81, 0x84, 0x85, 0x86, 0x92, 0xff}) {
            std::string damaged = good;
            damaged[i] = static_cast<char>(v);
            (void)TypedStreamReader::decodeAttributedString(damaged);
        }
    }
}

TEST(TypedStreamReader, ReferenceLoopsAndDeepNestingEnd) {
    // Header, "@" group, new object whose class chain is new class "A" whose
    // superclass refers to itself (object 1).
    std::string loop = fromHex("040b73747265616d747970656481e803 840140 84 8484 0141 00 93 86");
    EXPECT_FALSE(TypedStreamReader::decodeAttributedString(loop));

    // Objects nested far deeper than any message: each "@" group opens another object.
    std::string deep = fromHex("040b73747265616d747970656481e803 840140");
    deep += fromHex("84 8484 0141 00 85");
    for (int i = 0; i < 5000; ++i)
        deep += fromHex("92 84 93");
    EXPECT_FALSE(TypedStreamReader::decodeAttributedString(deep));

    // Nested counts of values that take no bytes: a group typed "[99999[99999{}]]".
    std::string spin = fromHex("040b73747265616d747970656481e803 840140 84 8484 0141 00 85 84");
    const std::string type = "[99999[99999{}]]";
    spin += static_cast<char>(type.size());
    spin += type;
    spin += fromHex("86");
    EXPECT_FALSE(TypedStreamReader::decodeAttributedString(spin));
}

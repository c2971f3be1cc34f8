#include "platform/PropertyList.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrovel;

// Damaged property lists that would make the parser library abort or recurse
// without bound are refused up front; sound ones still read.
TEST(PropertyList, RefusesBytesTheParserCannotSurvive) {
    const auto corpus = test::sourceDir() / "fuzz" / "corpus" / "platform_plist";
    struct Case {
        const char* file;
        bool parses;
    } cases[] = {
        {"prefs.bplist", true},       {"prefs.xml", true},          {"info.xml", true},
        {"nul-key.bplist", false},    {"nul-in-key.bplist", false}, {"nul-in-string.xml", false},
        {"nul-entity.xml", false},    {"deep.xml", false},          {"truncated.bplist", false},
    };
    for (const auto& c : cases) {
        const std::string bytes = test::readFile(corpus / c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        EXPECT_EQ(PropertyList::parse(bytes).has_value(), c.parses) << c.file;
    }
}

TEST(PropertyList, BinaryRoundTripKeepsValues) {
    PlistValue::Dictionary dict{{"flag", PlistValue(true)},
                                {"name", PlistValue("Kestrovel \xD7\xA9")},
                                {"list", PlistValue(PlistValue::Array{PlistValue(1), PlistValue("x")})},
                                {"nested", PlistValue(PlistValue::Dictionary{{"k", PlistValue(2.5)}})}};
    const PlistValue value(dict);
    const auto back = PropertyList::parse(PropertyList::serializeBinary(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
}

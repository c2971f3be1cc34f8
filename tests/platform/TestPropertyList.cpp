#include "platform/PropertyList.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kestrovel;

// Damaged property lists that would make the parser library abort or recurse
// without bound are refused up front; sound ones still read.
TEST(PropertyList, RefusesBytesTheParserCannotSurvive) {
    const auto corpus = test::sourceDir() / "fuzz" / "corpus" / "platform_plist";
    struct Case {
        const char* file;
        bool parses;
    } cases[] = {
        {"prefs.bplist", true},    {"prefs.xml", true},          {"info.xml", true},
        {"nul-key.bplist", false}, {"nul-in-key.bplist", false}, {"nul-in-string.xml", false},
        {"nul-entity.xml", false}, {"deep.xml", false},          {"truncated.bplist", false},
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

// Dates are kept as the format's double of seconds since 2001, wherever they
// lie; what is no number at all is refused rather than written as some date.
TEST(PropertyList, DatesRoundTripOrAreRefused) {
    constexpr double k2001 = 978307200.0;
    const double distantFuture = k2001 + 63113904000.0; // 4001-01-01
    for (double t :
         {1767225600.25, k2001 - 0.25, k2001 - 2147483648.5, k2001 + 2147483648.0, distantFuture, -1e12 - 0.5, 0.0}) {
        const PlistValue value(PlistValue::Dictionary{{"when", PlistValue(PlistDate{t})}});
        const auto back = PropertyList::parse(PropertyList::serializeBinary(value));
        ASSERT_TRUE(back) << t;
        ASSERT_TRUE(back->find("when") && back->find("when")->asDate()) << t;
        EXPECT_EQ(back->find("when")->asDate()->secondsSince1970, t);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double t : {nan, inf, -inf}) {
        const PlistValue value(PlistValue::Array{PlistValue("x"), PlistValue(PlistDate{t})});
        EXPECT_THROW(PropertyList::serializeBinary(value), PropertyListError) << t;
    }
    // Nor is such a date handed out when a file holds one.
    const auto read = PropertyList::parse(
        test::readFile(test::sourceDir() / "fuzz" / "corpus" / "platform_plist" / "date-nan.bplist"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->isOther());
}

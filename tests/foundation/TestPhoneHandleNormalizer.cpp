#include "foundation/PhoneHandleNormalizer.h"

#include <gtest/gtest.h>

using namespace kestrovel;

TEST(PhoneHandleNormalizer, CanonicalKeyFoldsIsraeliPrefixes) {
    struct Case {
        const char* input;
        std::optional<std::string> key;
    } cases[] = {
        {"00972541234567", "0541234567"},
        {"972541234567", "0541234567"},
        {"+972 54-123-4567", "0541234567"},
        {"  +972541234567\n", "0541234567"},
        {"0541234567", "0541234567"},
        {"+1 (555) 010-0123", "15550100123"},
        {"123456", std::nullopt},
        {"ann1234567@example.com", std::nullopt},
        {"call 5550100123 now", "5550100123"},                       // letters do not prevent a key
        {"\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", // Arabic-Indic digits count as digits
         "\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneHandleNormalizer::canonicalPhoneKey(c.input), c.key) << c.input;
}

TEST(PhoneHandleNormalizer, ReplacementCandidatesAreTheSameForEveryWrittenForm) {
    const std::vector<std::string> expected = {"00972541234567", "+972541234567", "972541234567", "0541234567"};
    EXPECT_EQ(PhoneHandleNormalizer::replacementCandidates("+972541234567"), expected);
    EXPECT_EQ(PhoneHandleNormalizer::replacementCandidates("0541234567"), expected);

    // Equal lengths sort ascending; an address keeps its digits as a second form.
    EXPECT_EQ(PhoneHandleNormalizer::replacementCandidates(" ann42@example.com "),
              (std::vector<std::string>{"ann42@example.com", "42"}));
    EXPECT_EQ(PhoneHandleNormalizer::replacementCandidates("ann@example.com"),
              (std::vector<std::string>{"ann@example.com"}));
    EXPECT_TRUE(PhoneHandleNormalizer::replacementCandidates("  \n").empty());
    // A US number keeps its own digits; no Israeli forms are invented for it.
    EXPECT_EQ(PhoneHandleNormalizer::replacementCandidates("+15550100123"),
              (std::vector<std::string>{"+15550100123", "15550100123"}));
}

TEST(PhoneHandleNormalizer, RawHandleTest) {
    struct Case {
        const char* input;
        bool raw;
    } cases[] = {
        {"Dana 5551234", false},     // a letter makes it a name
        {"+1 (555) 123-4567", true}, // seven digits with punctuation
        {"555-123", false},          // six digits
        {"x@y", true},
        {"   ", false},
        {"J\xC3\xB6rg", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneHandleNormalizer::isLikelyRawHandle(c.input), c.raw) << c.input;
    EXPECT_EQ(PhoneHandleNormalizer::digitsOnly(" +1 (555) x"), "1555");
}

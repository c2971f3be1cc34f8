/*
 * Checks the JSON mapping of UserInstructions. Encoding writes a key only when its text is present
 * and non-empty, and keeps that text untrimmed. Decoding keeps an empty string distinct from an
 * absent or null field and ignores unknown keys. A wrongly typed field or a non-object root throws
 * JSONDecodingError.
 */
#include "foundation/UserInstructions.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

TEST(UserInstructionsJson, WritesOnlyNonEmptyTextsUntrimmed) {
    using U = UserInstructions;
    const std::vector<std::pair<U, std::string>> cases = {
        {U{"", std::nullopt}, "{}"},
        {U{std::nullopt, std::nullopt}, "{}"},
        {U{std::nullopt, "newsletters"}, R"({"dontAlert":"newsletters"})"},
        {U{"   ", std::nullopt}, R"({"alert":"   "})"},
        {U{"family", "ads"}, R"({"alert":"family","dontAlert":"ads"})"},
    };
    for (const auto& [value, json] : cases)
        EXPECT_EQ(JSONCoders::encode(Json(value)), json);
}

TEST(UserInstructionsJson, ReadsAbsentNullAndEmptyDistinctly) {
    const auto empty = JSONCoders::decode(R"({"alert":""})").get<UserInstructions>();
    EXPECT_EQ(empty.alert, std::optional<std::string>(""));
    EXPECT_NE(empty, (UserInstructions{std::nullopt, std::nullopt}));
    // The empty alert survives decoding but is dropped on encoding, so a round trip through JSON
    // does not reproduce this value.
    EXPECT_EQ(JSONCoders::encode(Json(empty)), "{}");

    const auto nulls = JSONCoders::decode(R"({"alert":null,"other":1})").get<UserInstructions>();
    EXPECT_EQ(nulls, (UserInstructions{std::nullopt, std::nullopt}));
}

TEST(UserInstructionsJson, WrongTypesFailTheRead) {
    // Covers a number, an array, an array root and a string root. Each one must throw rather than
    // decode as empty instructions.
    for (const char* body : {R"({"alert":3})", R"({"dontAlert":["x"]})", R"([])", R"("x")"}) {
        EXPECT_THROW((void)JSONCoders::decode(body).get<UserInstructions>(), JSONDecodingError) << body;
    }
}

} // namespace
} // namespace kestrovel

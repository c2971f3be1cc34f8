/*
 * Exercises the text helpers, date formatting and the JSON coder layer. Text is counted and cut by
 * user-perceived characters, not bytes or code points. Invalid UTF-8 is replaced, Unicode
 * whitespace is trimmed, case is mapped and folded, and regex matches report byte offsets. Dates
 * use ISO 8601 with exactly three fractional digits, out-of-range instants are clamped, and
 * local-day boundaries follow TZ. The JSON tests cover date decoding errors, non-finite numbers,
 * key order, and a scope that drops fractional seconds on one thread only.
 */
#include "foundation/DateKit.h"
#include "foundation/JSONCoders.h"
#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <thread>

#include <cmath>

using namespace kestrovel;

TEST(Text, CountsAndCutsUserPerceivedCharacters) {
    struct Case {
        const char* text;
        std::size_t count;
        std::size_t cut;
        const char* prefix;
    } cases[] = {
        {"hello", 5, 3, "hel"},
        {"", 0, 2, ""},
        {"a\r\nb\n\r", 5, 2, "a\r\n"}, // CR LF is one character, LF CR two
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7x", 2, 1,
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"}, // family emoji is one
        {"e\xCC\x81t\xC3\xA9", 3, 1, "e\xCC\x81"},                                  // e + combining acute
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 4, 2, "\xD7\xA9\xD7\x9C"},              // Hebrew
        {"\xF0\x9F\x87\xAE\xF0\x9F\x87\xB1!", 2, 1, "\xF0\x9F\x87\xAE\xF0\x9F\x87\xB1"}, // flag
    };
    // Each case checks the whole count and that cutting after `cut` characters keeps clusters
    // whole. For "hello", three characters give "hel". Cutting the empty text past its end gives
    // the empty text.
    for (const auto& c : cases) {
        EXPECT_EQ(text::characterCount(c.text), c.count) << c.text;
        EXPECT_EQ(text::prefixCharacters(c.text, c.cut), c.prefix) << c.text;
    }
    EXPECT_EQ(text::suffixCharacters("abcdef", 2), "ef");
}

TEST(Text, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(text::sanitizeUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated sequence collapses to a single replacement character. Each byte of the encoded
    // surrogate, which is never valid UTF-8, gets one of its own, three in all.
    EXPECT_EQ(text::sanitizeUtf8("\xE2\x82"), "\xEF\xBF\xBD");        // truncated sequence: one U+FFFD
    EXPECT_EQ(text::sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    // Counting also works on invalid input: the stray byte counts as one character, so the total
    // is two.
    EXPECT_EQ(text::characterCount("a\xFF"), 2u);
}

TEST(Text, TrimsUnicodeWhitespaceAndNewlines) {
    // trimmed strips Unicode spaces and line separators at both ends. trimmedWhitespace strips
    // spaces but keeps a trailing newline, as the next line shows.
    EXPECT_EQ(text::trimmed(" \t\n\xC2\xA0hi there\xE2\x80\xA8\r\n"), "hi there");
    EXPECT_EQ(text::trimmedWhitespace(" hi\n"), "hi\n");
    EXPECT_EQ(text::trimmed("   "), "");
}

TEST(Text, CaseMappingAndFolding) {
    EXPECT_EQ(text::lowercased("\xC3\x84" "BC"), "\xC3\xA4" "bc");
    // Unlike lowercasing, folding may turn one character into several letters, as the expected
    // result shows.
    EXPECT_EQ(text::caseFolded("Stra\xC3\x9F" "e"), "strasse");
}

TEST(Text, RegexReportsByteOffsetsAndGroups) {
    auto re = text::Regex::compile(R"((\w+)=(\d+))");
    ASSERT_TRUE(re);
    // The non-ASCII prefix before the matches shows that the match offsets are byte offsets, which
    // group() uses to slice the subject directly.
    const std::string subject = "\xD7\xA9 a=1, bb=22";
    auto all = re->findAll(subject);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].group(subject, 1), "a");
    EXPECT_EQ(all[1].group(subject, 2), "22");
    // An invalid pattern yields a result that tests false instead of throwing.
    EXPECT_FALSE(text::Regex::compile("(unclosed"));
    auto ci = text::Regex::compile("bearer", text::Regex::CaseInsensitive);
    EXPECT_TRUE(ci->matches("BeArEr x"));
    // Every match is replaced by the literal text, and the text between matches is kept.
    EXPECT_EQ(re->replaceAll("a=1 b=2", "#"), "# #");
}

TEST(DateKit, Iso8601WithMilliseconds) {
    const double t = date::fromUTCComponents(2026, 1, 2, 3, 4, 5);
    EXPECT_EQ(date::iso8601(t), "2026-01-02T03:04:05.000Z");
    auto parsed = date::parseISO8601("2026-01-02T03:04:05.123Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(date::iso8601(*parsed), "2026-01-02T03:04:05.123Z");
    // Parsed milliseconds lie on the same timeline as fromUTCComponents, here 0.123 s past t.
    EXPECT_DOUBLE_EQ(*parsed, t + 0.123);
    // Only the form with a fractional part parses. An impossible calendar day is rejected rather
    // than rolled over.
    EXPECT_FALSE(date::parseISO8601("2026-01-02T03:04:05Z"));
    EXPECT_FALSE(date::parseISO8601("2026-02-30T03:04:05.000Z"));
    // The +02:00 offset is subtracted, so 05:04:05 local is 03:04:05 UTC, the same instant t.
    EXPECT_EQ(date::parseISO8601("2026-01-02T05:04:05.000+02:00"), t);
    EXPECT_EQ(date::iso8601(date::kReferenceDate2001), "2001-01-01T00:00:00.000Z");
    // Negative instants are floored to the earlier second: minus half a second prints as the
    // previous second plus 500 ms.
    EXPECT_EQ(date::iso8601(-0.5), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(date::utcDayString(t), "2026-01-02");
    EXPECT_EQ(date::utcComponents(t).weekday, 6); // a Friday
    // Out-of-range instants stay well-formed instead of overflowing.
    EXPECT_EQ(date::iso8601(1e300), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(date::iso8601(-1e300), "0001-01-01T00:00:00.000Z");
    // NaN is printed as the epoch rather than producing garbage digits.
    EXPECT_EQ(date::iso8601(std::nan("")), "1970-01-01T00:00:00.000Z");
}

// TZ is process-wide, so the test resets it to UTC at the end. The EXPECT checks do not abort, so
// the reset still runs when they fail.
TEST(DateKit, LocalDayFollowsTimeZone) {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // The offset here is five hours, so local midnight falls at 05:00 UTC, which startOfLocalDay
    // and startOfNextLocalDay return.
    const double t = date::fromUTCComponents(2026, 3, 1, 3, 0, 0); // 22:00 local the day before
    EXPECT_EQ(date::localDayString(t), "2026-02-28");
    EXPECT_EQ(date::startOfLocalDay(t), date::fromUTCComponents(2026, 2, 28, 5, 0, 0));
    EXPECT_EQ(date::startOfNextLocalDay(t), date::fromUTCComponents(2026, 3, 1, 5, 0, 0));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

TEST(JSONCoders, DatesAndNonFiniteNumbers) {
    const double t = date::fromUTCComponents(2026, 1, 2, 3, 4, 5);
    EXPECT_EQ(JSONCoders::encode(Json{{"at", JSONCoders::encodeDate(t)}}), R"({"at":"2026-01-02T03:04:05.000Z"})");
    try {
        // A string that is not the fractional ISO form throws with kind "dataCorrupted" and quotes
        // the input. A non-string value throws "typeMismatch".
        JSONCoders::decodeDate(Json("2026-01-02T03:04:05Z"));
        FAIL();
    } catch (const JSONDecodingError& e) {
        EXPECT_EQ(e.kind(), "dataCorrupted");
        EXPECT_EQ(e.description(), "Invalid ISO 8601 date: 2026-01-02T03:04:05Z");
    }
    try {
        JSONCoders::decodeDate(Json(12));
        FAIL();
    } catch (const JSONDecodingError& e) {
        EXPECT_EQ(e.kind(), "typeMismatch");
    }
    // JSON has no NaN, so encoding one throws JSONEncodingError.
    EXPECT_THROW(JSONCoders::encode(Json{{"x", std::nan("")}}), JSONEncodingError);
    EXPECT_THROW(JSONCoders::decode("{not json"), JSONDecodingError);
    // Invalid UTF-8 inside a decoded string becomes the replacement character instead of failing
    // the decode.
    EXPECT_EQ(JSONCoders::decode("{\"a\":\"\xFF\"}")["a"], "\xEF\xBF\xBD");
    // Declared key order is kept.
    Json o;
    o["z"] = 1;
    o["a"] = 2;
    // Keys come out in insertion order, not sorted order.
    EXPECT_EQ(JSONCoders::encode(o), R"({"z":1,"a":2})");
}

TEST(JSONCoders, WholeSecondDatesScopeAppliesToThisThreadOnly) {
    const double t = date::fromUTCComponents(2025, 3, 4, 5, 6, 7) + 0.891;
    {
        // While the scope lives, encodeDate writes whole seconds on this thread only. A thread
        // started inside the scope still gets milliseconds.
        const JSONCoders::WholeSecondDates scope;
        EXPECT_EQ(JSONCoders::encodeDate(t), "2025-03-04T05:06:07Z");
        std::string other;
        std::thread([&] { other = JSONCoders::encodeDate(t).get<std::string>(); }).join();
        EXPECT_EQ(other, "2025-03-04T05:06:07.891Z");
    }
    EXPECT_EQ(JSONCoders::encodeDate(t), "2025-03-04T05:06:07.891Z");
}

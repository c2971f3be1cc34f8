/*
 * Tests a reader for .emlx files: a line with a decimal byte count, that many bytes of mail
 * message, then a trailing property list. The cases cover parsing of the count line, splitting
 * header from body, header unfolding and parameters, and choosing a text part from multipart
 * bodies. They also cover transfer decoding, charset fallback, UTF-8 validity of every result,
 * trimming of quoted reply history, and address lists. makeEmlx wraps a message in the file
 * format, and body() turns an empty result into "<nil>" so failures stay readable in comparisons.
 */
#include "sources/EMLXReader.h"

#include "foundation/Text.h"
#include "support/MailFixtures.h"

#include <gtest/gtest.h>

using namespace kestrovel;
using kestrovel::test::makeEmlx;

namespace {

// A missing body becomes the marker string, so an expected empty body ("") stays distinct from
// failure.
std::string body(std::string_view message) {
    return EMLXReader::extractTextBody(makeEmlx(message)).value_or("<nil>");
}

// The example message Mail would store: folded parameters, quoted-printable,
// and reply history.
const std::string kDeployMessage = "From: Dana Reyes <dana@example.org>\n"
                                   "To: Sam Lee <sam@example.net>, ops@example.net\n"
                                   "Cc: \"Lee, Pat\" <pat@example.net>\n"
                                   "Subject: Re: Friday deploy\n"
                                   "Content-Type: text/plain;\n\tcharset=utf-8\n"
                                   "Content-Transfer-Encoding: quoted-printable\n"
                                   "\n"
                                   "Works for me =E2=80=94 ship it after 3pm.\n"
                                   "\n"
                                   "On Thu, 13 Mar 2025, Sam Lee wrote:\n"
                                   "> Can we deploy Friday?\n";

// A part is left out when its text is empty, so callers can build alternatives with only plain or
// only HTML. The closing delimiter is always appended.
std::string alternative(const std::string& boundary, const std::string& plain, const std::string& html) {
    std::string s = "Content-Type: multipart/alternative;\n\tboundary=\"" + boundary + "\"\n\n";
    if (!plain.empty()) s += "--" + boundary + "\nContent-Type: text/plain; charset=us-ascii\n\n" + plain + "\n";
    if (!html.empty()) s += "--" + boundary + "\nContent-Type: text/html; charset=utf-8\n\n" + html + "\n";
    s += "--" + boundary + "--\n";
    return s;
}

} // namespace

TEST(EmlxReader, ReadsTheCountedMessageOnly) {
    const std::string file = makeEmlx(kDeployMessage);
    // The quoted-printable body is decoded, and everything from the attribution line on is cut,
    // along with the trailing blank line.
    EXPECT_EQ(EMLXReader::extractTextBody(file), "Works for me \u2014 ship it after 3pm.");
    auto headers = EMLXReader::extractMailHeaders(file);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->from, "Dana Reyes <dana@example.org>");
    // To is split at top-level commas, while the comma inside the quoted Cc display name keeps
    // that address whole.
    EXPECT_EQ(headers->to, (std::vector<std::string>{"Sam Lee <sam@example.net>", "ops@example.net"}));
    EXPECT_EQ(headers->cc, (std::vector<std::string>{"\"Lee, Pat\" <pat@example.net>"}));
    // The trailing property list never reaches the body.
    EXPECT_EQ(body("Subject: x\n\nhello"), "hello");
}

TEST(EmlxReader, ByteCountLine) {
    struct Case {
        std::string file;
        std::optional<std::string> body;
    };
    // Worked count: "Subject: x\n" is 11 bytes and the blank line makes 12, so 14 bytes end after
    // "hi". With "  15  ", the 15 bytes end after "abc". The value must fit a signed 64-bit count:
    // 2^63 is refused, but any number of leading zeros is accepted. A count of 0 gives an empty
    // body, not a failure.
    const std::vector<Case> cases{
        {"14\nSubject: x\n\nhi there", "hi"},                      // exactly the counted bytes
        {"500\nSubject: x\n\nshort", "short"},                     // count beyond the file: rest of file
        {"  15  \nSubject: x\n\nabc", "abc"},                      // spaces around the digits
        {"+15\nSubject: x\n\nabc", "abc"},                         // leading plus
        {"14\r\nSubject: x\n\nabc", std::nullopt},                 // CR before the LF
        {"-5\nSubject: x\n\nabc", std::nullopt},                   // negative count
        {"abc\nSubject: x\n\nabc", std::nullopt},                  // not a number
        {"99999999999999999999\nSubject: x\n\nabc", std::nullopt}, // too large
        {"9223372036854775808\nSubject: x\n\nabc", std::nullopt},  // one past the largest count
        {"0000000000000000000014\nSubject: x\n\nhi there", "hi"},  // leading zeros
        {"\xff\x31\nSubject: x\n\nabc", std::nullopt},             // not ASCII
        {"no line feed at all", std::nullopt},
        {"", std::nullopt},
        {"0\nSubject: x\n\nabc", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EMLXReader::extractTextBody(c.file), c.body) << c.file;
        // Headers are checked only for failing files, because a readable body does not imply
        // parsable headers.
        if (!c.body) {
            EXPECT_FALSE(EMLXReader::extractMailHeaders(c.file)) << c.file;
        }
    }
}

TEST(EmlxReader, MessageWithoutBlankLine) {
    // Without a blank line there are no headers, yet the whole counted message still serves as the
    // body.
    const std::string file = makeEmlx("Subject: no body\nFrom: a@b.c");
    EXPECT_FALSE(EMLXReader::extractMailHeaders(file));
    EXPECT_EQ(EMLXReader::extractTextBody(file), "Subject: no body\nFrom: a@b.c");
}

TEST(EmlxReader, HeaderParsing) {
    // Keys are lowercased, and folded lines are joined with single spaces. A later duplicate key
    // replaces an earlier one. A line without a colon is dropped together with its continuation,
    // and an empty value is kept as "".
    auto map = EMLXReader::parseHeaders("Subject: one\n two\n\tthree\nTO: first@x.org\nto: second@x.org\n"
                                        "no colon here\n continuation of nothing\nX-Empty:");
    EXPECT_EQ(map["subject"], "one two three");
    EXPECT_EQ(map["to"], "second@x.org");
    EXPECT_EQ(map.count("no colon here"), 0u);
    EXPECT_EQ(map["x-empty"], "");
    // Latin-1 header bytes still read, as text.
    auto latin = EMLXReader::parseHeaders("From: Jos\xe9 <jose@x.org>");
    EXPECT_EQ(latin["from"], "Jos\u00e9 <jose@x.org>");

    // CR LF CR LF deeper in the message wins over an earlier LF LF.
    auto split = EMLXReader::splitHeaderAndBody("A: 1\n\nB: 2\r\n\r\nbody");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->second, "body");
}

TEST(EmlxReader, HeaderParameters) {
    // The key matches regardless of case, and the value stops at the semicolon. A quoted value
    // loses its quotes, and an unclosed quote gives no value. An empty value gives "", and an
    // unquoted value ends at whitespace.
    EXPECT_EQ(EMLXReader::headerParameter("text/plain; CHARSET=ISO-8859-1; format=flowed", "charset="), "ISO-8859-1");
    EXPECT_EQ(EMLXReader::headerParameter("multipart/mixed; boundary=\"Apple-Mail=_AbC\"", "boundary="),
              "Apple-Mail=_AbC");
    EXPECT_EQ(EMLXReader::headerParameter("multipart/mixed; boundary=\"open", "boundary="), std::nullopt);
    EXPECT_EQ(EMLXReader::headerParameter("multipart/mixed; boundary=", "boundary="), "");
    EXPECT_EQ(EMLXReader::headerParameter("multipart/mixed; boundary=abc def", "boundary="), "abc");
    EXPECT_EQ(EMLXReader::headerParameter("text/plain", "charset="), std::nullopt);
}

TEST(EmlxReader, MultipartPasses) {
    // Plain text is preferred within an alternative; when it is absent, the HTML part is returned
    // as is, tags included.
    EXPECT_EQ(body(alternative("b1", "plain words", "<p>html words</p>")), "plain words");
    EXPECT_EQ(body(alternative("b1", "", "<p>html words</p>")), "<p>html words</p>");

    // A nested alternative beside a PDF: the third pass reaches its plain part.
    const std::string nested = "Content-Type: multipart/mixed; boundary=outer\n\n"
                               "--outer\n" +
                               alternative("inner", "nested plain", "<b>nested</b>") +
                               "--outer\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n"
                               "JVBERi0=\n--outer--\n";
    // A nested plain part is found once no top-level text part exists, and the PDF sibling is
    // ignored.
    EXPECT_EQ(body(nested), "nested plain");

    // An HTML part beside a nested alternative: the second pass wins first.
    const std::string htmlFirst = "Content-Type: multipart/mixed; boundary=outer\n\n"
                                  "--outer\nContent-Type: text/html\n\n<i>top html</i>\n"
                                  "--outer\n" +
                                  alternative("inner", "nested plain", "") + "--outer--\n";
    // A top-level HTML part wins over a plain part one level down, so top-level parts of both
    // kinds are tried before descending.
    EXPECT_EQ(body(htmlFirst), "<i>top html</i>");
}

TEST(EmlxReader, MultipartFallbacks) {
    // The last part lacks a closing delimiter: dropped; with no part left the
    // raw message becomes the text.
    const std::string unclosed = "Content-Type: multipart/alternative; boundary=zz\n\n--zz\n\nonly part\n";
    // With the only part unclosed, no part survives, and the result is the whole message with its
    // trailing newline trimmed.
    EXPECT_EQ(body(unclosed), "Content-Type: multipart/alternative; boundary=zz\n\n--zz\n\nonly part");
    // The unterminated quote leaves no boundary, so the message is not split and comes back
    // trimmed.
    const std::string openQuote = "Content-Type: multipart/mixed; boundary=\"zz\n\n--zz\n\ntext\n--zz--\n";
    EXPECT_EQ(body(openQuote), text::trimmed(openQuote));
    // A part without headers of its own takes its first paragraph as headers.
    const std::string headerless = "Content-Type: multipart/mixed; boundary=zz\n\n"
                                   "--zz\n\nfirst paragraph\n\nsecond paragraph\n--zz--\n";
    // Only the second paragraph comes back, since the first one is consumed as the part's headers.
    EXPECT_EQ(body(headerless), "second paragraph");
    // Preamble and epilogue are dropped; CRLF lines work too.
    auto parts =
        EMLXReader::splitMultipart("preamble\r\n--b\r\nA: 1\r\n\r\none\r\n--b\r\n\r\n\r\ntwo\r\n--b--\r\nepi", "b");
    EXPECT_EQ(parts, (std::vector<std::string_view>{"A: 1\r\n\r\none", "\r\n\r\ntwo"}));
}

TEST(EmlxReader, DeepNestingIsCappedWithoutCrashing) {
    // Each level gets its own boundary (b1x, b2x, ...). Closing delimiters are prepended so that
    // they close in reverse order.
    auto nest = [](int levels) {
        std::string head, tail;
        for (int i = 1; i <= levels; ++i) {
            const std::string b = "b" + std::to_string(i) + "x";
            head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
            tail.insert(0, "--" + b + "--\n");
        }
        return head + "Content-Type: text/plain\n\ndeep text\n" + tail;
    };
    EXPECT_EQ(body(nest(3)), "deep text");
    // Exactly kMaxNestingDepth levels still reach the text; one more level means no part is
    // chosen.
    EXPECT_EQ(body(nest(EMLXReader::kMaxNestingDepth)), "deep text");
    // Deeper than the cap: nothing matches, and the whole message is the text.
    const std::string deep = nest(EMLXReader::kMaxNestingDepth + 1);
    EXPECT_EQ(body(deep), text::trimmed(deep));
    // Five thousand levels must return some value without exhausting the stack; only presence is
    // checked.
    const std::string hostile = nest(5000);
    EXPECT_TRUE(EMLXReader::extractTextBody(makeEmlx(hostile)).has_value());
}

TEST(EmlxReader, TransferEncodingsAndCharsets) {
    struct Case {
        const char* encoding;
        const char* charset;
        std::string raw;
        std::string expected;
    };
    // Quoted-printable: soft breaks after LF, CRLF or a final lone CR are removed, and malformed
    // escapes or a trailing "=" stay literal. Base64 skips whitespace, but an invalid character or
    // length leaves the raw text. The last three rows show that windows-1252 bytes map one-to-one
    // to code points rather than curly quotes, that valid UTF-8 under an unknown charset is kept,
    // and that an empty charset works.
    const std::vector<Case> cases{
        {"quoted-printable", "utf-8", "caf=C3=A9", "caf\u00e9"},
        {"QUOTED-PRINTABLE", "utf-8", "soft=\nbreak and=\r\ncrlf", "softbreak andcrlf"},
        {"quoted-printable", "utf-8", "a=ZZ b=4 c=", "a=ZZ b=4 c="},
        {"quoted-printable", "utf-8", "cut=\r", "cut"},
        {"quoted-printable", "iso-8859-1", "Jos=E9", "Jos\u00e9"},
        {"base64", "utf-8", "aGVs\r\nbG8g\t d29y bGQ=", "hello world"},
        {"base64", "utf-8", "aGVsbG8*", "aGVsbG8*"},     // outside the alphabet: left as is
        {"base64", "utf-8", "aGVsbG8", "aGVsbG8"},       // bad length
        {"7bit", "ISO-8859-15", "caf\xe9", "caf\u00e9"}, // containment: Latin-1
        {"8bit", "utf-8", "caf\xe9", "caf\u00e9"},       // invalid UTF-8 falls back to Latin-1
        {"8bit", "windows-1252", "\x93quoted\x94", "\u0093quoted\u0094"},
        {"8bit", "x-unknown-charset", "na\xc3\xafve", "na\u00efve"},
        {"binary", "", "plain", "plain"},
    };
    for (const auto& c : cases) {
        const std::string message = std::string("Content-Type: text/plain; charset=") + c.charset +
                                    "\nContent-Transfer-Encoding: " + c.encoding + "\n\n" + c.raw;
        EXPECT_EQ(body(message), c.expected) << c.encoding << " " << c.charset << " " << c.raw;
    }
    // A single-part PDF in Base64 is decoded and read as text.
    EXPECT_EQ(body("Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi3/"), "%PDF-\u00ff");
}

TEST(EmlxReader, EveryResultIsValidUtf8) {
    // The invalid bytes sit in both a header and the body, and each extracted string must come out
    // as valid UTF-8.
    const std::string message = "From: \xff\xfe <x@y.z>\nContent-Type: text/plain\n\n\xc3\x28 broken \xf0\x9f";
    auto text = EMLXReader::extractTextBody(makeEmlx(message));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text::isValidUtf8(*text));
    auto headers = EMLXReader::extractMailHeaders(makeEmlx(message));
    ASSERT_TRUE(headers && headers->from);
    EXPECT_TRUE(text::isValidUtf8(*headers->from));
}

TEST(EmlxReader, QuotedHistoryCues) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Cues cut the text at an attribution line (any case), a quoted line even when indented, an
    // original-message rule, or a header block. A lone "Subject:" is no cue, and the header block
    // only counts while its lines are close together. A cut that would leave nothing is skipped.
    // Outer blank lines are trimmed, inner indentation is kept, and lone CRs become LFs.
    const std::vector<Case> cases{
        {"a\nb\nc\nOn Mon, Bob Smith wrote:\nold", "a\nb\nc"},
        {"a\nb\nc\nON MON, BOB WROTE:\nold", "a\nb\nc"},
        {"reply\n> quoted", "reply"},
        {"reply\r\n  > indented quote", "reply"},
        {"\u05ea\u05d5\u05d3\u05d4\n\u05d1\u05ea\u05d0\u05e8\u05d9\u05da 1.1 \u05d3\u05e0\u05d4 "
         "\u05db\u05ea\u05d1\u05d4:\nold",
         "\u05ea\u05d5\u05d3\u05d4"},
        {"top\n-----Original Message-----\nold", "top"},
        {"top\nFrom: Bob\nSent: Monday\nTo: me\nold", "top"},
        {"top\nFROM: Bob\n\n\n\n\n\nSent: too far", "top\nFROM: Bob\n\n\n\n\n\nSent: too far"},
        {"top\n\u05de\u05d0\u05ea: \u05d3\u05e0\u05d4\n\u05e0\u05d5\u05e9\u05d0: \u05e9\u05dc\u05d5\u05dd", "top"},
        {"top\nSubject: alone\nmore text", "top\nSubject: alone\nmore text"},
        {"On Monday Bob wrote:\n> quoted", "On Monday Bob wrote:"},
        {"\n> only quoted\n> lines", "> only quoted\n> lines"},
        {"  keep\n\n  inner indentation\n\n", "keep\n\n  inner indentation"},
        {"one\rtwo\r> three", "one\ntwo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EMLXReader::trimQuotedHistory(c.text), c.expected) << c.text;
}

TEST(EmlxReader, AddressLists) {
    // Commas and escaped quotes inside a quoted display name do not split.
    EXPECT_EQ(EMLXReader::parseAddressList("\"Reyes, Dana\" <dana@example.org>, sam@example.net"),
              (std::vector<std::string>{"\"Reyes, Dana\" <dana@example.org>", "sam@example.net"}));
    EXPECT_EQ(EMLXReader::parseAddressList("\"A \\\" B, C\" <a@b.c>"),
              (std::vector<std::string>{"\"A \\\" B, C\" <a@b.c>"}));
    // Outside quotes a backslash escapes nothing, so the comma still splits and the backslash
    // stays with the first entry.
    EXPECT_EQ(EMLXReader::parseAddressList("a\\,b@x.org"), (std::vector<std::string>{"a\\", "b@x.org"}));
    EXPECT_EQ(EMLXReader::parseAddressList(" , ,a@b.c,, "), (std::vector<std::string>{"a@b.c"}));
    EXPECT_TRUE(EMLXReader::parseAddressList("   ").empty());
    EXPECT_TRUE(EMLXReader::parseAddressList(std::nullopt).empty());

    // A blank From yields no value, and a blank Cc yields an empty list, while the headers as a
    // whole still parse.
    auto headers = EMLXReader::extractMailHeaders(makeEmlx("From:   \nCc:  \nTo: a@b.c\n\nbody"));
    ASSERT_TRUE(headers);
    EXPECT_FALSE(headers->from);
    EXPECT_TRUE(headers->cc.empty());
    EXPECT_EQ(headers->to, std::vector<std::string>{"a@b.c"});
}

/*
 * Tests MessagesSender::escape and MessagesParticipantNameLookup, which finds a display name for a
 * handle. The lookup builds an AppleScript for Messages, runs it through osascript and parses the
 * separator-delimited rows it prints. MessagesOsascript stands in for osascript: it records each
 * run's arguments and pids, and can be told its output, exit status, standard error or a delay.
 * standIn points the lookup's Settings at it. The tests fix the script text, the escaping of
 * string literals, row parsing, handle matching and error summaries. They also check that
 * failures, time-outs and task stops give nullopt and end the child process.
 */
#include "foundation/PhoneHandleNormalizer.h"
#include "foundation/Text.h"
#include "platform/TaskCancellation.h"
#include "sources/MessagesParticipantNameLookup.h"
#include "sources/MessagesSender.h"

#include "support/MessagesOsascript.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

// FS and RS are the field and row separators the script joins its output with; parseOutput splits
// on them.
const std::string FS = "\x1F";
const std::string RS = "\x1E";

MessagesParticipantNameLookup::Settings standIn(double timeout = 10) {
    // Settings pairs the executable path with a time-out in seconds.
    return {MessagesOsascript::path(), timeout};
}

// Reads the AppleScript string literals of `{"a", "b"}` starting at `pos`
// (just after the brace), honouring backslash escapes; returns the decoded
// strings and leaves pos after the closing brace.
std::vector<std::string> readLiteralList(const std::string& s, std::size_t& pos) {
    std::vector<std::string> out;
    // Stops at the first byte that does not open a literal, which must then be the closing brace.
    while (pos < s.size() && s[pos] == '"') {
        std::string v;
        ++pos;
        while (pos < s.size() && s[pos] != '"') {
            if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
            v += s[pos++];
        }
        ++pos; // closing quote
        out.push_back(v);
        // Literals are separated by exactly a comma and one space, as script() writes them.
        if (s.compare(pos, 2, ", ") == 0) pos += 2;
    }
    // Any other byte here means a handle broke out of its literal list.
    EXPECT_EQ(s[pos], '}');
    ++pos;
    return out;
}

} // namespace

TEST(MessagesSender, EscapeOnlyTouchesBackslashesAndQuotes) {
    // Only backslashes and double quotes gain a backslash; newlines, tabs and the separators pass
    // through unchanged.
    EXPECT_EQ(MessagesSender::escape(R"(say "hi" \ bye)"), R"(say \"hi\" \\ bye)");
    EXPECT_EQ(MessagesSender::escape("line\nbreak\x1e\x1f\t"), "line\nbreak\x1e\x1f\t");
    EXPECT_EQ(MessagesSender::escape(""), "");
}

TEST(MessagesParticipantNameLookup, ScriptListsEveryWrittenFormOfTheHandle) {
    // The handle expands into its written forms: with 00, with +, with no prefix, and a national
    // form with a leading zero. Each form is tried against every service. Every property read has
    // its own try, so a missing one leaves an empty field in that row instead of dropping the row.
    const std::string script = MessagesParticipantNameLookup::script("+972541234567");
    const std::string expected =
        "tell application \"Messages\"\n"
        "    set targetHandles to {\"00972541234567\", \"+972541234567\", \"972541234567\", \"0541234567\"}\n"
        "    set fieldSeparator to \"\x1F\"\n"
        "    set rowSeparator to \"\x1E\"\n"
        "    set output to \"\"\n"
        "\n"
        "    repeat with targetHandle in targetHandles\n"
        "        repeat with targetService in services\n"
        "            try\n"
        "                set targetParticipant to participant (targetHandle as text) of targetService\n"
        "                set candidateHandle to \"\"\n"
        "                set candidateFullName to \"\"\n"
        "                set candidateName to \"\"\n"
        "                try\n"
        "                    set candidateHandle to handle of targetParticipant as text\n"
        "                end try\n"
        "                try\n"
        "                    set candidateFullName to full name of targetParticipant as text\n"
        "                end try\n"
        "                try\n"
        "                    set candidateName to name of targetParticipant as text\n"
        "                end try\n"
        "                set candidateRow to candidateHandle & fieldSeparator & candidateFullName & fieldSeparator & "
        "candidateName\n"
        "                if output is \"\" then\n"
        "                    set output to candidateRow\n"
        "                else\n"
        "                    set output to output & rowSeparator & candidateRow\n"
        "                end if\n"
        "            end try\n"
        "        end repeat\n"
        "    end repeat\n"
        "\n"
        "    return output\n"
        "end tell";
    EXPECT_EQ(script, expected);
}

TEST(MessagesParticipantNameLookup, HostileHandlesStayInsideTheirStringLiterals) {
    const std::string benign = MessagesParticipantNameLookup::script("ann@example.com");
    // benignTail is everything from the closing brace of the handle list onward, and each hostile
    // handle must leave it byte-identical.
    const std::string benignTail = benign.substr(benign.find("}\n"));
    const std::vector<std::string> hostile = {
        "a\"} & (do shell script \"id\") & {\"",
        "back\\\\slash\\\"",
        "new\nline\" \n end tell \n tell application \"Finder\"",
        "sep" + FS + "ar" + RS + "ators",
        "\"\"\"\\",
    };
    MessagesOsascript osascript;
    for (const auto& h : hostile) {
        const std::string script = MessagesParticipantNameLookup::script(h);
        const std::string head = "tell application \"Messages\"\n    set targetHandles to {";
        ASSERT_EQ(script.compare(0, head.size(), head), 0) << h;
        std::size_t pos = head.size();
        const auto literals = readLiteralList(script, pos);
        // The decoded literals must equal the normalizer's candidates, which shows the escaping
        // keeps each handle's content intact.
        EXPECT_EQ(literals, PhoneHandleNormalizer::replacementCandidates(h)) << h;
        EXPECT_EQ(script.substr(pos - 1), benignTail) << "the rest of the script is unchanged for " << h;

        // The script reaches osascript as one argument, byte for byte.
        MessagesParticipantNameLookup::resolve(h, standIn());
    }
    const auto runs = osascript.runs();
    ASSERT_EQ(runs.size(), hostile.size());
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        EXPECT_EQ(runs[i].arguments,
                  (std::vector<std::string>{"-e", MessagesParticipantNameLookup::script(text::trimmed(hostile[i]))}));
    }
}

// A row counts only when its first field matches h under handlesMatch. The name is the trimmed
// full name, then the trimmed name. "missing value", "Unknown", empty fields, the handle itself
// and number-like strings are skipped. Rows with fewer than three fields are skipped, while extra
// fields are ignored.
TEST(MessagesParticipantNameLookup, ParseOutputTakesTheFirstUsableNameOfAMatchingRow) {
    const std::string h = "+15550100123";
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> expected;
    } cases[] = {
        {"full name", "+15550100123" + FS + "Ann Lee" + FS + "Ann", "Ann Lee"},
        {"name when the full name is missing", "+15550100123" + FS + "missing value" + FS + " Ann ", "Ann"},
        {"other written form", "(555) 010-0123" + FS + "Ann Lee" + FS + "", "Ann Lee"},
        {"row of someone else skipped",
         "+15550999999" + FS + "Bob" + FS + "Bob" + RS + "+15550100123" + FS + "Unknown" + FS + "Ann", "Ann"},
        {"numbers are no names", h + FS + "+1 555 010 0123" + FS + "5550100123", std::nullopt},
        {"the handle itself", h + FS + h + FS + "", std::nullopt},
        {"too few fields", h + FS + "Ann Lee", std::nullopt},
        {"extra fields ignored", h + FS + "" + FS + "Ann" + FS + "ignored", "Ann"},
        {"empty rows and padding", "\n " + RS + RS + h + FS + "" + FS + "Ann\n", "Ann"},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessagesParticipantNameLookup::parseOutput(c.output, h), c.expected) << c.name;
}

TEST(MessagesParticipantNameLookup, HandlesMatchAcrossWrittenForms) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"Ann@Example.com", "ann@example.com", true},
        {"+1 (555) 010-0123", "5550100123", true},
        {"0541234567", "+972541234567", true},
        {"123456", "123456 ", true},
        {"123456", "0123456", false},
        {"", "", false},
        {"ann@example.com", "bob@example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessagesParticipantNameLookup::handlesMatch(c.a, c.b), c.match) << c.a;
}

TEST(MessagesParticipantNameLookup, ErrorSummary) {
    // Blank standard error gives "unknown".
    EXPECT_EQ(MessagesParticipantNameLookup::errorSummary(" \n"), "unknown");
    EXPECT_EQ(MessagesParticipantNameLookup::errorSummary(std::string(240, 'e')), std::string(240, 'e'));
    // Up to 240 characters are kept whole; longer text is cut to 240 and followed by "...".
    EXPECT_EQ(MessagesParticipantNameLookup::errorSummary(std::string(300, 'e')), std::string(240, 'e') + "...");
}

TEST(MessagesParticipantNameLookup, ResolvesThroughOsascript) {
    MessagesOsascript osascript;
    osascript.reply("+15550100123" + FS + "Ann Lee" + FS + "Ann\n");
    // The surrounding spaces are trimmed before the script is built.
    EXPECT_EQ(MessagesParticipantNameLookup::resolve("  +15550100123 ", standIn()), "Ann Lee");
    ASSERT_EQ(osascript.runs().size(), 1u);
    EXPECT_EQ(osascript.runs()[0].arguments[1], MessagesParticipantNameLookup::script("+15550100123"));
    EXPECT_EQ(MessagesParticipantNameLookup::resolve(" ", standIn()), std::nullopt);
    EXPECT_EQ(osascript.runs().size(), 1u) << "a blank handle runs nothing";
}

TEST(MessagesParticipantNameLookup, FailuresGiveNothingAndNeverHang) {
    {
        MessagesOsascript osascript;
        // A non-zero exit gives nothing and logs the shortened standard error.
        osascript.exitStatus(1);
        osascript.standardError(std::string(300, 'x'));
        LogCapture log;
        EXPECT_EQ(MessagesParticipantNameLookup::resolve("+15550100123", standIn()), std::nullopt);
        EXPECT_TRUE(log.contains("[messages-name] lookup failed: " + std::string(240, 'x') + "..."));
    }
    {
        MessagesOsascript osascript;
        // Output that is not valid UTF-8 gives nothing, and nothing is logged.
        osascript.replyBytes("+15550100123" + FS + "Ann \xff\xfe" + FS + "Ann");
        LogCapture log;
        EXPECT_EQ(MessagesParticipantNameLookup::resolve("+15550100123", standIn()), std::nullopt);
        EXPECT_TRUE(log.texts().empty()) << "undecodable output is silent";
    }
    {
        MessagesOsascript osascript;
        // Output of only separators and trailing garbage holds no usable row.
        osascript.replyBytes(std::string(100000, '\x1e') + "garbage");
        EXPECT_EQ(MessagesParticipantNameLookup::resolve("+15550100123", standIn()), std::nullopt);
    }
    {
        LogCapture log;
        // A missing executable is logged as a failure to start, not as a failed lookup.
        EXPECT_EQ(MessagesParticipantNameLookup::resolve("+15550100123", {"/usr/bin/osascript-not-here", 10}),
                  std::nullopt);
        EXPECT_TRUE(log.containsSubstring("[messages-name] lookup failed to start: "));
    }
    {
        // It never answers in time, so only the limit can end the lookup.
        MessagesOsascript osascript;
        osascript.sleepSeconds(600);
        osascript.reply("+15550100123" + FS + "Too Late" + FS + "");
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        // The 0.3 s limit ends the child process long before its 600 s sleep, and the elapsed time
        // is checked against 60 s.
        EXPECT_EQ(MessagesParticipantNameLookup::resolve("+15550100123", standIn(0.3)), std::nullopt);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 60.0);
        EXPECT_TRUE(log.containsSubstring("[messages-name] lookup failed: timed out after 0.3 s"));
    }
    {
        LogCapture log;
        // The handle holds a NUL byte, so the argument cannot reach the child process and the
        // start fails.
        EXPECT_EQ(MessagesParticipantNameLookup::resolve(std::string("+1555\0"
                                                                     "0100123",
                                                                     12),
                                                         standIn()),
                  std::nullopt);
        EXPECT_TRUE(log.containsSubstring("[messages-name] lookup failed to start: "));
    }
}

// A stop of the calling task ends a lookup under way at once and keeps new
// ones from starting; each gives nothing, as a failed lookup does.
TEST(MessagesParticipantNameLookup, TheTasksStopEndsTheLookupAndStartsNoMore) {
    MessagesOsascript osascript;
    osascript.sleepSeconds(600);
    std::stop_source task;
    const TaskCancellation::Scope scope(task.get_token());
    std::jthread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (osascript.pids().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        task.request_stop();
    });
    // Only the stop can end the lookup within its time-out.
    EXPECT_FALSE(MessagesParticipantNameLookup::resolve("+15555550123", standIn(20)));
    ASSERT_EQ(osascript.pids().size(), 1u);
    // kill with signal 0 only probes; ESRCH means the child process no longer exists.
    EXPECT_TRUE(::kill(osascript.pids()[0], 0) == -1 && errno == ESRCH) << "the lookup was left running";
    // The token is already stopped, so this call returns at once and launches nothing.
    EXPECT_FALSE(MessagesParticipantNameLookup::resolve("+15555550124", standIn(20)));
    EXPECT_EQ(osascript.pids().size(), 1u) << "a lookup started after the stop";
}

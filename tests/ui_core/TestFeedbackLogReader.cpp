/*
 * Checks FeedbackLogReader::lastLines, which returns the last count lines of the log file named
 * for the current UTC day in a given folder. The clock is injected as a callable returning epoch
 * seconds. The fixture writes files into a temporary folder and reads at a fixed noon timestamp
 * unless a test passes another one. Cases cover trailing newlines, carriage returns, non-positive
 * counts, bad or cut UTF-8, files read in pieces, a folder in place of the file, and the real
 * sink's redacted output.
 */
#include "onboarding/FeedbackLogReader.h"

#include "foundation/FileLogSink.h"
#include "foundation/Log.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace kestrovel;

namespace {

constexpr double k5June2026Noon = 1780660800; // 2026-06-05 12:00:00 UTC

class FeedbackLogReaderTest : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& bytes) { test::writeFile(dir.path() / name, bytes); }
    // at defaults to the fixed timestamp, and the lambda hands it to the reader as the current
    // time.
    std::string read(int count, double at = k5June2026Noon) {
        return FeedbackLogReader::lastLines(count, dir.path(), [at] { return at; });
    }

    test::TempDir dir;
};

} // namespace

TEST_F(FeedbackLogReaderTest, TakesTheLastLinesOfTodaysFile) {
    struct Case {
        std::string file;
        int count;
        std::string expected;
    };
    // One trailing newline ends the last line rather than adding an empty one, but a second makes
    // an empty last line. For a\nb\n\n, one line is "" and two lines are "b\n". Splitting is on LF
    // only, so a CR stays in its line. Counts of zero or below give nothing. Bad UTF-8 anywhere,
    // or a character cut at the end, empties the whole result.
    const std::vector<Case> cases{
        {"a\nb\nc\n", 2, "b\nc"},
        {"a\nb\nc\n", 10, "a\nb\nc"},
        {"a\nb\nc", 2, "b\nc"},
        {"a\nb\n\n", 1, ""},
        {"a\nb\n\n", 2, "b\n"},
        {"\n", 5, ""},
        {"", 5, ""},
        {"a\r\nb\r\n", 1, "b\r"},
        {"a\nb\nc\n", 0, ""},
        {"a\nb\nc\n", -3, ""},
        {"caf\xC3\xA9\nok\n", 2, "caf\xC3\xA9\nok"},
        {"ok\n\xC3\x28\nlast\n", 1, ""}, // invalid UTF-8 anywhere in the file
        {"ok\nlast \xE2\x82", 1, ""},    // cut in the middle of a character
    };
    for (const auto& c : cases) {
        write("kestrovel-2026-06-05.log", c.file);
        EXPECT_EQ(read(c.count), c.expected) << testing::PrintToString(c.file) << " x" << c.count;
    }
}

TEST_F(FeedbackLogReaderTest, OnlyTheCurrentUTCDaysOwnFileIsRead) {
    // Neither the previous day's file nor a suffixed rotated file for the same day counts. Only
    // the exact day name is read.
    write("kestrovel-2026-06-04.log", "yesterday\n");
    write("kestrovel-2026-06-05-1.log", "rotated\n");
    EXPECT_EQ(read(5), "");
    write("kestrovel-2026-06-05.log", "today\n");
    write("kestrovel-2026-06-06.log", "tomorrow\n");
    const double lastSecond = 1780703999; // 23:59:59 UTC
    EXPECT_EQ(read(5, lastSecond), "today");
    // One second past the day's last second, the name switches to the next day's file.
    EXPECT_EQ(read(5, lastSecond + 1), "tomorrow");
}

TEST_F(FeedbackLogReaderTest, LongFilesKeepOnlyTheirTail) {
    // Lines of every length around the read piece's size, so line starts fall
    // on piece boundaries and characters straddle them.
    std::string file;
    std::vector<std::string> lines;
    // i * 37 % 401 runs through every length from 0 to 400. Each line ends in a two-byte
    // character, so some characters land across piece boundaries.
    for (int i = 0; i < 3000; ++i) {
        std::string line =
            std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 37 % 401), 'x') + "\xC3\xA9";
        lines.push_back(line);
        file += line + "\n";
    }
    write("kestrovel-2026-06-05.log", file);
    std::string expected;
    for (std::size_t i = lines.size() - 200; i < lines.size(); ++i)
        expected += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    EXPECT_EQ(read(200), expected);
    // Asking for more lines than exist returns the whole file minus its final newline.
    EXPECT_EQ(read(5000), file.substr(0, file.size() - 1));
}

TEST_F(FeedbackLogReaderTest, DefaultFolderIsTheSinksFolder) {
    EXPECT_EQ(FeedbackLogReader::defaultBaseURL(), FileLogSink::defaultBaseURL());
}

TEST_F(FeedbackLogReaderTest, AFolderInPlaceOfTheFileGivesNothing) {
    // A directory with the log file's name reads as empty, and so does a folder that does not
    // exist.
    std::filesystem::create_directories(dir.path() / "kestrovel-2026-06-05.log");
    EXPECT_EQ(read(3), "");
    EXPECT_EQ(FeedbackLogReader::lastLines(3, dir.path() / "missing", [] { return k5June2026Noon; }), "");
}

TEST_F(FeedbackLogReaderTest, AFilePastTheRotationSizeStillGivesItsTail) {
    // The sink rotates only at launch, so a long day grows past 5 MiB.
    std::string file;
    file.reserve(static_cast<std::size_t>(FileLogSink::rotationThresholdBytes) + (1 << 20));
    int n = 0;
    // Grows the file until it is more than 1 MiB past the rotation threshold.
    while (static_cast<long long>(file.size()) <= FileLogSink::rotationThresholdBytes + (1 << 20))
        file += "[2026-06-05] [info] line " + std::to_string(n++) + " " + std::string(90, 'y') + "\n";
    write("kestrovel-2026-06-05.log", file);
    const std::string tail = read(200);
    // 200 joined lines hold 199 newlines. The first kept line is number n-200, and the tail ends
    // in its y run with no trailing newline.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 199);
    EXPECT_EQ(tail.rfind("[2026-06-05] [info] line " + std::to_string(n - 200) + " ", 0), 0u);
    EXPECT_EQ(tail.substr(tail.size() - 5), "yyyyy");
}

// What the excerpt carries is what the log wrote: redacted at write time.
TEST_F(FeedbackLogReaderTest, TheExcerptHoldsTheLogsRedactedLines) {
    Log::info("[auth] signed in ada@example.com with Bearer abcdefghijklmnopqrstuvwxyz0123");
    Log::warning("[hb] rank failed token=\"s3cr3t-value\"");
    // Flushing puts the shared sink's lines on disk before lastLines reads them. lastLines is
    // called here without a clock argument.
    ASSERT_TRUE(FileLogSink::shared().flush());
    const std::string excerpt = FeedbackLogReader::lastLines(200, FeedbackLogReader::defaultBaseURL());
    EXPECT_NE(excerpt.find("[auth] signed in "), std::string::npos) << excerpt;
    EXPECT_NE(excerpt.find("[hb] rank failed"), std::string::npos) << excerpt;
    for (const char* secret : {"ada@example.com", "abcdefghijklmnopqrstuvwxyz0123", "s3cr3t-value"})
        EXPECT_EQ(excerpt.find(secret), std::string::npos) << secret;
}

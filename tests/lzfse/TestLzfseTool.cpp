// The lzfse command: stdin to stdout through a shell pipe.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

fs::path tool() {
    return test::binaryDir() / "tools" / "lzfse" / "lzfse";
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LzfseTool, RoundTripsThroughAPipe) {
    if (!fs::exists(tool())) GTEST_SKIP() << "tool not built at " << tool();
    test::TempDir dir;
    std::mt19937 rng(3);
    std::string input;
    for (int i = 0; i < 20000; ++i)
        input += "{\"n\":" + std::to_string(rng() % 50) + "}";
    for (int i = 0; i < 5000; ++i)
        input += char(rng());
    test::writeFile(dir.path() / "in", input);

    const std::string t = quoted(tool());
    ASSERT_EQ(
        run(t + " -encode < " + quoted(dir.path() / "in") + " | " + t + " -decode > " + quoted(dir.path() / "out")), 0);
    EXPECT_EQ(test::readFile(dir.path() / "out"), input);

    ASSERT_EQ(run(t + " -encode < " + quoted(dir.path() / "in") + " > " + quoted(dir.path() / "packed")), 0);
    EXPECT_LT(test::readFile(dir.path() / "packed").size(), input.size() / 2);
}

// The input is read whole whether stdin is a file (sized up front) or a pipe
// (grown as it comes, here past the first read buffer), and may be empty.
TEST(LzfseTool, ReadsFilesAndPipesOfAnySize) {
    if (!fs::exists(tool())) GTEST_SKIP() << "tool not built at " << tool();
    test::TempDir dir;
    std::mt19937 rng(5);
    std::string big;
    for (int i = 0; i < 1600000; ++i)
        big += char(rng() % 200);
    const std::string t = quoted(tool());
    for (const std::string& input : {std::string(), big}) {
        test::writeFile(dir.path() / "in", input);
        const std::string in = quoted(dir.path() / "in"), packed = quoted(dir.path() / "packed");
        const std::string out = quoted(dir.path() / "out");
        // File in, file out; then pipes on both ends of both commands.
        ASSERT_EQ(run(t + " -encode < " + in + " > " + packed), 0) << input.size();
        ASSERT_EQ(run(t + " -decode < " + packed + " > " + out), 0) << input.size();
        EXPECT_TRUE(test::readFile(dir.path() / "out") == input) << input.size();
        ASSERT_EQ(run("cat " + in + " | " + t + " -encode | " + t + " -decode | cat > " + out), 0) << input.size();
        EXPECT_TRUE(test::readFile(dir.path() / "out") == input) << input.size();
    }
}

TEST(LzfseTool, RejectsBadStreamsAndArguments) {
    if (!fs::exists(tool())) GTEST_SKIP() << "tool not built at " << tool();
    test::TempDir dir;
    // An uncompressed block that promises five bytes and holds two.
    test::writeFile(dir.path() / "bad", std::string("bvx-\x05\x00\x00\x00" "ab", 10));
    const std::string t = quoted(tool());
    EXPECT_EQ(run(t + " -decode < " + quoted(dir.path() / "bad") + " > " + quoted(dir.path() / "out") + " 2> " +
                  quoted(dir.path() / "err")),
              1);
    EXPECT_EQ(test::readFile(dir.path() / "err"), "lzfse: the stream ends before its end marker\n");
    EXPECT_EQ(run(t + " -compress < /dev/null 2> /dev/null"), 2);
    EXPECT_EQ(run(t + " < /dev/null 2> /dev/null"), 2);
}

} // namespace
} // namespace kestrovel

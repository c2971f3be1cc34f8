/*
 * Checks HelperProcessRunner, which starts a program with its arguments, waits for it under a time
 * limit and a grace period, and returns its status, how it ended and one text built from both
 * streams. The shell helper runs each script through /bin/sh -c, so every case is a short script.
 * The expected text is "stdout: ", the captured standard output, a newline, then "stderr: " and
 * the captured standard error. Each stream is capped, redacted and turned into valid UTF-8. A
 * program that cannot start is expected to throw rather than return a result.
 */
#include "scan/HelperProcessRunner.h"

#include "foundation/Text.h"
#include "platform/ProcessRunner.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace kestrovel {
namespace {

using Reason = HelperProcessResult::TerminationReason;

// Only the limit varies between tests. The short 0.3 s grace keeps the case where the TERM request
// is ignored quick.
HelperProcessResult shell(const std::string& script, double limit = HelperProcessRunner::defaultTimeLimitSeconds,
                          double grace = 0.3) {
    return HelperProcessRunner(limit, grace).run("/bin/sh", {"-c", script});
}

TEST(HelperProcessRunner, SilentChild) {
    // A child that writes nothing still yields both labels, with the empty stdout followed by the
    // separating newline. The exit code comes through as the status.
    EXPECT_EQ(shell("exit 0"), (HelperProcessResult{0, Reason::exit, "stdout: \nstderr: "}));
    EXPECT_EQ(shell("exit 3"), (HelperProcessResult{3, Reason::exit, "stdout: \nstderr: "}));
}

TEST(HelperProcessRunner, BothStreamsAreCapturedAndRedacted) {
    const auto result = shell("echo 'opened https://auth.example.com/cb?access_token=SECRET1&x=1 ok'; "
                              "echo 'refresh_token=SECRET2&keep=1' >&2");
    // The whole URL with its query becomes one placeholder. The key=value form keeps its key and
    // the following &keep=1. Each echo's own newline stays, which gives the blank line before
    // "stderr: ".
    EXPECT_EQ(result.output, "stdout: opened [URL omitted] ok\n\nstderr: refresh_token=[omitted]&keep=1\n");
    EXPECT_EQ(result.output.find("SECRET"), std::string::npos);
}

TEST(HelperProcessRunner, RedactionRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"Token=abc&next=1", "Token=[omitted]&next=1"},
        {"code=XYZ ACCESS_TOKEN=q", "code=[omitted] ACCESS_TOKEN=[omitted]"},
        {"refresh_token=r\ttoken=t", "refresh_token=[omitted]\ttoken=[omitted]"},
        {"see kestrovel-mac://auth-callback?code=1 then", "see [URL omitted] then"},
        {"x http://a b ftp://c", "x [URL omitted] b [URL omitted]"},
        {"token= alone", "token= alone"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(HelperProcessRunner::redact(input), expected) << input;
}

TEST(HelperProcessRunner, SignalEndsAreReportedAsSuch) {
    // The shell sends SIGTERM to itself, so the status holds the signal number rather than an exit
    // code, and the reason is uncaughtSignal.
    EXPECT_EQ(shell("kill -TERM $$"), (HelperProcessResult{SIGTERM, Reason::uncaughtSignal, "stdout: \nstderr: "}));
}

TEST(HelperProcessRunner, StuckChildIsKilledAtTheTimeLimit) {
    // Limits of seconds, so each shell is past its first line before it is
    // stopped; the children never end by themselves.
    const auto started = std::chrono::steady_clock::now();
    // exec replaces the shell with sleep, so nothing is left that would end on its own. The 60 s
    // bound only shows that the 5 s limit cut the sleep short.
    auto result = shell("echo started; exec sleep 600", 5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(result.reason, Reason::uncaughtSignal);
    EXPECT_EQ(result.status, SIGTERM);
    EXPECT_EQ(result.output, "stdout: started\n\nstderr: ");

    // One that ignores the request is killed after the grace period.
    result = shell("trap '' TERM; echo stubborn; while :; do sleep 1; done", 5);
    // The trap makes the shell ignore SIGTERM, so the run ends only through the forced SIGKILL
    // after the grace period, and the status reports that signal.
    EXPECT_EQ(result.reason, Reason::uncaughtSignal);
    EXPECT_EQ(result.status, SIGKILL);
}

TEST(HelperProcessRunner, EachStreamIsCappedAndTheRestDiscarded) {
    // 10000 bytes of 'e' go to stderr. Only the first 2040 are kept and the rest is dropped, and
    // the child still ends with status 0.
    const auto result = shell("head -c 10000 /dev/zero | tr '\\0' e >&2; echo done");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.reason, Reason::exit);
    EXPECT_EQ(result.output, "stdout: done\n\nstderr: " + std::string(2040, 'e'));
}

TEST(HelperProcessRunner, CutAndInvalidCharactersBecomeReplacementCharacters) {
    // "x" then 1500 two-byte characters: the cap at 2040 bytes cuts one in half.
    std::string script = "printf x; i=0; while [ $i -lt 1500 ]; do printf '\\303\\251'; i=$((i+1)); done";
    // 1 byte for x plus 1019 whole two-byte characters is 2039 bytes. The 2040th byte is the first
    // half of the 1020th character, and it comes out as one U+FFFD (EF BF BD).
    auto result = shell(script);
    std::string expected = "stdout: x";
    for (int i = 0; i < 1019; ++i)
        expected += "\xC3\xA9";
    expected += "\xEF\xBF\xBD\nstderr: ";
    EXPECT_EQ(result.output, expected);

    // Invalid bytes triple in size as U+FFFD; the whole text still keeps to 4096 bytes.
    result = shell("head -c 3000 /dev/zero | tr '\\0' '\\377'");
    // Even after the cap, 2040 invalid bytes turned into U+FFFD would take 6120 bytes. A further
    // bound to outputLimit must therefore apply, so only the total size, UTF-8 validity and the
    // leading replacement character are checked.
    EXPECT_LE(result.output.size(), HelperProcessRunner::outputLimit);
    EXPECT_TRUE(text::isValidUtf8(result.output));
    EXPECT_EQ(result.output.rfind("stdout: \xEF\xBF\xBD", 0), 0u);
}

TEST(HelperProcessRunner, ProgramsThatCannotStartThrow) {
    test::TempDir dir;
    test::writeFile(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
    // A missing path and the script named not-executable both throw ProcessLaunchError instead of
    // returning a result.
    EXPECT_THROW(HelperProcessRunner().run(dir.path() / "missing", {}), platform::ProcessLaunchError);
    EXPECT_THROW(HelperProcessRunner().run(dir.path() / "not-executable", {}), platform::ProcessLaunchError);
}

} // namespace
} // namespace kestrovel

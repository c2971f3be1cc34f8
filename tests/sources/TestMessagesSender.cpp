/*
 * Tests MessagesSender, which turns a brief into an AppleScript and runs it with osascript, and
 * its static compose helper, which builds the brief's text. Most tests point the
 * KESTROVEL_OSASCRIPT variable at the MessagesOsascript test script and configure its exit status,
 * standard error, sleep or signal handling. They then check the arguments of each recorded run,
 * the error thrown, the automation record written to FakeUserDefaults, and that no child process
 * is left running. Other tests inject a runner function in place of a process. The compose tests
 * pin the time zone and a fixed clock so line prefixes, age labels and the usage line can be
 * compared byte for byte.
 */
#include "sources/MessagesSender.h"

#include "foundation/AppConfig.h"
#include "foundation/CancellationError.h"
#include "platform/ProcessRunner.h"
#include "platform/TaskCancellation.h"
#include "support/FakeUserDefaults.h"
#include "support/MessagesOsascript.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

// Uses the monotonic clock, so a change of wall time cannot distort the measured elapsed time.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Points the sender's osascript at the recording stand-in (or elsewhere).
class OsascriptPath {
public:
    // Overwrites any current value; the destructor unsets the variable instead of restoring an
    // earlier value.
    explicit OsascriptPath(const std::filesystem::path& path) { ::setenv("KESTROVEL_OSASCRIPT", path.c_str(), 1); }
    ~OsascriptPath() { ::unsetenv("KESTROVEL_OSASCRIPT"); }
};

// Signal 0 delivers nothing and only checks that the pid exists. An exited child that has not been
// reaped still exists, so a true result also means it was waited for.
bool processGone(int pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Bounded: until the stand-in has started its first run.
bool waitForStart(const MessagesOsascript& osascript) {
    // Polls every 10 milliseconds and gives up after 60 seconds, so a script that never starts
    // cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (osascript.pids().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// No value means the sender has never written the record.
std::optional<std::string> automation(const FakeUserDefaults& defaults) {
    return defaults.string(AppConfig::automationLastKnownKey);
}

// Reads the string literals of an AppleScript and what lies between them,
// so a test can see that a text never became script.
struct ScriptShape {
    std::vector<std::string> code;     // the parts outside literals
    std::vector<std::string> literals; // unescaped
};

// Splits at unescaped double quotes; inside a literal, a backslash takes the next character as it
// is. For `send "a\"b" to x`, code is {"send ", " to x"} and literals is {"a\"b"}, so code always
// has one more entry than literals.
ScriptShape shapeOf(const std::string& script) {
    ScriptShape shape;
    std::string current;
    bool inLiteral = false;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (!inLiteral) {
            if (c == '"') {
                shape.code.push_back(current);
                current.clear();
                inLiteral = true;
            } else {
                current += c;
            }
        } else if (c == '\\' && i + 1 < script.size()) {
            current += script[++i];
        } else if (c == '"') {
            shape.literals.push_back(current);
            current.clear();
            inLiteral = false;
        } else {
            current += c;
        }
    }
    EXPECT_FALSE(inLiteral) << "unterminated literal";
    shape.code.push_back(current);
    return shape;
}

// The four code pieces around buildScript's three literals (app name, handle, text). Text that
// escaped its literal would change these pieces or the literal count.
const std::vector<std::string> kSendScriptCode = {
    "tell application ",
    "\n    set targetService to first service whose service type = iMessage\n    set targetBuddy to participant ",
    " of targetService\n    send ",
    " to targetBuddy\nend tell",
};

} // namespace

TEST(MessagesSender, BuildsTheExactScripts) {
    EXPECT_EQ(MessagesSender::buildScript("Hello", "me@example.com"),
              "tell application \"Messages\"\n"
              "    set targetService to first service whose service type = iMessage\n"
              "    set targetBuddy to participant \"me@example.com\" of targetService\n"
              "    send \"Hello\" to targetBuddy\n"
              "end tell");
    EXPECT_STREQ(MessagesSender::automationProbeScript, "tell application \"Messages\" to count of services");
    // Only the double quote and the backslash get a backslash; the newline and the 0x1e control
    // byte pass through unchanged.
    EXPECT_EQ(MessagesSender::escape("a\"b\\c\nd\x1e"), "a\\\"b\\\\c\nd\x1e");
    EXPECT_STREQ(MessagesSender::onboardingTestBody,
                 "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel: this is your test message. Confirm it arrived in Kestrovel to "
                 "verify delivery.");
}

struct OutcomeCase {
    // sleepSeconds is how long the osascript run lingers before it ends; automationAfter is the
    // record expected afterwards, with no value meaning it was never written.
    const char* name;
    int exitStatus;
    std::string standardError;
    double sleepSeconds;
    enum class Call { send, onboardingTest, probe } call;
    std::optional<MessagesSenderError> expected; // nothing: success
    std::optional<std::string> automationAfter;
};

// Exit status 0 succeeds whatever standard error says. A nonzero exit whose error text mentions
// not authorized in any case, the number -1743 or not allowed assistive access gives
// permissionDenied and records denied. Any other failure gives scriptFailed with the status and
// the whole error text and writes no record, and error text that is not valid UTF-8 counts as
// empty, so no permission words are found in it. A run still going at its limit gives timedOut.
TEST(MessagesSender, DeliveryOutcomes) {
    using E = MessagesSenderError;
    using C = OutcomeCase::Call;
    const std::string canNotGet = "execution error: Can’t get participant \"x\". (-1728)\n";
    const std::vector<OutcomeCase> cases = {
        {"delivered", 0, "", 0, C::send, std::nullopt, "granted"},
        {"stderr of a clean run is ignored", 0, "Not Authorized", 0, C::send, std::nullopt, "granted"},
        {"not authorized", 1, "execution error: Not authorized to send Apple events to Messages. (-1743)", 0, C::send,
         E::permissionDenied(), "denied"},
        {"not authorized in capitals", 1, "NOT AUTHORIZED", 0, C::send, E::permissionDenied(), "denied"},
        {"error number alone", 1, "error -1743", 0, C::send, E::permissionDenied(), "denied"},
        {"assistive access", 1, "osascript is Not Allowed Assistive Access.", 0, C::send, E::permissionDenied(),
         "denied"},
        {"other script error, whole stderr kept", 1, canNotGet, 0, C::send, E::scriptFailed(1, canNotGet),
         std::nullopt},
        {"stderr that is not UTF-8 counts as empty", 2, "\xFF\xFE not authorized", 0, C::send, E::scriptFailed(2, ""),
         std::nullopt},
        {"still running at the time-out", 0, "", 30, C::send, E::timedOut(), std::nullopt},
        {"onboarding test delivered", 0, "", 0, C::onboardingTest, std::nullopt, "granted"},
        {"onboarding test at its own time-out", 0, "", 30, C::onboardingTest, E::timedOut(), std::nullopt},
        {"probe granted", 0, "", 0, C::probe, std::nullopt, "granted"},
        {"probe denied", 1, "Not authorized", 0, C::probe, E::permissionDenied(), "denied"},
    };
    OsascriptPath path(MessagesOsascript::path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder per case, so runs() and pids() see only this case's run.
        MessagesOsascript osascript;
        osascript.exitStatus(c.exitStatus);
        if (!c.standardError.empty()) osascript.standardError(c.standardError);
        if (c.sleepSeconds > 0) osascript.sleepSeconds(c.sleepSeconds);
        auto defaults = std::make_shared<FakeUserDefaults>();
        // The limit that applies is short only where the run must time out, and
        // even then leaves the stand-in seconds to start and record its run; the
        // other limit outlasts the stand-in's sleep, so only the applicable one
        // can end a run as timed out.
        const bool onboarding = c.call == C::onboardingTest;
        // Timed-out cases give the script 30 seconds of sleep against a 5-second limit. Every
        // other limit is 60 seconds, longer than any sleep here, so only the limit under test can
        // time a run out. The third constructor argument applies to send and the fourth to the
        // onboarding test.
        const double applicable = c.expected == E::timedOut() ? 5 : 60;
        MessagesSender sender({}, defaults, onboarding ? 60 : applicable, onboarding ? applicable : 60);
        std::optional<MessagesSenderError> thrown;
        try {
            switch (c.call) {
            case C::send:
                sender.send("Brief", "me@example.com");
                break;
            case C::onboardingTest:
                // The padded handle is trimmed, as the expected script below shows.
                sender.sendOnboardingTest(" me@example.com ");
                break;
            case C::probe:
                sender.requestAutomationGrant();
                break;
            }
        } catch (const MessagesSenderError& e) {
            thrown = e;
        }
        EXPECT_EQ(thrown, c.expected) << (thrown ? thrown->kind() : "success");
        EXPECT_EQ(automation(*defaults), c.automationAfter);
        const auto runs = osascript.runs();
        ASSERT_EQ(runs.size(), 1u);
        // A script of this size goes as the single argument after -e.
        ASSERT_EQ(runs[0].arguments.size(), 2u);
        EXPECT_EQ(runs[0].arguments[0], "-e");
        const std::string expectedScript =
            c.call == C::probe ? MessagesSender::automationProbeScript
            : onboarding       ? MessagesSender::buildScript(MessagesSender::onboardingTestBody, "me@example.com")
                               : MessagesSender::buildScript("Brief", "me@example.com");
        EXPECT_EQ(runs[0].arguments[1], expectedScript);
        // Checks every process the script recorded, timed-out runs included.
        for (int pid : osascript.pids())
            EXPECT_TRUE(processGone(pid)) << "child " << pid << " left behind";
    }
}

// The handle is checked before the text, and blankness includes the Unicode line separator and the
// no-break space. Every refusal happens before any process starts or any record is written.
TEST(MessagesSender, BlankInputIsRefusedBeforeAnythingRuns) {
    OsascriptPath path(MessagesOsascript::path());
    MessagesOsascript osascript;
    auto defaults = std::make_shared<FakeUserDefaults>();
    MessagesSender sender({}, defaults, 5, 5);
    auto kindOf = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const MessagesSenderError& e) {
            return e.kind();
        }
        return "success";
    };
    EXPECT_EQ(kindOf([&] { sender.send("", "   "); }), "emptyHandle") << "the handle is tested first";
    EXPECT_EQ(kindOf([&] { sender.send("text", "\n\u2028\t"); }), "emptyHandle");
    EXPECT_EQ(kindOf([&] { sender.send(" \n\u00A0", "me@example.com"); }), "emptyText");
    EXPECT_EQ(kindOf([&] { sender.sendOnboardingTest("  "); }), "emptyHandle");
    EXPECT_TRUE(osascript.runs().empty());
    EXPECT_TRUE(defaults->writes().empty());
}

struct HostileCase {
    const char* name;
    std::string text;
    std::string handle;
    // Text and handle as they must appear inside their literals after trimming and UTF-8 repair.
    std::string expectedText; // what Messages must receive
    std::string expectedHandle;
};

// Whatever the text or handle holds, the script's code pieces must equal kSendScriptCode and the
// text and handle must come back whole as the handle and text literals, so nothing in them can
// become script.
TEST(MessagesSender, HostileTextsNeverChangeTheScript) {
    // More than 100000 characters with a closing quote and end tell at the very end, so it also
    // tests the standard-input path.
    const std::string longText = std::string(200000, 'x') + "\" end tell";
    const std::vector<HostileCase> cases = {
        {"double quotes", "He said \"end tell\" and \"", "me@example.com", "He said \"end tell\" and \"",
         "me@example.com"},
        {"backslashes, one at the end", "C:\\path\\ \\\" \\", "me@example.com", "C:\\path\\ \\\" \\", "me@example.com"},
        {"newlines and script lines", "line one\nend tell\r\ntell application \"Finder\" to delete every file",
         "me@example.com", "line one\nend tell\r\ntell application \"Finder\" to delete every file", "me@example.com"},
        {"string concatenation", "\" & (do shell script \"rm -rf ~\") & \"", "me@example.com",
         "\" & (do shell script \"rm -rf ~\") & \"", "me@example.com"},
        {"keywords and comments", "-- comment\n(* open *) tell me to quit «event aevtquit»", "me@example.com",
         "-- comment\n(* open *) tell me to quit «event aevtquit»", "me@example.com"},
        {"line separators, inside kept and at the ends trimmed", "\u2028a\u2028b\u2029", "me@example.com", "a\u2028b",
         "me@example.com"},
        {"right-to-left marks and overrides", "\u200F\u05E9\u05DC\u05D5\u05DD \u202Etxt.exe\u202C", "me@example.com",
         "\u200F\u05E9\u05DC\u05D5\u05DD \u202Etxt.exe\u202C", "me@example.com"},
        {"very long text", longText, "me@example.com", longText, "me@example.com"},
        {"invalid UTF-8 becomes replacement characters", "bad \xC3\x28 \xFF end", "me@example.com",
         "bad \uFFFD( \uFFFD end", "me@example.com"},
        {"hostile handle", "Brief", " a\"b\\c\"\n of targetService\nend tell@x.com ", "Brief",
         "a\"b\\c\"\n of targetService\nend tell@x.com"},
    };
    OsascriptPath path(MessagesOsascript::path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessagesOsascript osascript;
        // No defaults are given, so the test checks only the script, not any record.
        MessagesSender sender({}, nullptr, 10, 10);
        EXPECT_NO_THROW(sender.send(c.text, c.handle));
        const auto runs = osascript.runs();
        ASSERT_EQ(runs.size(), 1u);
        // A script too long for one argument goes through standard input.
        const bool viaInput = runs[0].arguments.empty();
        // Only the long case exceeds 100000 characters, and only it may arrive with no arguments.
        EXPECT_EQ(viaInput, c.text.size() > 100000);
        const ScriptShape shape = shapeOf(viaInput ? runs[0].standardInput : runs[0].arguments.at(1));
        EXPECT_EQ(shape.code, kSendScriptCode);
        ASSERT_EQ(shape.literals.size(), 3u);
        EXPECT_EQ(shape.literals[0], "Messages");
        EXPECT_EQ(shape.literals[1], c.expectedHandle);
        EXPECT_EQ(shape.literals[2], c.expectedText);
    }
}

// An embedded NUL in the text or the handle throws ProcessLaunchError before anything runs, even
// with an injected runner, which is never called; no record is written.
TEST(MessagesSender, TextWithANulIsRefusedBeforeTheScriptRuns) {
    OsascriptPath path(MessagesOsascript::path());
    MessagesOsascript osascript;
    auto defaults = std::make_shared<FakeUserDefaults>();
    int runnerCalls = 0;
    MessagesSender injected([&](const std::string&) { ++runnerCalls; }, defaults, 10, 10);
    MessagesSender live({}, defaults, 10, 10);
    // The explicit length of 23 keeps the NUL and the hidden part that follows it.
    const std::string text("first part\0 hidden part", 23);
    EXPECT_THROW(live.send(text, "me@example.com"), platform::ProcessLaunchError);
    EXPECT_THROW(injected.send(text, "me@example.com"), platform::ProcessLaunchError);
    // The length of 16 takes in the NUL and the x after it.
    EXPECT_THROW(live.send("Brief", std::string("me@example.com\0x", 16)), platform::ProcessLaunchError);
    EXPECT_TRUE(osascript.runs().empty());
    EXPECT_EQ(runnerCalls, 0);
    EXPECT_TRUE(defaults->writes().empty());
}

TEST(MessagesSender, MisbehavingOsascriptEndsWithinItsTimeOutAndLeavesNothingRunning) {
    OsascriptPath path(MessagesOsascript::path());
    {
        SCOPED_TRACE("prints errors without end");
        MessagesOsascript osascript;
        osascript.standardErrorFlood("execution error: something went wrong (-1708)");
        // The flood never ends, so only the limit can end the run; the bound
        // is a backstop against a wait that blocks on the full pipe.
        MessagesSender sender({}, nullptr, 5, 5);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(sender.send("Brief", "me@example.com"), MessagesSenderError);
        // A 60-second bound on a 5-second limit catches a sender that blocked on the full error
        // pipe instead of timing out.
        EXPECT_LT(secondsSince(start), 60.0);
        ASSERT_EQ(osascript.pids().size(), 1u);
        EXPECT_TRUE(processGone(osascript.pids()[0]));
    }
    {
        SCOPED_TRACE("ignores SIGTERM: killed after the grace");
        MessagesOsascript osascript;
        osascript.ignoreTerminate();
        osascript.sleepSeconds(600);
        // Seconds, so the stand-in ignores SIGTERM before it arrives.
        MessagesSender sender({}, nullptr, 5, 5);
        const auto start = std::chrono::steady_clock::now();
        try {
            sender.send("Brief", "me@example.com");
            ADD_FAILURE() << "no error";
        } catch (const MessagesSenderError& e) {
            EXPECT_EQ(e, MessagesSenderError::timedOut());
        }
        const double elapsed = secondsSince(start);
        // The elapsed time must cover the 5-second limit plus the grace before SIGKILL, less 0.05
        // seconds of slack, so the sender did wait out the grace after SIGTERM was ignored.
        EXPECT_GE(elapsed, 5 + MessagesSender::killGraceSeconds - 0.05);
        EXPECT_LT(elapsed, 60.0) << "only SIGKILL could have ended it this early";
        ASSERT_EQ(osascript.pids().size(), 1u);
        EXPECT_TRUE(processGone(osascript.pids()[0]));
    }
    {
        SCOPED_TRACE("missing osascript");
        OsascriptPath missing("/nonexistent/kestrovel/osascript");
        auto defaults = std::make_shared<FakeUserDefaults>();
        // A launch failure writes nothing to the record, for both the send and the probe.
        MessagesSender sender({}, defaults, 1, 1);
        EXPECT_THROW(sender.send("Brief", "me@example.com"), platform::ProcessLaunchError);
        EXPECT_THROW(sender.requestAutomationGrant(), platform::ProcessLaunchError);
        EXPECT_TRUE(defaults->writes().empty());
    }
}

TEST(MessagesSender, AScriptThatCompletesAsItsTimeRunsOutSucceeds) {
    // Ends cleanly on SIGTERM, the way a script that was just finishing does.
    TempDir dir;
    const auto script = dir.path() / "osascript";
    // The sleep runs in the background with wait, because a signal interrupts the shell's wait and
    // runs the trap at once, while a foreground sleep would hold the trap back for the full 30
    // seconds.
    writeFile(script, "#!/bin/sh\ntrap 'kill $!; exit 0' TERM\nsleep 30 &\nwait\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    OsascriptPath path(script);
    auto defaults = std::make_shared<FakeUserDefaults>();
    // Seconds, so the shell has set its trap before SIGTERM arrives.
    MessagesSender sender({}, defaults, 5, 5);
    // The run is stopped at its 5-second limit but exits with status 0, which the sender counts as
    // delivered and records as granted.
    EXPECT_NO_THROW(sender.send("Brief", "me@example.com"));
    EXPECT_EQ(automation(*defaults), "granted");
}

TEST(MessagesSender, CancellationStopsTheScriptAndIsReported) {
    OsascriptPath path(MessagesOsascript::path());
    {
        SCOPED_TRACE("cancelled before the start: nothing is launched");
        MessagesOsascript osascript;
        std::stop_source stop;
        stop.request_stop();
        MessagesSender sender({}, nullptr, 10, 10);
        // The token is already stopped, so CancellationError comes before any launch.
        EXPECT_THROW(sender.send("Brief", "me@example.com", stop.get_token()), CancellationError);
        EXPECT_TRUE(osascript.runs().empty());
    }
    {
        SCOPED_TRACE("the probe has no time limit; only cancellation ends it");
        MessagesOsascript osascript;
        osascript.sleepSeconds(600);
        auto defaults = std::make_shared<FakeUserDefaults>();
        // Send limits of 0.01 seconds would end a send almost at once, yet the probe must keep
        // running until cancelled.
        MessagesSender sender({}, defaults, 0.01, 0.01);
        std::stop_source stop;
        // Cancels once the stand-in runs and the send limits are long past.
        std::jthread canceller([&stop, &osascript] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (osascript.pids().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Waits 400 milliseconds past the start, far beyond both 0.01-second limits, before it
            // stops the token.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(sender.requestAutomationGrant(stop.get_token()), CancellationError);
        const double elapsed = secondsSince(start);
        // The 0.35-second lower bound shows that only the cancellation, not a send limit, ended
        // the probe.
        EXPECT_GE(elapsed, 0.35) << "the short send limits do not apply to the probe";
        EXPECT_LT(elapsed, 60.0);
        EXPECT_TRUE(defaults->writes().empty());
        ASSERT_EQ(osascript.pids().size(), 1u);
        EXPECT_TRUE(processGone(osascript.pids()[0]));
    }
}

// A brief handed to Messages outlives the stop of the task that sent it;
// once its wait is abandoned it ends as its time-out would: unconfirmed.
TEST(MessagesSender, ABriefUnderWayOutlivesTheTasksStopUntilItsWaitIsAbandoned) {
    OsascriptPath path(MessagesOsascript::path());
    std::stop_source task;
    // The task is stopped in the first part and stays stopped in the second, where the send still
    // starts its script.
    const TaskCancellation::Scope scope(task.get_token());
    MessagesSender sender({}, nullptr, 120, 120);
    {
        SCOPED_TRACE("the task is stopped while the brief is sent");
        MessagesOsascript osascript;
        TempDir dir;
        const auto release = dir.path() / "release";
        // The script holds until the release file exists, so the stop lands while the send is
        // under way.
        osascript.holdUntil(release);
        std::jthread stopper([&] {
            if (waitForStart(osascript)) task.request_stop();
            // The file is written even when the start was never seen, so the send cannot hang.
            writeFile(release, "");
        });
        // The stopped task does not fail a send that is already under way.
        EXPECT_NO_THROW(sender.send("Brief", "me@example.com"));
        EXPECT_TRUE(task.stop_requested());
    }
    {
        SCOPED_TRACE("its wait is abandoned");
        MessagesOsascript osascript;
        osascript.sleepSeconds(600);
        std::atomic<bool> wasWaiting{false};
        std::jthread abandoner([&] {
            // Records whether abandonWaits found a wait to end; it runs only once the script has
            // started.
            if (waitForStart(osascript)) wasWaiting = sender.abandonWaits();
        });
        try {
            sender.send("Brief", "me@example.com");
            ADD_FAILURE() << "the abandoned send returned as sent";
        } catch (const MessagesSenderError& e) {
            // An abandoned wait ends as timedOut, not as a cancellation, since the brief may
            // already have reached Messages.
            EXPECT_EQ(e.errorKind(), MessagesSenderError::Kind::timedOut);
        }
        abandoner.join();
        EXPECT_TRUE(wasWaiting.load());
        ASSERT_EQ(osascript.pids().size(), 1u);
        EXPECT_TRUE(processGone(osascript.pids()[0]));
        EXPECT_FALSE(sender.isWaiting());
    }
}

// Abandoned with nothing under way: there was no wait to end, and a brief
// that comes after is never handed to Messages, so nothing is unconfirmed.
TEST(MessagesSender, AfterAnAbandonWithNoSendUnderWayNoScriptStarts) {
    OsascriptPath path(MessagesOsascript::path());
    MessagesOsascript osascript;
    MessagesSender sender({}, nullptr, 120, 120);
    // No send is under way, so there is no wait to end and the result is false.
    EXPECT_FALSE(sender.abandonWaits());
    // The abandon still affects the next send, which is cancelled before any script starts.
    EXPECT_THROW(sender.send("Brief", "me@example.com"), CancellationError);
    EXPECT_TRUE(osascript.pids().empty());
    EXPECT_FALSE(sender.isWaiting());
}

// The runner receives the script built from the trimmed text and handle. Success records granted
// and permissionDenied records denied, while scriptFailed leaves the previous record as it was.
// With no defaults, the runner's error still reaches the caller.
TEST(MessagesSender, InjectedRunnerReceivesTheScriptAndRecordsTheOutcome) {
    auto defaults = std::make_shared<FakeUserDefaults>();
    std::vector<std::string> scripts;
    std::optional<MessagesSenderError> failure;
    MessagesSender sender(
        [&](const std::string& script) {
            scripts.push_back(script);
            if (failure) throw *failure;
        },
        defaults, 0.001, 0.001);

    sender.send("  Brief\n", "\tme@example.com ");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], MessagesSender::buildScript("Brief", "me@example.com"));
    EXPECT_EQ(automation(*defaults), "granted");

    failure = MessagesSenderError::permissionDenied();
    EXPECT_THROW(sender.requestAutomationGrant(), MessagesSenderError);
    EXPECT_EQ(automation(*defaults), "denied");

    failure = MessagesSenderError::scriptFailed(1, "boom");
    EXPECT_THROW(sender.send("Brief", "me@example.com"), MessagesSenderError);
    EXPECT_EQ(automation(*defaults), "denied") << "other failures leave the record alone";

    MessagesSender unrecorded([&](const std::string&) { throw MessagesSenderError::permissionDenied(); }, nullptr, 1,
                              1);
    EXPECT_THROW(unrecorded.send("Brief", "me@example.com"), MessagesSenderError);
}

TEST(MessagesSenderError, CasesCompareWithTheirPayloadsAndUseTheGenericWords) {
    // Equality compares both the kind and its payload: the exit status and the error text.
    EXPECT_EQ(MessagesSenderError::scriptFailed(1, "a"), MessagesSenderError::scriptFailed(1, "a"));
    EXPECT_FALSE(MessagesSenderError::scriptFailed(1, "a") == MessagesSenderError::scriptFailed(2, "a"));
    EXPECT_FALSE(MessagesSenderError::scriptFailed(1, "a") == MessagesSenderError::scriptFailed(1, "b"));
    EXPECT_FALSE(MessagesSenderError::timedOut() == MessagesSenderError::emptyText());
    // The description is the generic wording that carries only the type name and the case's
    // number, not the case's own words.
    EXPECT_EQ(MessagesSenderError::permissionDenied().description(),
              "The operation couldn\u2019t be completed. (Kestrovel.MessagesSenderError error 4.)");
}

namespace {

using Blurb = MessagesSender::ComposeBlurb;
using Usage = MessagesSender::HeartbeatUsage;

// Age labels use the local calendar; tests pin the zone.
class LocalZone {
public:
    // tzset makes the C library's local-time conversions use the new zone at once; the old value
    // is saved so the destructor can put it back.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (m_old) {
            ::setenv("TZ", m_old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // No value when TZ was unset, so the destructor unsets it again instead of setting it empty.
    std::optional<std::string> m_old;
};

// The fixed now for the compose tests; blurb timestamps and ages are measured back from it.
const double kNoon23Oct = 1792756800; // 2026-10-23T12:00:00Z

// A clock that always returns t, so age labels do not depend on when the test runs.
std::function<double()> at(double t) {
    return [t] { return t; };
}

// Defaults to plain mode with no usage and the fixed now, and turns an empty result into
// "<nothing>" so it still compares as a string.
std::string composed(const std::vector<Blurb>& blurbs, bool testMode = false,
                     const std::optional<Usage>& usage = std::nullopt, double now = kNoon23Oct) {
    return MessagesSender::compose(blurbs, testMode, usage, at(now)).value_or("<nothing>");
}

} // namespace

// Test mode adds its own first line and a final usage line. Each blurb becomes one line with its
// channel's prefix, and the notification's padded sender becomes "Reminders: ". The 20-day-old
// mail item gets a month-and-day label, while the items two hours and ten minutes old get none.
// Deep shows an output of 0 and $0.0000 because only its input count is set, and Rank is absent
// because its counts are unset.
TEST(MessagesSenderCompose, TheWorkedExampleByteForByte) {
    LocalZone zone("UTC");
    Usage usage;
    usage.sortInputTokens = 1200;
    usage.sortOutputTokens = 85;
    usage.sortCostUsd = 0.0012;
    usage.deepInputTokens = 300;
    const std::vector<Blurb> blurbs = {
        {"apple_mail", "Billing desk", "Invoice 1042 is due Friday", kNoon23Oct - 20 * 86400},
        {"imessage", "Contact A", "Dinner moved to 7pm", kNoon23Oct - 7200},
        {"notifications", "  Reminders ", "Water the plants", kNoon23Oct - 600},
        {"calendar", std::nullopt, "Team sync \u2014 starting now", std::nullopt},
        {"feedback", std::nullopt, "New survey", std::nullopt},
    };
    EXPECT_EQ(composed(blurbs, true, usage), "\xF0\x9F\xA7\xAA TEST MODE\n"
                                             "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel:\n"
                                             "\xE2\x9C\x89\xEF\xB8\x8F [Oct 3] Invoice 1042 is due Friday\n"
                                             "\xF0\x9F\x92\xAC Dinner moved to 7pm\n"
                                             "\xF0\x9F\x94\x94 Reminders: Water the plants\n"
                                             "\xF0\x9F\x93\x85 Team sync \xE2\x80\x94 starting now\n"
                                             "\xE2\x80\xA2 New survey\n"
                                             "\xE2\x8F\xB1 Sort 1200\xE2\x86\x92"
                                             "85 $0.0012 \xC2\xB7 Deep 300\xE2\x86\x92"
                                             "0 $0.0000 \xC2\xB7 Total $0.0012");
    // Outside test mode: the plain header, no usage line.
    const std::string plain = composed(blurbs, false, usage);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel:");
    EXPECT_EQ(plain.substr(plain.rfind('\n') + 1), "\xE2\x80\xA2 New survey");
}

// An empty list gives no message and the clock is never read, even in test mode with usage. One
// blurb reads the clock once.
TEST(MessagesSenderCompose, NothingToSendForNoLines) {
    int calls = 0;
    Usage usage;
    usage.sortInputTokens = 1;
    EXPECT_EQ(MessagesSender::compose({}, true, usage, [&] { return ++calls, 0.0; }), std::nullopt);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(MessagesSender::compose({{"imessage", {}, "x", {}}}, false, {}, [&] { return ++calls, 0.0; }),
              "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel:\n\xF0\x9F\x92\xAC x");
    EXPECT_EQ(calls, 1);
}

// Items with no timestamp, in the future or at most 86400 seconds old get no label. Just over a
// day gives whole days, rounded down. From 7 days up to 1209599 seconds gives 1 wk. ago. From
// 1209600 seconds, 14 days, the label is month and day, with no year even 400 days back.
TEST(MessagesSenderCompose, AgeLabels) {
    LocalZone zone("UTC");
    struct Case {
        std::optional<double> age;
        const char* line;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "\xF0\x9F\x92\xAC hi"},
        {-3600, "\xF0\x9F\x92\xAC hi"},
        {3600, "\xF0\x9F\x92\xAC hi"},
        {86400, "\xF0\x9F\x92\xAC hi"},
        {86401, "\xF0\x9F\x92\xAC [1 day ago] hi"},
        {3 * 86400 + 5, "\xF0\x9F\x92\xAC [3 days ago] hi"},
        {7 * 86400, "\xF0\x9F\x92\xAC [1 wk. ago] hi"},
        {1209599, "\xF0\x9F\x92\xAC [1 wk. ago] hi"},
        {1209600, "\xF0\x9F\x92\xAC [Oct 9] hi"},
        {400 * 86400, "\xF0\x9F\x92\xAC [Sep 18] hi"},
    };
    for (const auto& c : cases) {
        std::optional<double> ts;
        // An age turns into a timestamp counted back from the fixed now.
        if (c.age) ts = kNoon23Oct - *c.age;
        const std::string text = composed({{"imessage", {}, "hi", ts}});
        EXPECT_EQ(text.substr(text.find('\n') + 1), c.line) << (c.age ? *c.age : -1);
    }
    // The month and day are those of the local calendar.
    LocalZone newYork("America/New_York");
    // An instant in the evening in New York already falls on the next day in UTC, so the label
    // shows that the local day is used.
    const double lateEvening = 1790121600 - 3600; // 2026-09-23T00:00Z minus an hour: 19:00 on 22 Sep in New York
    const std::string text = composed({{"imessage", {}, "hi", lateEvening}});
    EXPECT_EQ(text.substr(text.find('\n') + 1), "\xF0\x9F\x92\xAC [Sep 22] hi");
}

// Only notifications show a sender; mail and iMessage senders are dropped. Trimming removes
// spaces, tabs and the no-break space but not line breaks, so a blank sender gives no prefix while
// embedded and trailing newlines stay. An empty or differently cased channel name gets the generic
// prefix.
TEST(MessagesSenderCompose, SendersAndChannels) {
    const std::vector<Blurb> blurbs = {
        {"notifications", "\t Slack \u00A0", "a", {}},
        {"notifications", "   ", "b", {}},
        {"notifications", std::nullopt, "c", {}},
        {"notifications", "Line\nBreak\n", "d", {}},
        {"apple_mail", "Boss", "e", {}},
        {"imessage", "Mum", "f", {}},
        {"", "x", "g", {}},
        {"Notifications", "Upper", "h", {}},
    };
    EXPECT_EQ(composed(blurbs), "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel:\n"
                                "\xF0\x9F\x94\x94 Slack: a\n"
                                "\xF0\x9F\x94\x94 b\n"
                                "\xF0\x9F\x94\x94 c\n"
                                "\xF0\x9F\x94\x94 Line\nBreak\n: d\n"
                                "\xE2\x9C\x89\xEF\xB8\x8F e\n"
                                "\xF0\x9F\x92\xAC f\n"
                                "\xE2\x80\xA2 g\n"
                                "\xE2\x80\xA2 h");
    // Blurbs pass through as they are; escaping is the sender's business.
    EXPECT_EQ(composed({{"imessage", {}, "say \"hi\" \\ \nnow", {}}}),
              "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel:\n\xF0\x9F\x92\xAC say \"hi\" \\ \nnow");
}

TEST(MessagesSenderCompose, UsageLine) {
    auto usageLine = [](const Usage& u) {
        const std::string text = composed({{"imessage", {}, "x", {}}}, true, u);
        const auto last = text.substr(text.rfind('\n') + 1);
        // The blurb itself as the last line means no usage line was added.
        return last == "\xF0\x9F\x92\xAC x" ? std::string("<none>") : last;
    };
    Usage onlySort;
    onlySort.sortInputTokens = 1200;
    // A stage appears only when its input count is set; an unset output shows as 0 and an unset
    // cost as $0.0000.
    EXPECT_EQ(usageLine(onlySort), "\xE2\x8F\xB1 Sort 1200\xE2\x86\x92"
                                   "0 $0.0000 \xC2\xB7 Total $0.0000");
    Usage costsOnly;
    costsOnly.sortCostUsd = 1;
    costsOnly.rankOutputTokens = 5;
    // Costs and output counts alone do not count as usage, so no line is added.
    EXPECT_EQ(usageLine(costsOnly), "<none>");
    Usage all;
    all.sortInputTokens = 10;
    all.sortOutputTokens = 2;
    all.sortCostUsd = 0.00005;
    all.deepOutputTokens = 7; // no input count: neither shown nor totalled
    all.deepCostUsd = 9;
    all.rankInputTokens = 3000000000LL;
    all.rankOutputTokens = 4;
    all.rankCostUsd = 1.23456;
    // Deep has no input count, so its cost of 9 is left out of the total. The total is 0.00005 +
    // 1.23456 = 1.23461, shown to four places as $1.2346, and the sort cost of 0.00005 rounds up
    // to $0.0001. An input count above the 32-bit range prints whole.
    EXPECT_EQ(usageLine(all), "\xE2\x8F\xB1 Sort 10\xE2\x86\x92"
                              "2 $0.0001 \xC2\xB7 Rank 3000000000\xE2\x86\x92"
                              "4 $1.2346 \xC2\xB7 Total $1.2346");
    EXPECT_TRUE(all.hasAny());
    EXPECT_FALSE(costsOnly.hasAny());
}

TEST(MessagesSenderCompose, ServerNotices) {
    // Fixed notices that begin with the same header as a brief.
    EXPECT_STREQ(MessagesSender::retryingServerMessage, "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel: no server, retrying");
    EXPECT_STREQ(MessagesSender::cantReachServerMessage, "\xE2\x9A\xA1\xE2\x8F\xB1 Kestrovel: can't reach server");
}

/*
 * Tests for opening System Settings pages, relaunching the app, and sorting iMessage delivery
 * errors. `RecordingWorkspace` notes every URL asked for and passes only web links to its opener
 * callback. The relaunch tests run small shell scripts in place of the system opener and read back
 * what those scripts wrote. They check how arguments are passed, when the app is terminated, and
 * the order in which the instance channel is released and reclaimed. The last test maps
 * `MessagesSender` errors and unrelated exceptions to troubleshooting failures.
 */
#include "onboarding/IMessageTroubleshootingModel.h"
#include "onboarding/SystemSettings.h"

#include "platform/ProcessRunner.h"
#include "sources/MessagesSender.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrovel;
using F = IMessageTroubleshooting::Failure;

// Each pane URL is the prefix followed by the anchor. An empty anchor yields the bare prefix,
// while an anchor with a space opens nothing, so only three URLs are recorded.
TEST(SystemSettings, PrivacyPagesAreThePrefixAndTheAnchor) {
    RecordingWorkspace ws;
    SystemSettings::openPrivacyPane(ws, SystemSettings::fullDiskAccessAnchor);
    SystemSettings::openPrivacyPane(ws, SystemSettings::automationAnchor);
    SystemSettings::openPrivacyPane(ws, "");
    SystemSettings::openPrivacyPane(ws, "bad anchor");
    // Matches the 56 characters of the prefix seen in the expected URLs below.
    EXPECT_EQ(std::string(SystemSettings::privacyURLPrefix).size(), 56u);
    EXPECT_EQ(ws.opened(), (std::vector<std::string>{
                               "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
                               "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation",
                               "x-apple.systempreferences:com.apple.preference.security?",
                           }));
}

// Web links reach the desktop's opener; what only macOS can open is recorded
// and logged, never handed to the opener.
TEST(SystemSettings, WebLinksGoToTheDesktopAndMacOnlyAddressesAreOnlyRecorded) {
    std::vector<std::string> handedOver;
    RecordingWorkspace ws([&handedOver](const std::string& url) { handedOver.push_back(url); });
    // The last https link holds a space and, like the non-web addresses, is never handed to the
    // opener.
    const std::vector<std::string> asked{
        "https://kestrovel.app/privacy",
        "http://127.0.0.1:8080/terms",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
        SystemSettings::messagesURL,
        "file:///System/Applications/Messages.app",
        "https://example.com/a b",
    };
    for (const auto& url : asked)
        ws.open(url);
    EXPECT_EQ(handedOver, (std::vector<std::string>{"https://kestrovel.app/privacy", "http://127.0.0.1:8080/terms"}));
    EXPECT_EQ(ws.opened(), asked);
}

namespace {

// A stand-in opener that records its arguments, one per line, and exits with `status`.
std::filesystem::path recordingOpener(const std::filesystem::path& dir, int status) {
    // The script writes each argument on its own line to `args` beside itself, then exits with
    // `status`; mode 0700 lets it be executed.
    const auto script = dir / "open";
    test::writeFile(script,
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\nexit " +
                        std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0700);
    return script;
}

} // namespace

// The bundle folder name holds a space, so the single `args` line for it shows the path arrived as
// one argument.
TEST(Relaunch, BundlePathTravelsAsOneArgumentThenTheAppTerminatesOnce) {
    test::TempDir dir;
    const auto bundle = dir.path() / "My Apps" / "Kestrovel.app";
    RelaunchCommand cmd = relaunchCommand(bundle);
    // Only the program is replaced; the arguments built by `relaunchCommand` are kept.
    cmd.program = recordingOpener(dir.path(), 0);
    int terminated = 0;
    relaunchApp(cmd, [&] { ++terminated; });
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(test::readFile(dir.path() / "args"), "-n\n" + bundle.string() + "\n");
}

// A missing program, a nonzero exit and an empty command each throw `ProcessLaunchError`, and the
// terminate callback never runs.
TEST(Relaunch, AFailedLaunchThrowsAndKeepsTheAppRunning) {
    test::TempDir dir;
    int terminated = 0;
    RelaunchCommand missing{dir.path() / "no-such-open", {"-n", "/x.app"}};
    EXPECT_THROW(relaunchApp(missing, [&] { ++terminated; }), platform::ProcessLaunchError);
    RelaunchCommand refusing{recordingOpener(dir.path(), 1), {"-n", "/x.app"}};
    EXPECT_THROW(relaunchApp(refusing, [&] { ++terminated; }), platform::ProcessLaunchError);
    EXPECT_THROW(relaunchApp(RelaunchCommand{}, [&] { ++terminated; }), platform::ProcessLaunchError);
    EXPECT_EQ(terminated, 0);
}

TEST(Relaunch, TheChannelIsHandedOverBeforeTheOpenerRunsAndTakenBackWhenItFails) {
    test::TempDir dir;
    // The opener notes whether the running instance still takes requests
    // when the new one would start.
    const auto listening = dir.path() / "listening";
    const auto opener = dir.path() / "open";
    test::writeFile(listening, "");
    // `STATUS` reaches the script through the environment, so one script serves both the
    // succeeding and the failing case.
    test::writeFile(opener,
                    "#!/bin/sh\nif [ -e \"$(dirname \"$0\")/listening\" ]; then echo held; else echo free; fi > "
                    "\"$(dirname \"$0\")/seen\"\nexit \"$STATUS\"\n");
    ::chmod(opener.c_str(), 0700);
    InstanceHandover handover;
    int released = 0, reclaimed = 0;
    handover.release = [&] {
        ++released;
        std::filesystem::remove(listening);
    };
    handover.reclaim = [&] {
        ++reclaimed;
        test::writeFile(listening, "");
    };
    struct Case {
        const char* status;
        bool launches;
    };
    // Case "0" is a launch that succeeds. Case "1" is an opener that fails, which must throw.
    for (const Case c : {Case{"0", true}, Case{"1", false}}) {
        SCOPED_TRACE(c.status);
        ::setenv("STATUS", c.status, 1);
        released = reclaimed = 0;
        int terminated = 0;
        if (c.launches)
            relaunchApp(
                {opener, {"-n", "/x.app"}}, [&] { ++terminated; }, handover);
        else
            EXPECT_THROW(relaunchApp(
                             {opener, {"-n", "/x.app"}}, [&] { ++terminated; }, handover),
                         platform::ProcessLaunchError);
        // The script saw the `listening` file gone, so `release` ran before the opener, in both
        // cases.
        EXPECT_EQ(test::readFile(dir.path() / "seen"), "free\n");
        EXPECT_EQ(released, 1);
        EXPECT_EQ(reclaimed, c.launches ? 0 : 1) << "a failed relaunch listens again";
        EXPECT_EQ(terminated, c.launches ? 1 : 0);
        // After success the channel stays released; after failure `reclaim` has recreated the
        // marker file.
        EXPECT_EQ(std::filesystem::exists(listening), !c.launches);
    }
    ::unsetenv("STATUS");
}

// Both script error codes map to `scriptFailed`. Timeouts, empty text, foreign exceptions and even
// a thrown `int` all fall to `other`.
TEST(IMessageTroubleshooting, DeliveryErrorsClassify) {
    const std::vector<std::pair<std::exception_ptr, F>> table{
        {std::make_exception_ptr(MessagesSenderError::permissionDenied()), F::permissionDenied},
        {std::make_exception_ptr(MessagesSenderError::scriptFailed(1, "boom")), F::scriptFailed},
        {std::make_exception_ptr(MessagesSenderError::scriptFailed(-1743, "")), F::scriptFailed},
        {std::make_exception_ptr(MessagesSenderError::emptyHandle()), F::emptyHandle},
        {std::make_exception_ptr(MessagesSenderError::timedOut()), F::other},
        {std::make_exception_ptr(MessagesSenderError::emptyText()), F::other},
        {std::make_exception_ptr(std::runtime_error("x")), F::other},
        {std::make_exception_ptr(42), F::other},
    };
    for (const auto& [error, failure] : table)
        EXPECT_EQ(IMessageTroubleshooting::failureFor(error), failure);
    // Of the two failures checked, only `permissionDenied` shows the permission note.
    EXPECT_TRUE(IMessageTroubleshooting::showsPermissionNote(F::permissionDenied));
    EXPECT_FALSE(IMessageTroubleshooting::showsPermissionNote(F::scriptFailed));
}

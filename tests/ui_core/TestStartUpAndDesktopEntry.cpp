/*
 * Tests for the start-up sequence and the desktop entry writer. Start-up is checked by injecting
 * recording lambdas for each step and comparing the order they ran in, with and without a test
 * host. The desktop entry tests check three things: how `quoteExecArgument` escapes an Exec path,
 * what `install` writes into a temp applications folder, and when it starts the program through a
 * private link folder rather than a quoted path. Permissions on the link folder and the entry
 * files are read back with `stat`/`lstat`.
 */
#include "app/DesktopEntry.h"
#include "app/KestrovelStartUp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kestrovel {
namespace {

// Builds a `Steps` whose every hook appends its tag to `calls`, so `run` can be checked by the
// order of the returned tags; `testHost` fixes what `isRunningTests` reports.
std::vector<std::string> runStartUp(bool testHost) {
    std::vector<std::string> calls;
    KestrovelStartUp::Steps s;
    s.isRunningTests = [testHost] { return testHost; };
    s.startCrashReporting = [&] { calls.push_back("crash"); };
    s.startUpdater = [&] { calls.push_back("updater"); };
    s.cleanupOldLogFiles = [&] { calls.push_back("cleanup"); };
    s.rotateLogFileIfNeeded = [&] { calls.push_back("rotate"); };
    s.createServices = [&] { calls.push_back("services"); };
    s.startServices = [&] { calls.push_back("start"); };
    KestrovelStartUp::run(s);
    return calls;
}

TEST(KestrovelStartUpTest, OrderAndTestHostGating) {
    using V = std::vector<std::string>;
    // Outside a test host all six steps run, in this exact order.
    EXPECT_EQ(runStartUp(false), (V{"crash", "updater", "cleanup", "rotate", "services", "start"}));
    // The first two steps gate themselves; housekeeping and the start task are skipped here.
    EXPECT_EQ(runStartUp(true), (V{"crash", "updater", "services"}));
    // The key's presence is enough: its value here is empty and the check still reports a test
    // run.
    EXPECT_TRUE(KestrovelStartUp::isRunningTests({{"XCTestConfigurationFilePath", ""}}));
    EXPECT_FALSE(KestrovelStartUp::isRunningTests({{"PATH", "/usr/bin"}}));
}

// Reads in binary mode so the entry text is compared byte for byte, with no newline translation.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Characters such as `_ + @ =` leave a path bare, while space, tab, `'`, `~`, `|&;<>*?#()` force
// quotes. `%` is doubled whether or not the path is quoted. Inside quotes, `$`, `"`, backtick and
// backslash each get a backslash, and that backslash is doubled again. So `$` becomes two
// backslashes then `$`, and one backslash becomes four. An empty path gives `""`.
TEST(DesktopEntryTest, ExecIsQuotedOnlyWhenThePathHoldsReservedCharacters) {
    // Launchers that split Exec at the first space (xdg-open's generic mode
    // among them) take quotes as part of the program name, so a plain path
    // stays bare.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/kestrovel/bin/Kestrovel", "/opt/kestrovel/bin/Kestrovel"},
        {"/home/ann/Kestrovel.app/Contents/MacOS/Kestrovel-1_2+3@x=y",
         "/home/ann/Kestrovel.app/Contents/MacOS/Kestrovel-1_2+3@x=y"},
        {"/opt/50%/Kestrovel", "/opt/50%%/Kestrovel"},
        {"/opt/Kest rovel/$bin/Kestrovel", "\"/opt/Kest rovel/\\\\$bin/Kestrovel\""},
        {"/opt/a\tb", "\"/opt/a\tb\""},
        {"/opt/it's", "\"/opt/it's\""},
        {"/opt/say\"hi\"", "\"/opt/say\\\\\"hi\\\\\"\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/~a", "\"/opt/~a\""},
        {"/opt/a|b&c;d", "\"/opt/a|b&c;d\""},
        {"/opt/<a>", "\"/opt/<a>\""},
        {"/opt/a*b?c#d", "\"/opt/a*b?c#d\""},
        {"/opt/(a)", "\"/opt/(a)\""},
        {"/opt/`a`", "\"/opt/\\\\`a\\\\`\""},
        {"/opt/50% off", "\"/opt/50%% off\""},
        {"", "\"\""},
    };
    for (const auto& [path, exec] : cases)
        EXPECT_EQ(DesktopEntry::quoteExecArgument(path), exec) << path;
}

TEST(DesktopEntryTest, WritesTheHiddenSchemeHandlerAndAVisibleLauncher) {
    test::TempDir dir;
    const auto folder = dir.path() / "applications";
    const auto link = dir.path() / "app.kestrovel.mac" / "Kestrovel";
    // The link sits beside the applications folder, at `<parent>/app.kestrovel.mac/Kestrovel`, not
    // inside it.
    ASSERT_EQ(DesktopEntry::programLinkPath(folder), link);
    // A path that would need quoting is started through our link, whose path
    // needs none.
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/Kest rovel/Kestrovel", "kestrovel-mac"));
    // Both entries name the link, which needs no quoting, rather than the program path, which has
    // a space.
    const std::string exec = "Exec=" + link.string();
    EXPECT_EQ(readText(folder / "kestrovel.desktop"), "[Desktop Entry]\nType=Application\nName=Kestrovel\n" + exec +
                                                          " %u\nMimeType=x-scheme-handler/kestrovel-mac;\n"
                                                          "NoDisplay=true\nTerminal=false\n");
    // Without a system tray this entry is the way back to the popover: a
    // second launch asks the running instance to show it.
    EXPECT_EQ(readText(folder / DesktopEntry::launcherFileName),
              "[Desktop Entry]\nType=Application\nName=Kestrovel\n" + exec + "\nTerminal=false\n");
    // The link points at the real program path, space included.
    EXPECT_EQ(std::filesystem::read_symlink(link), "/opt/Kest rovel/Kestrovel");
    struct stat st {};
    ASSERT_EQ(::lstat(link.parent_path().c_str(), &st), 0);
    // The link folder is private to the user (0700) and each entry file is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {DesktopEntry::fileName, DesktopEntry::launcherFileName}) {
        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    // A moved program rewrites both, and the link follows it.
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/kestrovel/Kestrovel", "kestrovel-mac"));
    // A program path that needs no quoting is written bare in Exec, yet the link is still
    // repointed to it.
    EXPECT_NE(readText(folder / "kestrovel.desktop").find("Exec=/opt/kestrovel/Kestrovel %u\n"), std::string::npos);
    EXPECT_NE(readText(folder / DesktopEntry::launcherFileName).find("Exec=/opt/kestrovel/Kestrovel\n"),
              std::string::npos);
    EXPECT_EQ(std::filesystem::read_symlink(link), "/opt/kestrovel/Kestrovel");

    // A newline in the path, or a `;` in the scheme, makes `install` return false and leaves the
    // launcher text and the link as the previous call left them.
    EXPECT_FALSE(DesktopEntry::install(folder, "/bin/x\nExec=/bin/evil", "kestrovel-mac"));
    EXPECT_FALSE(DesktopEntry::install(folder, "/bin/x", "kestrovel;x"));
    EXPECT_EQ(readText(folder / DesktopEntry::launcherFileName).find("evil"), std::string::npos);
    EXPECT_EQ(std::filesystem::read_symlink(link), "/opt/kestrovel/Kestrovel");
}

// When the link folder is writable by others, or is itself a symlink, `install` leaves it
// untouched, logs why, and falls back to the quoted program path in Exec.
TEST(DesktopEntryTest, AProgramLinkOthersCouldRepointIsNotUsed) {
    test::LogCapture logs;
    test::TempDir dir;
    const auto folder = dir.path() / "applications";
    const auto link = DesktopEntry::programLinkPath(folder);
    const std::string quoted = "Exec=\"/opt/Kest rovel/Kestrovel\" %u\n";

    // A folder that others may write, left as it was found.
    std::filesystem::create_directories(link.parent_path());
    ::chmod(link.parent_path().c_str(), 0777);
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/Kest rovel/Kestrovel", "kestrovel-mac"));
    EXPECT_NE(readText(folder / "kestrovel.desktop").find(quoted), std::string::npos);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    struct stat st {};
    ASSERT_EQ(::lstat(link.parent_path().c_str(), &st), 0);
    // The world-writable mode is left as found, not tightened.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_TRUE(logs.containsSubstring("not a private folder of ours"));
    EXPECT_TRUE(logs.containsSubstring("entry names the quoted path"));

    // A folder that is a link to somewhere else.
    std::filesystem::remove_all(link.parent_path());
    std::filesystem::create_directories(dir.path() / "elsewhere");
    // The link folder is replaced by a symlink to a sibling directory, which must stay empty after
    // `install`.
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", link.parent_path());
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/Kest rovel/Kestrovel", "kestrovel-mac"));
    EXPECT_NE(readText(folder / "kestrovel.desktop").find(quoted), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));

    // Once the folder is ours again, the next start uses the link.
    std::filesystem::remove(link.parent_path());
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/Kest rovel/Kestrovel", "kestrovel-mac"));
    EXPECT_NE(readText(folder / "kestrovel.desktop").find("Exec=" + link.string() + " %u\n"), std::string::npos);
}

} // namespace
} // namespace kestrovel

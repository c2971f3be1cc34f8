#include "app/DesktopEntry.h"
#include "app/KestrovelStartUp.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kestrovel {
namespace {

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
    EXPECT_EQ(runStartUp(false), (V{"crash", "updater", "cleanup", "rotate", "services", "start"}));
    // The first two steps gate themselves; housekeeping and the start task are skipped here.
    EXPECT_EQ(runStartUp(true), (V{"crash", "updater", "services"}));
    EXPECT_TRUE(KestrovelStartUp::isRunningTests({{"XCTestConfigurationFilePath", ""}}));
    EXPECT_FALSE(KestrovelStartUp::isRunningTests({{"PATH", "/usr/bin"}}));
}

TEST(DesktopEntryTest, RegistersTheSchemeWithAQuotedExecLine) {
    test::TempDir dir;
    const auto folder = dir.path() / "applications";
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/Kest rovel/$bin/Kestrovel", "kestrovel-mac"));
    std::ifstream in(folder / "kestrovel.desktop");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[Desktop Entry]\nType=Application\nName=Kestrovel\n"
                          "Exec=\"/opt/Kest rovel/\\\\$bin/Kestrovel\" %u\n"
                          "MimeType=x-scheme-handler/kestrovel-mac;\nNoDisplay=true\nTerminal=false\n");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "kestrovel.desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(DesktopEntry::quoteExecArgument("50%"), "\"50%%\"");
    EXPECT_FALSE(DesktopEntry::install(folder, "/bin/x\nExec=/bin/evil", "kestrovel-mac"));
    EXPECT_FALSE(DesktopEntry::install(folder, "/bin/x", "kestrovel;x"));
}

} // namespace
} // namespace kestrovel

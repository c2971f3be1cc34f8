#include "app/DesktopEntry.h"
#include "platform/ProcessRunner.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kestrovel {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stand-in for xdg-mime that records each argument on a line of its own
// and exits with the status in the file "status" beside it (0 without one).
class RecordingXdgMime {
public:
    RecordingXdgMime() {
        std::ofstream script(program(), std::ios::binary);
        script << "#!/bin/sh\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record().string() << "'; done\n"
               << "printf -- '--\\n' >> '" << record().string() << "'\n"
               << "[ -f '" << (m_dir.path() / "status").string() << "' ] && exit $(cat '"
               << (m_dir.path() / "status").string() << "')\n"
               << "exit 0\n";
        script.close();
        ::chmod(program().c_str(), 0700);
    }
    std::filesystem::path program() const { return m_dir.path() / "xdg-mime"; }
    std::filesystem::path record() const { return m_dir.path() / "record"; }
    std::string calls() const { return readFile(record()); }
    void failWith(int status) { std::ofstream(m_dir.path() / "status") << status; }

private:
    test::TempDir m_dir;
};

class DesktopEntryRegistration : public ::testing::Test {
protected:
    DesktopEntry::Registration registration() const {
        DesktopEntry::Registration r;
        r.xdgMime = xdgMime.program();
        r.configFolder = config.path();
        return r;
    }
    void writeMimeapps(const std::string& text) { std::ofstream(config.path() / "mimeapps.list") << text; }

    RecordingXdgMime xdgMime;
    test::TempDir config;
    test::TempDir data;
    test::LogCapture logs;
};

TEST_F(DesktopEntryRegistration, InstallMakesTheFileTheSchemesDefaultThroughXdgMime) {
    const auto folder = data.path() / "applications";
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/Kestrovel; rm -rf ~/Kestrovel", "kestrovel-mac", registration()));
    // Each argument reaches xdg-mime whole; nothing is read by a shell.
    EXPECT_EQ(xdgMime.calls(), "default\nkestrovel.desktop\nx-scheme-handler/kestrovel-mac\n--\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "kestrovel.desktop"));

    // Once mimeapps.list names the file, later starts leave the desktop alone.
    writeMimeapps("[Added Associations]\nx-scheme-handler/kestrovel-mac=other.desktop;\n"
                  "[Default Applications]\ntext/html=firefox.desktop\n"
                  " x-scheme-handler/kestrovel-mac = kestrovel.desktop;other.desktop;\n");
    EXPECT_TRUE(DesktopEntry::isDefaultHandler(config.path(), "kestrovel-mac"));
    ASSERT_TRUE(DesktopEntry::install(folder, "/opt/Kestrovel; rm -rf ~/Kestrovel", "kestrovel-mac", registration()));
    EXPECT_EQ(xdgMime.calls(), "default\nkestrovel.desktop\nx-scheme-handler/kestrovel-mac\n--\n");
}

TEST_F(DesktopEntryRegistration, AnotherDefaultOrAMissingListRegistersAgain) {
    const std::pair<const char*, bool> lists[] = {
        {"[Default Applications]\nx-scheme-handler/kestrovel-mac=other.desktop;kestrovel.desktop;\n", false},
        {"[Added Associations]\nx-scheme-handler/kestrovel-mac=kestrovel.desktop;\n", false},
        {"[Default Applications]\nx-scheme-handler/kestrovel-mac-beta=kestrovel.desktop;\n", false},
        {"[Default Applications]\nx-scheme-handler/kestrovel-mac=kestrovel.desktop\n", true},
    };
    for (const auto& [text, isDefault] : lists) {
        writeMimeapps(text);
        EXPECT_EQ(DesktopEntry::isDefaultHandler(config.path(), "kestrovel-mac"), isDefault) << text;
    }
    std::filesystem::remove(config.path() / "mimeapps.list");
    EXPECT_FALSE(DesktopEntry::isDefaultHandler(config.path(), "kestrovel-mac"));
}

TEST_F(DesktopEntryRegistration, TestHostsAndFailures) {
    auto r = registration();
    r.isTestHost = true;
    EXPECT_TRUE(DesktopEntry::registerDefaultHandler("kestrovel-mac", r));
    EXPECT_EQ(xdgMime.calls(), "");

    xdgMime.failWith(4);
    EXPECT_FALSE(DesktopEntry::registerDefaultHandler("kestrovel-mac", registration()));
    EXPECT_TRUE(logs.containsSubstring("xdg-mime did not register"));
    r = registration();
    r.xdgMime = data.path() / "no-such-xdg-mime";
    EXPECT_FALSE(DesktopEntry::registerDefaultHandler("kestrovel-mac", r));
    EXPECT_TRUE(logs.containsSubstring("xdg-mime could not be started"));
    // The entry itself is still written, so the next start tries again.
    const auto folder = data.path() / "applications";
    EXPECT_FALSE(DesktopEntry::install(folder, "/opt/Kestrovel", "kestrovel-mac", registration()));
    EXPECT_TRUE(std::filesystem::exists(folder / "kestrovel.desktop"));
}

TEST_F(DesktopEntryRegistration, TheStandardInstallUnderThisTestHostRunsNoXdgMime) {
    // Every test program is a test host: the three-argument form writes the
    // entry and leaves the desktop's defaults alone, xdg-mime or not.
    const auto home = std::filesystem::path(std::getenv("HOME"));
    EXPECT_TRUE(DesktopEntry::install(data.path() / "applications", "/opt/Kestrovel", "kestrovel-mac"));
    EXPECT_FALSE(std::filesystem::exists(home / ".config" / "mimeapps.list"));
}

// Debian's xdg-open outside a recognised desktop (its generic mode) finds the
// scheme's default in mimeapps.list and runs the first word of the entry's
// Exec line itself, quotes and all: the callback must reach the program the
// entry names wherever the program is installed.
TEST(DesktopEntryXdgOpen, TheGenericOpenerHandsTheCallbackToTheProgram) {
    const std::filesystem::path xdgOpen = "/usr/bin/xdg-open";
    if (!std::filesystem::exists(xdgOpen)) GTEST_SKIP() << "xdg-utils is not installed";
    for (const char* installFolder : {"bin", "my apps/Kestrovel.app/Contents/MacOS", "50%/it's (2)"}) {
        SCOPED_TRACE(installFolder);
        test::TempDir root;
        const auto data = root.path() / "data";
        const auto config = root.path() / "config";
        std::filesystem::create_directories(config);
        // The application's stand-in records the arguments it was started with.
        const auto app = root.path() / installFolder / "Kestrovel";
        const auto received = root.path() / "received";
        std::filesystem::create_directories(app.parent_path());
        {
            std::ofstream script(app, std::ios::binary);
            script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << received.string() << "'; done\n";
        }
        ::chmod(app.c_str(), 0700);
        DesktopEntry::Registration registration;
        registration.configFolder = config;
        registration.isTestHost = true;
        ASSERT_TRUE(DesktopEntry::install(data / "applications", app, "kestrovel-mac", registration));
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/kestrovel-mac=" << DesktopEntry::fileName << "\n";

        const std::string url = "kestrovel-mac://auth-callback?code=a1b2&state=x%20y";
        // A display but no desktop xdg-open knows; no browser to fall back to.
        const auto result = platform::ProcessRunner::run(
            "/usr/bin/env",
            {"-i", "PATH=/usr/bin:/bin", "HOME=" + root.path().string(), "DISPLAY=:99", "XDG_CURRENT_DESKTOP=X-Generic",
             "XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(),
             "XDG_DATA_DIRS=" + (root.path() / "none").string(), "XDG_CONFIG_DIRS=" + (root.path() / "none").string(),
             "BROWSER=/bin/false", xdgOpen.string(), url},
            [] {
                platform::ProcessOptions o;
                o.timeoutSeconds = 60;
                return o;
            }());
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(readFile(received), url + "\n");
    }
}

} // namespace
} // namespace kestrovel

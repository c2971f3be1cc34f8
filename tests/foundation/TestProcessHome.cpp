/*
 * Checks that the test process runs inside a private directory tree. HOME, TMPDIR and
 * XDG_RUNTIME_DIR must already point into test::processRoot() when ordinary static initializers
 * run, and the root must be readable by its owner only. Log files and temporary homes must land
 * inside it, and a forked child that exits must not tear it down. The namespace-scope constants
 * capture the environment during static initialization, before main, so the first test can compare
 * what early code saw against the root.
 */
#include "foundation/FileLogSink.h"
#include "foundation/Log.h"

#include "support/ProcessHome.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovel {
namespace {

namespace fs = std::filesystem;

// An unset variable gives an empty string, so it fails the comparisons below instead of
// dereferencing a null pointer.
std::string variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Read by an ordinary static constructor: whatever the program's own statics
// see first must already be the private tree.
const std::string kHomeAtStart = variable("HOME");
const std::string kTmpAtStart = variable("TMPDIR");
const std::string kRuntimeAtStart = variable("XDG_RUNTIME_DIR");

TEST(ProcessHome, IsInPlaceBeforeTheProgramsOwnStaticsRun) {
    const fs::path root = test::processRoot();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(kHomeAtStart, (root / "home").string());
    EXPECT_EQ(kTmpAtStart, (root / "tmp").string());
    EXPECT_EQ(kRuntimeAtStart, (root / "runtime").string());
    // The standard library's temporary directory must agree with the redirected TMPDIR, not only
    // the raw variable.
    EXPECT_EQ(fs::temp_directory_path(), root / "tmp");

    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The 0777 mask keeps only the permission bits, and 0700 means only the owner may read, write
    // or enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        // Guards against a redirection that changes nothing: the private home must differ from the
        // account's home in the password database.
        EXPECT_NE(kHomeAtStart, pw->pw_dir);
    }
}

TEST(ProcessHome, LogFilesAndTempHomesStayInsideIt) {
    const fs::path root = test::processRoot();
    Log::info("process home probe");
    // The flush must succeed before the folder is inspected, so the probe line is on disk and the
    // folder cannot be empty.
    ASSERT_TRUE(FileLogSink::shared().flush());
    const fs::path logs = FileLogSink::shared().baseURL();
    EXPECT_EQ(logs, root / "home" / "Library" / "Logs" / "Kestrovel");
    EXPECT_FALSE(fs::is_empty(logs));

    fs::path inner;
    {
        test::TempHome home;
        inner = home.path();
        EXPECT_EQ(inner.parent_path(), root / "tmp");
    }
    // TempHome deletes its folder when it is destroyed. Leaving its scope also puts HOME back to
    // the process tree's home.
    EXPECT_FALSE(fs::exists(inner));
    EXPECT_EQ(variable("HOME"), (root / "home").string());
}

TEST(ProcessHome, AForkedChildThatExitsLeavesTheTreeInPlace) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // std::exit runs exit handlers and static destructors in the child. The parent then checks
    // that the tree survived them.
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(fs::is_directory(test::processRoot() / "home"));
}

} // namespace
} // namespace kestrovel

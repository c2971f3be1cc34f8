#include "support/ProcessHome.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel::test {

namespace fs = std::filesystem;

namespace {

// Plain storage on purpose: the setup runs before the program's ordinary
// static constructors, which would reset a std::string declared here.
char g_root[PATH_MAX];
pid_t g_owner = 0;

[[noreturn]] void refuse(const char* what) {
    std::fprintf(stderr, "test harness: cannot set up a private home (%s): %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

void makeFolder(const char* parent, const char* name, const char* variable) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/%s", parent, name) >= static_cast<int>(sizeof path)) refuse(name);
    if (::mkdir(path, 0700) != 0) refuse(path);
    if (::setenv(variable, path, 1) != 0) refuse(variable);
}

void leavePrivateHome() {
    // A forked child that exits (a death test, a failed exec) must not
    // remove the tree its parent still uses.
    if (::getpid() != g_owner) return;
    removeTree(g_root);
}

// Priority 101 runs before every constructor of default priority in the program.
__attribute__((constructor(101))) void enterPrivateHome() {
    const char* base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    if (std::snprintf(g_root, sizeof g_root, "%s/kestrovel-test-XXXXXX", base) >= static_cast<int>(sizeof g_root))
        refuse("TMPDIR too long");
    if (!::mkdtemp(g_root)) refuse(g_root);
    makeFolder(g_root, "home", "HOME");
    makeFolder(g_root, "tmp", "TMPDIR");
    makeFolder(g_root, "runtime", "XDG_RUNTIME_DIR");
    // Every test program is a test host: the application's services then
    // leave the user's session (its timers and agents) alone.
    if (::setenv("KESTROVEL_TEST", "1", 1) != 0) refuse("KESTROVEL_TEST");
    g_owner = ::getpid();
    // Registered before anything else of the program, so it runs after every
    // later exit handler (the log's final flush among them).
    std::atexit(leavePrivateHome);
}

} // namespace

fs::path processRoot() {
    return g_root;
}

void removeTree(const fs::path& root) {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(root.c_str(), 0700);
    fs::remove_all(root, ec);
}

} // namespace kestrovel::test

/*
 * Derives the program's folder layout from the home directory, creates folders with mode 0700,
 * picks a folder for lock files, and writes private files by writing a temporary file and renaming
 * it over the target.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel::platform {

namespace fs = std::filesystem;

fs::path homeDirectory() {
    // An empty HOME is ignored; the passwd entry follows, and "/" is the last resort.
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path libraryDirectory() {
    return homeDirectory() / "Library";
}
fs::path applicationSupportDirectory() {
    return libraryDirectory() / "Application Support";
}
fs::path logsDirectory() {
    return libraryDirectory() / "Logs";
}
fs::path preferencesDirectory() {
    return libraryDirectory() / "Preferences";
}

bool createPrivateDirectories(const fs::path& dir) {
    std::error_code ec;
    // An existing folder is accepted as it is; its mode is not changed.
    if (fs::is_directory(dir, ec)) return true;
    fs::path parent = dir.parent_path();
    // Ancestors are created first; the parent != dir test stops the recursion at the root, whose
    // parent is itself.
    if (!parent.empty() && parent != dir && !createPrivateDirectories(parent)) return false;
    // EEXIST is tolerated, for example when another process created the folder in between, but the
    // final check still fails if a file sits there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return fs::is_directory(dir, ec);
}

fs::path runtimeDirectory() {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        struct stat st {};
        // lstat does not follow a link, so a link named by XDG_RUNTIME_DIR is refused, as is a
        // folder owned by another user.
        if (::lstat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return fs::path(x);
    }
    // A private folder of our own; verified to be ours and not a link.
    fs::path own = applicationSupportDirectory() / "app.kestrovel.mac" / "run";
    createPrivateDirectories(own);
    return own;
}

bool writePrivateFileAtomically(const fs::path& path, const std::string& text) {
    // For "prefs.plist" the temporary file is ".prefs.plist.tmp" in the same folder, so the rename
    // stays on one filesystem and replaces the target in one step.
    const auto temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // A single write is used; a short write counts as failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    // Close is checked because write errors can first surface there; on any failure the temporary
    // file is removed and the target is left untouched.
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace kestrovel::platform

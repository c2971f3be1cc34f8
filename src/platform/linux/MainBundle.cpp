/*
 * Reports the process's executable and arguments, read from /proc or taken from an override, and
 * finds and caches an Info.plist from a Mac-style bundle layout around the executable. `g_mutex`
 * guards the override and the cache. Setting or clearing the override empties the cache, because
 * the bundle path may change with it.
 */
#include "platform/MainBundle.h"

#include "platform/PlistNode.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace kestrovel::platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::optional<ProcessIdentity> g_override;
// Info.plist contents by path: the Mac reads a bundle's dictionary once.
std::map<fs::path, std::optional<PlistValue>> g_infoCache;

// If the symlink cannot be read, `executablePath` stays unset. The command line is split on NULs:
// "a\0b\0" gives ["a", "b"], and the trailing NUL adds no empty entry because the loop ends once
// `start` reaches the size.
ProcessIdentity realIdentity() {
    ProcessIdentity id;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) id.executablePath = exe;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        id.arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return id;
}

} // namespace

ProcessIdentity MainBundle::processIdentity() {
    {
        std::lock_guard lock(g_mutex);
        // The override is checked on every call. The real identity is read once, the first time no
        // override is set.
        if (g_override) return *g_override;
    }
    static const ProcessIdentity real = realIdentity();
    return real;
}

void MainBundle::overrideProcessIdentity(std::optional<ProcessIdentity> identity) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(identity);
    g_infoCache.clear();
}

std::optional<fs::path> MainBundle::executablePath() {
    return processIdentity().executablePath;
}

std::optional<fs::path> MainBundle::infoPlistPath() {
    const auto exe = executablePath();
    if (!exe) return std::nullopt;
    const fs::path macos = exe->parent_path();
    const fs::path contents = macos.parent_path();
    // For example, /x/A.app/Contents/MacOS/a gives /x/A.app/Contents/Info.plist, and any other
    // layout gives nullopt.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return contents / "Info.plist";
}

std::optional<PlistValue> MainBundle::infoDictionary() {
    const auto path = infoPlistPath();
    if (!path) return std::nullopt;
    std::lock_guard lock(g_mutex);
    auto it = g_infoCache.find(*path);
    // A failed result is cached too: a missing file or a non-dictionary root is stored as nullopt
    // and not read again. The file is read while the mutex is held.
    if (it == g_infoCache.end()) {
        std::optional<PlistValue> dict = PropertyList::readFile(*path);
        if (dict && !dict->asDictionary()) dict.reset();
        it = g_infoCache.emplace(*path, std::move(dict)).first;
    }
    return it->second;
}

std::optional<std::string> MainBundle::infoString(const std::string& key) {
    const auto dict = infoDictionary();
    if (!dict) return std::nullopt;
    // A key whose value is not text reads as nullopt.
    if (const auto* v = dict->find(key))
        if (const auto* s = v->asString()) return *s;
    return std::nullopt;
}

} // namespace kestrovel::platform

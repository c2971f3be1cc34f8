/*
 * Implements the typed readers on top of `object`, and a domain kept in one plist file. Reads
 * parse the whole file again on every call, and writes all go through `update`: `set` and
 * `removeObject` are `update` with a change that returns the new value or none. `update` checks
 * the domain name, creates the directory, takes the `.lock` file, re-reads and edits the tree with
 * PlistNode, and writes it in binary form through a temporary file and a rename. A file that
 * exists but is not a dictionary reads as empty, and `noteDamaged` limits the warning to one per
 * file state and process.
 */
#include "platform/UserDefaults.h"

#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/PlistNode.h"
#include "platform/SystemLog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

// Only text values come back; an integer 5 or a boolean reads as nullopt, with no conversion.
std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (const auto* s = v->asString()) return *s;
    return std::nullopt;
}

bool UserDefaults::boolValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (const auto* b = v->asBool()) return *b;
    // Integers and reals count as true when non-zero, so 0.0 is false and -1 is true.
    if (const auto* i = v->asInteger()) return *i != 0;
    if (const auto* r = v->asReal()) return *r != 0;
    // Apart from the five listed spellings, strtoll parses a leading decimal integer: "12abc" is
    // true, "0" is false, and "no" or "NO" is false because `end` stays at the start of the text.
    if (const auto* s = v->asString()) {
        if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE" || *s == "True") return true;
        char* end = nullptr;
        const long long n = std::strtoll(s->c_str(), &end, 10);
        return end != s->c_str() && n != 0;
    }
    return false;
}

std::optional<double> UserDefaults::date(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (const auto* d = v->asDate()) return d->secondsSince1970;
    return std::nullopt;
}

namespace {

// A write may store fewer bytes than asked, so it loops until everything is written. EINTR is
// retried, and any other zero or negative result fails, so the caller never renames an incomplete
// file.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `bytes` to a new file next to `target` (0600 from creation) and
// renames it over `target`, so readers see either the old or the new file.
bool replaceAtomically(const fs::path& target, const std::string& bytes) {
    // The hidden template sits in the target's own directory, so the rename below stays on one
    // file system. mkostemp replaces the XXXXXX in place, which is why `tmpl` is a mutable string.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    // fsync runs before the rename, so the new contents are on disk before the name points to
    // them.
    const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temporary file is unlinked and the target is left as it was.
    if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

} // namespace

PlistFileUserDefaults::PlistFileUserDefaults(std::string domain, fs::path directory, WarningHandler warn)
    : m_domain(std::move(domain)),
      m_directory(directory.empty() ? platform::preferencesDirectory() : std::move(directory)),
      m_warn(std::move(warn)) {
    // An invalid name never reaches the file system: it maps to a file name
    // that cannot escape the folder.
    m_file = m_directory / ((isValidDomainName(m_domain) ? m_domain : std::string("_invalid_")) + ".plist");
    // An empty handler is replaced by one that writes to the system log, so `m_warn` can be called
    // without a check afterwards.
    if (!m_warn)
        m_warn = [](const std::string& text) { platform::SystemLog::write(platform::SystemLog::Type::error, text); };
}

bool PlistFileUserDefaults::isValidDomainName(const std::string& domain) {
    // For example, "a/b" fails and so do ".." and a 201-character name, while ".hidden" passes.
    if (domain.empty() || domain == "." || domain == ".." || domain.size() > 200) return false;
    for (char c : domain)
        if (c == '/' || c == '\0' || c == '\n' || c == '\r') return false;
    return true;
}

void PlistFileUserDefaults::warnDamaged() const {
    m_warn("[defaults] " + m_file.string() + " is not a readable property list; reading it as empty");
}

// A missing file gives nullopt. The modification time is stored as nanoseconds: 2 s plus 5 ns
// gives 2000000005.
std::optional<PlistFileUserDefaults::FileState> PlistFileUserDefaults::currentState() const {
    struct stat st {};
    if (::stat(m_file.c_str(), &st) != 0) return std::nullopt;
    return FileState{st.st_dev, st.st_ino,
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                     static_cast<long long>(st.st_size)};
}

void PlistFileUserDefaults::noteDamaged(const std::optional<FileState>& state) const {
    // One warning per damaged file and process, not one per read or per
    // store: every scan opens the domain afresh.
    static std::mutex mutex;
    static std::map<fs::path, std::optional<FileState>> warned;
    {
        std::lock_guard lock(mutex);
        auto it = warned.find(m_file);
        // An identical state for the same path (nullopt included) has already been reported. A
        // change in device, inode, time or size reports the file again.
        if (it != warned.end() && it->second == state) return;
        warned[m_file] = state;
    }
    // This is called outside the static mutex, so a slow handler does not hold back other
    // instances.
    warnDamaged();
}

// Read afresh every time: the files are small and the other program may have
// replaced the file since the last read.
PlistValue PlistFileUserDefaults::snapshot() const {
    // A missing file reads as an empty dictionary without any warning. Only bytes that exist but
    // do not parse into a dictionary warn.
    const auto state = currentState();
    if (!state) return PlistValue(PlistValue::Dictionary{});
    std::optional<PlistValue> parsed;
    if (auto bytes = PlistNode::readFileBytes(m_file)) parsed = PropertyList::parse(*bytes);
    if (!parsed || !parsed->asDictionary()) {
        noteDamaged(state);
        return PlistValue(PlistValue::Dictionary{});
    }
    return std::move(*parsed);
}

// The value is copied out, because `snap` is local to this call.
std::optional<PlistValue> PlistFileUserDefaults::object(const std::string& key) const {
    const PlistValue snap = snapshot();
    if (const auto* v = snap.find(key)) return *v;
    return std::nullopt;
}

void PlistFileUserDefaults::set(const std::string& key, const PlistValue& value) {
    // The change ignores the current value and captures `value` by reference, which is valid
    // because `update` runs it before returning.
    update(key, [&value](std::optional<PlistValue>) -> std::optional<PlistValue> { return value; });
}

void PlistFileUserDefaults::removeObject(const std::string& key) {
    update(key, [](std::optional<PlistValue>) -> std::optional<PlistValue> { return std::nullopt; });
}

bool PlistFileUserDefaults::update(const std::string& key, const Change& change) {
    if (!isValidDomainName(m_domain)) {
        m_warn("[defaults] refused to write the invalid domain name \"" + m_domain + "\"");
        return false;
    }
    if (!platform::createPrivateDirectories(m_directory)) {
        m_warn("[defaults] cannot create " + m_directory.string() + "; \"" + key + "\" not saved");
        return false;
    }
    // The other program writes the same domain: hold the lock across the
    // read-modify-write so neither loses the other's key.
    FileLock lock(fs::path(m_file.string() + ".lock"));
    if (!lock.held()) {
        m_warn("[defaults] cannot lock " + m_file.string() + "; \"" + key + "\" not saved");
        return false;
    }

    PlistNode root;
    bool damaged = false;
    // A missing file leaves `root` empty, and it becomes a new dictionary below. A damaged file is
    // replaced wholesale by a dictionary that holds only this key.
    if (auto bytes = PlistNode::readFileBytes(m_file)) {
        root = PlistNode::parse(*bytes);
        if (!root.isDictionary()) {
            root = PlistNode();
            damaged = true;
            noteDamaged(currentState());
        }
    }
    if (!root) root = PlistNode::newDictionary();
    const auto current = root.valueForKey(key);
    const auto value = change(current);
    // Removing a key that is absent from a readable file writes nothing and still reports success.
    // With a damaged file the write goes ahead, so the file becomes a valid dictionary again.
    if (!value && !damaged && !current) return true; // nothing to remove

    // If setValue or removeKey throws PropertyListError, the error is reported as not saved and
    // the file stays untouched.
    try {
        if (value)
            root.setValue(key, *value);
        else
            root.removeKey(key);
    } catch (const PropertyListError& e) {
        m_warn(std::string("[defaults] ") + e.what() + "; \"" + key + "\" not saved");
        return false;
    }
    if (!replaceAtomically(m_file, root.toBinary())) {
        m_warn("[defaults] cannot write " + m_file.string() + "; \"" + key + "\" not saved");
        return false;
    }
    return true;
}

} // namespace kestrovel

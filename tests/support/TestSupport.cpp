/*
 * Gives tests temporary folders, a scope with its own HOME and XDG_RUNTIME_DIR, a recorder of log
 * lines, a sleeper that records waits instead of sleeping, and plain file helpers. Folders are
 * made with mkdtemp under the standard temporary directory, which follows TMPDIR, and are removed
 * with removeTree even when a test left them without permissions. TempHome and LogCapture change
 * process-wide state in their constructors and undo it in their destructors, so their lifetimes
 * bound the change.
 */
#include "support/TestSupport.h"

#include "support/ProcessHome.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel::test {

namespace fs = std::filesystem;

namespace {
// mkdtemp fills the six X characters in place and creates the folder with mode 0700; failure
// throws instead of returning an empty path.
fs::path makeTempDir(const char* prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    char* made = ::mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return fs::path(made);
}
} // namespace

// Remembers whether each variable was set, so the destructor can tell "restore the old value" from
// "unset it again".
TempHome::TempHome() {
    m_path = makeTempDir("kestrovel-home-");
    if (const char* h = std::getenv("HOME")) {
        m_hadHome = true;
        m_oldHome = h;
    }
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) {
        m_hadRuntime = true;
        m_oldRuntime = r;
    }
    ::setenv("HOME", m_path.c_str(), 1);
    // The runtime folder sits inside the new home, so removing the home removes it too.
    const fs::path runtime = m_path / ".runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// Restores the environment before the tree goes; a variable that was unset before is unset again.
TempHome::~TempHome() {
    if (m_hadHome) ::setenv("HOME", m_oldHome.c_str(), 1);
    else ::unsetenv("HOME");
    if (m_hadRuntime) ::setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    removeTree(m_path);
}

TempDir::TempDir() : m_path(makeTempDir("kestrovel-tmp-")) {}

TempDir::~TempDir() { removeTree(m_path); }

LogCapture::LogCapture() {
    // The observer holds this, which is why the destructor clears it; every access takes m_mutex,
    // so lines can arrive while a test reads them.
    Log::setObserver([this](LogLevel level, const std::string& text) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({level, text});
    });
}

LogCapture::~LogCapture() { Log::setObserver(nullptr); }

std::vector<LoggedLine> LogCapture::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::texts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& l : m_lines) out.push_back(l.text);
    return out;
}

bool LogCapture::contains(const std::string& exactLine) const {
    std::lock_guard lock(m_mutex);
    for (const auto& l : m_lines)
        if (l.text == exactLine) return true;
    return false;
}

bool LogCapture::containsSubstring(const std::string& part) const {
    std::lock_guard lock(m_mutex);
    for (const auto& l : m_lines)
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

// Every request is recorded, even a stopped one; a stop returns false without moving the clock,
// otherwise sleep(2.5) moves m_clock, when set, 2.5 seconds ahead at once and returns true.
bool FakeSleeper::sleep(double seconds, std::stop_token stop) {
    {
        std::lock_guard lock(m_mutex);
        m_waits.push_back(seconds);
    }
    if (stop.stop_requested()) return false;
    if (m_clock) m_clock->advance(seconds);
    return true;
}

std::vector<double> FakeSleeper::waits() const {
    std::lock_guard lock(m_mutex);
    return m_waits;
}

// A missing or unreadable file gives an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, std::string_view bytes) {
    // Creates missing parent folders, then replaces any earlier content.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path sourceDir() { return KESTROVEL_SOURCE_DIR; }
fs::path binaryDir() { return KESTROVEL_BINARY_DIR; }
fs::path testDataDir() { return KESTROVEL_TEST_DATA_DIR; }

} // namespace kestrovel::test

#pragma once

// Helpers every test area uses: a temporary HOME, log capture, and fake time.

#include "foundation/Log.h"
#include "platform/Clock.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovel::test {

// Points HOME (and XDG_RUNTIME_DIR) at a fresh temporary tree for the life of
// the object, and removes the tree afterwards. Outside it, HOME is still the
// program's own private home (support/ProcessHome.h), never the real one.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path library() const { return m_path / "Library"; }

private:
    std::filesystem::path m_path;
    std::string m_oldHome;
    bool m_hadHome = false;
    std::string m_oldRuntime;
    bool m_hadRuntime = false;
};

// A fresh temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct LoggedLine {
    LogLevel level;
    std::string text;
};

// Collects every Log line (after redaction) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LoggedLine> lines() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& exactLine) const;
    bool containsSubstring(const std::string& part) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<LoggedLine> m_lines;
};

class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1767225600.0 /* 2026-01-01T00:00:00Z */) : m_now(start) {}
    double now() const override { return m_now.load(); }
    void set(double t) { m_now.store(t); }
    void advance(double seconds) { m_now.store(m_now.load() + seconds); }

private:
    std::atomic<double> m_now;
};

// Records every requested wait and returns at once (or false when stopped);
// optionally advances a FakeClock by the waited time.
class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : m_clock(clock) {}
    bool sleep(double seconds, std::stop_token stop = {}) override;
    std::vector<double> waits() const;

private:
    FakeClock* m_clock;
    mutable std::mutex m_mutex;
    std::vector<double> m_waits;
};

// Reads a whole file as bytes (empty when missing).
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view bytes);

// Source and build folders (compile-time).
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
std::filesystem::path testDataDir();

} // namespace kestrovel::test

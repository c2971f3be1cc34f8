#pragma once

// The process's daily log files: "kestrovel-<UTC day>.log" in
// ~/Library/Logs/<bundle display name>. All file work runs on the sink's own
// serial worker thread, so callers never wait for the disk.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestrovel {

class Clock;

class FileLogSink final {
public:
    static constexpr const char* queueLabel = "app.kestrovel.mac.filelogsink";
    static constexpr long long rotationThresholdBytes = 5'242'880;
    static constexpr double retentionSeconds = 1'209'600; // 14 days

    FileLogSink(std::filesystem::path baseURL, std::shared_ptr<Clock> clock);
    // Writes what is queued, then closes the open file.
    ~FileLogSink();
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    // The process's sink, created on first use with the default folder and
    // the system clock; it lives until the process ends.
    static FileLogSink& shared();
    // ~/Library/Logs/ + CFBundleDisplayName, else CFBundleName, else "Kestrovel".
    static std::filesystem::path defaultBaseURL();

    const std::filesystem::path& baseURL() const { return m_baseURL; }
    double now() const;

    // Reads the clock now, queues the line and returns at once.
    void append(std::string_view level, std::string_view subsystem, std::string_view category,
                std::string_view message);
    // Queues a line stamped `date` (read by the caller) and returns at once.
    void submit(double date, std::string_view level, std::string_view subsystem, std::string_view category,
                std::string_view message);

    // Both run on the worker after every line queued before them; the caller waits.
    void cleanupOldFiles();
    void rotateIfNeeded();
    // Waits (at most `timeoutSeconds`) until every queued line is written.
    bool flush(double timeoutSeconds = 5.0);

    // "kestrovel-<day>.log" and "kestrovel-<day>-<n>.log".
    static std::string dayFileName(std::string_view day);
    static std::string rotatedFileName(std::string_view day, int n);
    // One line, ending in a line feed; LF and CR in the message are escaped.
    static std::string formatLine(double date, std::string_view level, std::string_view subsystem,
                                  std::string_view category, std::string_view message);

private:
    using Task = std::function<void()>;
    // A queued line, or housekeeping work to run in order with the lines.
    struct Entry {
        double date = 0;
        std::string level, subsystem, category, message;
        Task task;
    };
    void enqueue(Entry entry);
    void runSync(Task task);
    void workerLoop();

    void writeLine(double date, const std::string& level, const std::string& subsystem, const std::string& category,
                   const std::string& message);
    int handleForDay(const std::string& day);
    void closeHandle();
    void cleanupBody();
    void rotateBody();

    std::filesystem::path m_baseURL;
    std::shared_ptr<Clock> m_clock;

    // Worker-only state.
    struct OpenHandle {
        std::string day;
        int fd = -1;
    };
    std::optional<OpenHandle> m_openHandle;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Entry> m_tasks;
    std::size_t m_pendingLines = 0;
    bool m_busy = false;
    bool m_waiting = false;
    bool m_stopping = false;
    std::thread m_worker;
};

} // namespace kestrovel

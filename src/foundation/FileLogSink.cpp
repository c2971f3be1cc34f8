/*
 * Callers turn log lines into Entry records that enqueue appends to a deque guarded by m_mutex. A
 * single worker thread, started in the constructor, takes them in order and either writes the
 * formatted line to the file for that line's UTC day or runs a housekeeping task. Cleanup and
 * rotation go through runSync, so they run on that same worker after the lines queued before them,
 * and the caller blocks meanwhile. The open descriptor in m_openHandle is used only by the worker,
 * and by the destructor once the worker has been joined. flush waits on m_idle, which the worker
 * signals each time the queue runs empty.
 */
#include "foundation/FileLogSink.h"

#include "foundation/DateKit.h"
#include "platform/Clock.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

// Lines beyond this many waiting for the disk are dropped, so a stalled disk
// costs a bounded amount of memory and never stalls a caller.
constexpr std::size_t kMaxPendingLines = 100'000;

// Accepts only a name that stays a single path component: empty, ".", "..", or anything containing
// a slash or NUL is refused, so "My/App" falls back to the default folder name.
bool isSafeFolderName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

bool hasLogName(const std::string& name) {
    // The 14-character minimum is "kestrovel-" (10) plus ".log" (4). Only the prefix and suffix
    // are checked, so both dated and rotated names match, and so does "kestrovel-.log".
    return name.size() >= 14 && name.starts_with("kestrovel-") && name.ends_with(".log");
}

} // namespace

FileLogSink::FileLogSink(fs::path baseURL, std::shared_ptr<Clock> clock)
    : m_baseURL(std::move(baseURL)), m_clock(clock ? std::move(clock) : SystemClock::shared()) {
    // The thread starts in the body, after every member it touches has been constructed. A null
    // clock has already fallen back to the system clock by this point.
    m_worker = std::thread([this] { workerLoop(); });
}

FileLogSink::~FileLogSink() {
    {
        std::lock_guard lock(m_mutex);
        // Once this is set, enqueue refuses new entries. The worker still runs everything already
        // queued, because it exits only when the queue is empty.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
    // The descriptor is closed only after join, so the worker can no longer be writing to it.
    closeHandle();
}

FileLogSink& FileLogSink::shared() {
    // Never destroyed: lines logged during static destruction must still
    // find a sink. Queued lines are written at exit.
    static FileLogSink* sink = [] {
        auto* s = new FileLogSink(defaultBaseURL(), SystemClock::shared());
        // The two-second limit means a stalled disk can delay process exit by at most that long.
        std::atexit([] { FileLogSink::shared().flush(2.0); });
        return s;
    }();
    return *sink;
}

// An unsafe display name goes straight to "Kestrovel"; CFBundleName is tried only when there is no
// display name at all.
fs::path FileLogSink::defaultBaseURL() {
    std::string name = "Kestrovel";
    if (auto v = platform::MainBundle::infoString("CFBundleDisplayName"))
        name = *v;
    else if (auto w = platform::MainBundle::infoString("CFBundleName"))
        name = *w;
    // The name comes from a file; it must stay one folder inside Logs.
    if (!isSafeFolderName(name)) name = "Kestrovel";
    return platform::logsDirectory() / name;
}

double FileLogSink::now() const {
    return m_clock->now();
}

std::string FileLogSink::dayFileName(std::string_view day) {
    return "kestrovel-" + std::string(day) + ".log";
}

std::string FileLogSink::rotatedFileName(std::string_view day, int n) {
    return "kestrovel-" + std::string(day) + "-" + std::to_string(n) + ".log";
}

// The message "a<LF>b" is written as the characters a, backslash, n, b, so a message never breaks
// one entry across lines. Level, subsystem and category are copied unescaped.
std::string FileLogSink::formatLine(double date, std::string_view level, std::string_view subsystem,
                                    std::string_view category, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 80);
    line += '[';
    line += date::iso8601(date);
    line += "] [";
    line += level;
    line += "] [";
    line += subsystem;
    line += '.';
    line += category;
    line += "] ";
    for (char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    return line;
}

void FileLogSink::append(std::string_view level, std::string_view subsystem, std::string_view category,
                         std::string_view message) {
    // The time is read at the call, not when the worker writes the line, so queue delay does not
    // shift timestamps.
    submit(now(), level, subsystem, category, message);
}

void FileLogSink::submit(double date, std::string_view level, std::string_view subsystem, std::string_view category,
                         std::string_view message) {
    enqueue(Entry{date, std::string(level), std::string(subsystem), std::string(category), std::string(message), {}});
}

// Only lines count toward kMaxPendingLines. Tasks bypass the cap, so housekeeping and runSync work
// is never dropped because the queue is full. After stopping, every entry is refused.
void FileLogSink::enqueue(Entry entry) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        if (!entry.task) {
            // At the cap, the new line is discarded and the older queued lines are kept.
            if (m_pendingLines >= kMaxPendingLines) return;
            ++m_pendingLines;
        }
        m_tasks.push_back(std::move(entry));
        // A busy worker picks the entry up without being woken.
        wake = m_waiting;
    }
    // The notify happens after the lock is released, so the woken worker does not block on the
    // mutex at once.
    if (wake) m_wake.notify_one();
}

// Wraps the task so that it signals a local condition variable when it finishes. The caller waits
// for that signal, or until the sink is stopping.
void FileLogSink::runSync(Task task) {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    Entry entry;
    entry.task = [&] {
        task();
        std::lock_guard l(doneMutex);
        done = true;
        doneCv.notify_all();
    };
    enqueue(std::move(entry));
    std::unique_lock l(doneMutex);
    doneCv.wait(l, [&] {
        if (done) return true;
        std::lock_guard s(m_mutex);
        return m_stopping;
    });
}

// Returns true once the queue is empty and no entry is being processed, or false if timeoutSeconds
// passes first. Queued tasks count as well as lines.
bool FileLogSink::flush(double timeoutSeconds) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [this] { return m_tasks.empty() && !m_busy; });
}

void FileLogSink::workerLoop() {
    pthread_setname_np(pthread_self(), "kv.filelogsink");
    // The worker holds the mutex except while it runs an entry, so disk I/O and tasks never block
    // enqueue.
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_tasks.empty()) {
            if (m_stopping) break;
            // Signals flush waiters each time the queue drains, just before the worker sleeps.
            m_idle.notify_all();
            // m_waiting tells enqueue whether a notify is needed. While the worker is running an
            // entry, a notify would be wasted.
            m_waiting = true;
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            m_waiting = false;
            continue;
        }
        Entry entry = std::move(m_tasks.front());
        m_tasks.pop_front();
        // Without m_busy, flush could return while the popped line is still being written, because
        // the queue is already empty at that point.
        m_busy = true;
        lock.unlock();
        if (entry.task)
            entry.task();
        else
            writeLine(entry.date, entry.level, entry.subsystem, entry.category, entry.message);
        lock.lock();
        // The count drops only after the write, so lines still being written count toward the cap.
        if (!entry.task) --m_pendingLines;
        m_busy = false;
    }
    // A flush waiting during shutdown gets one last signal once the queue is empty.
    m_idle.notify_all();
}

void FileLogSink::closeHandle() {
    if (m_openHandle) {
        ::close(m_openHandle->fd);
        m_openHandle.reset();
    }
}

// Reuses the descriptor while the day matches. A new day closes the old file and opens
// kestrovel-<day>.log, recreating the folder first. O_NOFOLLOW makes the open fail when the path
// is a symlink. On failure it returns -1 and keeps no handle, so the next line tries again.
int FileLogSink::handleForDay(const std::string& day) {
    if (m_openHandle && m_openHandle->day == day) return m_openHandle->fd;
    closeHandle();
    platform::createPrivateDirectories(m_baseURL);
    ::chmod(m_baseURL.c_str(), 0700);
    const fs::path file = m_baseURL / dayFileName(day);
    // Created 0600; an existing file is tightened back to 0600.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    ::fchmod(fd, 0600);
    m_openHandle = OpenHandle{day, fd};
    return fd;
}

void FileLogSink::writeLine(double date, const std::string& level, const std::string& subsystem,
                            const std::string& category, const std::string& message) {
    // The day comes from the line's own date, not from the clock. A line stamped just before UTC
    // midnight but written just after it reopens the earlier day's file, and the next line
    // switches back.
    const int fd = handleForDay(date::utcDayString(date));
    if (fd < 0) return; // lost; the next line tries again
    const std::string line = formatLine(date, level, subsystem, category, message);
    std::size_t done = 0;
    // Retries partial writes and EINTR. Any other error, or a write of zero bytes, abandons the
    // rest of this line only.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void FileLogSink::cleanupOldFiles() {
    runSync([this] { cleanupBody(); });
}

void FileLogSink::rotateIfNeeded() {
    runSync([this] { rotateBody(); });
}

// Removes kestrovel-*.log files whose modification time is older than retentionSeconds before now.
// With 14-day retention and now at day 20, a file last written on day 5 is deleted. lstat reads
// the entry itself, not what a symlink points to.
void FileLogSink::cleanupBody() {
    std::error_code ec;
    fs::directory_iterator it(m_baseURL, ec);
    if (ec) return;
    const double cutoff = now() - retentionSeconds;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error ends the scan; files already removed stay removed.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || !hasLogName(name)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        if (modified < cutoff) {
            // Deleting the file that is currently open closes it first, so the next line recreates
            // the file instead of writing into an unlinked one.
            if (m_openHandle && name == dayFileName(m_openHandle->day)) closeHandle();
            ::unlink(it->path().c_str());
        }
    }
}

// Only the main file for the clock's current UTC day is considered. Once it exceeds
// rotationThresholdBytes, it is renamed to the first free -n name. With -1 and -2 present, it
// becomes -3, and the next line creates a fresh main file.
void FileLogSink::rotateBody() {
    const std::string day = date::utcDayString(now());
    const fs::path file = m_baseURL / dayFileName(day);
    struct stat st {};
    // A day with no file yet has nothing to rotate.
    if (::stat(file.c_str(), &st) != 0) return;
    if (static_cast<long long>(st.st_size) <= rotationThresholdBytes) return;
    // The handle is closed first, so later lines go to the new main file and not to the renamed
    // one.
    if (m_openHandle && m_openHandle->day == day) closeHandle();
    for (int n = 1; n < 100000; ++n) {
        const fs::path target = m_baseURL / rotatedFileName(day, n);
        struct stat existing {};
        // Any existing entry at the target name, including a symlink, counts as taken.
        if (::lstat(target.c_str(), &existing) == 0) continue;
        ::rename(file.c_str(), target.c_str());
        return;
    }
}

} // namespace kestrovel

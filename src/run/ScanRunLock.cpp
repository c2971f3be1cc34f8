/*
 * Implements the file-based scan lock and its run marker. tryLockFile checks that the folder and
 * the opened file belong to this user and takes a non-blocking exclusive flock. It then writes a
 * JSON marker with this process's ID and start time through a temporary file and a rename. The
 * returned release removes the marker before dropping the lock. isRunInFlight reads that marker,
 * up to a size cap, and counts it as live only when it is recent and its process still exists.
 */
#include "run/ScanRunLock.h"

#include "foundation/DateKit.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "platform/Paths.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovel {

namespace fs = std::filesystem;

namespace {

// A marker is a few dozen bytes; anything larger is not ours.
constexpr std::size_t kMarkerReadLimit = 4096;

// Every open or ownership failure ends here as one log warning and one telemetry event that
// carries only the errno.
void reportOpenFailure(const fs::path& path, int err) {
    Log::warning("[scheduler] lock open failed path=" + path.string() + " errno=" + std::to_string(err));
    Telemetry::captureOperationalFailure(Telemetry::Category::scheduler, "lock_open_failed",
                                         "errno=" + std::to_string(err));
}

// 0 when `folder` is a real folder of ours, else the errno that describes why not.
int checkOwnFolder(const fs::path& folder) {
    // lstat, not stat, so a symbolic link in place of the folder is seen as a link and refused
    // with ELOOP instead of being followed.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) return EPERM;
    return 0;
}

void writeMarkerAtomically(const fs::path& markerPath, const std::string& bytes) {
    // The process ID in the temporary name keeps two processes off the same temporary file; a
    // leftover with this name is unlinked first because O_EXCL would otherwise fail.
    const fs::path temporary = markerPath.string() + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    bool ok = true;
    // write may return fewer bytes than asked; the loop resumes from `done`, retries on EINTR and
    // gives up on any other error or a zero-byte write.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    // rename swaps the marker in one step, so a reader sees the old marker or the whole new one;
    // on any failure the temporary is removed and the old marker is left as it was.
    if (!ok || ::rename(temporary.c_str(), markerPath.c_str()) != 0) ::unlink(temporary.c_str());
}

std::optional<std::string> readSmallRegularFile(const fs::path& path) {
    // Non-blocking open so a FIFO planted at the path cannot stall the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[1024];
    // Reading stops once more than 4096 bytes are buffered, and the check after the loop then
    // rejects the file, so an oversized file is never read in full.
    while (bytes.size() <= kMarkerReadLimit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > kMarkerReadLimit) return std::nullopt;
    return bytes;
}

} // namespace

ScanRunLock ScanRunLock::fileLock(fs::path path) {
    return ScanRunLock([path = std::move(path)] { return tryLockFile(path); });
}

fs::path ScanRunLock::defaultPath() {
    const fs::path folder = platform::runtimeDirectory() / "app.kestrovel.mac";
    platform::createPrivateDirectories(folder);
    return folder / "scheduler.lock";
}

fs::path ScanRunLock::markerPath(const fs::path& lockPath) {
    return fs::path(lockPath.string() + ".run");
}

std::optional<ScanRunLock::Release> ScanRunLock::tryLockFile(const fs::path& path, const std::function<double()>& now) {
    // Someone else's folder or file could be swapped under us, and a lock
    // another user controls is no lock at all.
    if (const int err = checkOwnFolder(path.parent_path().empty() ? fs::path(".") : path.parent_path())) {
        reportOpenFailure(path, err);
        return std::nullopt;
    }
    // Close-on-exec: a child started during the scan must not keep the lock alive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        reportOpenFailure(path, errno);
        return std::nullopt;
    }
    struct stat st {};
    int err = 0;
    // These checks run on the open descriptor, so they describe the very file that will be locked,
    // whatever the path names later.
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_uid != ::geteuid())
        err = EPERM;
    if (err != 0) {
        ::close(fd);
        reportOpenFailure(path, err);
        return std::nullopt;
    }
    // With LOCK_NB a held lock fails at once; that is the normal busy case and is not reported.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }

    const fs::path marker = markerPath(path);
    try {
        RunMarker m{static_cast<int32_t>(::getpid()), now ? now() : date::systemNow()};
        writeMarkerAtomically(marker, encodeMarker(m));
    } catch (const std::exception&) {
        // The lock works without a marker; only the in-flight display misses it.
    }

    auto released = std::make_shared<std::atomic<bool>>(false);
    return Release([fd, marker, released] {
        // exchange returns the previous value atomically, so two racing calls cannot both unlink
        // and close.
        if (released->exchange(true)) return;
        // Removed while we still hold the lock, so it can only be our own marker.
        ::unlink(marker.c_str());
        ::flock(fd, LOCK_UN);
        ::close(fd);
    });
}

bool ScanRunLock::isRunInFlight(const fs::path& lockPath, double now) {
    const auto bytes = readSmallRegularFile(markerPath(lockPath));
    if (!bytes) return false;
    const auto marker = decodeMarker(*bytes);
    if (!marker || marker->pid <= 0) return false;
    // A marker 1800 s old or older is ignored whatever its process: started at 1000, now 2800, the
    // answer is false.
    if (now - marker->startedAt >= staleMarkerSeconds) return false;
    // Signal 0 only checks that the process exists; EPERM means it exists under another user, so
    // it still counts as live.
    if (::kill(static_cast<pid_t>(marker->pid), 0) == 0) return true;
    return errno == EPERM;
}

std::string ScanRunLock::encodeMarker(const RunMarker& marker) {
    Json json = Json::object();
    json["pid"] = marker.pid;
    json["startedAt"] = date::toReferenceDate(marker.startedAt);
    return JSONCoders::encode(json);
}

std::optional<ScanRunLock::RunMarker> ScanRunLock::decodeMarker(std::string_view bytes) {
    try {
        const Json json = JSONCoders::decode(bytes);
        if (!json.is_object()) return std::nullopt;
        const auto pid = json.find("pid");
        const auto started = json.find("startedAt");
        if (pid == json.end() || started == json.end()) return std::nullopt;
        if (!pid->is_number_integer() || !started->is_number()) return std::nullopt;
        const auto pidValue = pid->get<int64_t>();
        // An unsigned value above INT32_MAX is rejected here because its int64 reading above could
        // have wrapped to a negative number that the range check below would accept.
        if (pid->is_number_unsigned() &&
            pid->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return std::nullopt;
        if (pidValue < std::numeric_limits<int32_t>::min() || pidValue > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        const double startedAt = started->get<double>();
        // A non-finite time is refused so the age test in isRunInFlight always compares a real
        // number.
        if (!std::isfinite(startedAt)) return std::nullopt;
        return RunMarker{static_cast<int32_t>(pidValue), date::fromReferenceDate(startedAt)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace kestrovel

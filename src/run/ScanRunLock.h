#pragma once

// The cross-process scan lock: an advisory flock on "scheduler.lock" in the
// user's runtime folder, taken without waiting by both programs before a scan
// (and by the application before a resend). While held, "scheduler.lock.run"
// beside it names the holder so the application can show a scan in flight.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class ScanRunLock {
public:
    // Must be called exactly once when the holder's work is done; later
    // calls of a copy do nothing.
    using Release = std::function<void()>;
    // Tries once, never waits: the release function, or nothing when the
    // lock is held (or cannot be taken at all).
    using Acquire = std::function<std::optional<Release>()>;

    struct RunMarker {
        int32_t pid = 0;
        double startedAt = 0; // seconds since 1970 in memory; since 2001 in the file

        bool operator==(const RunMarker&) const = default;
    };

    static constexpr double staleMarkerSeconds = 1800;

    explicit ScanRunLock(Acquire acquire) : m_acquire(std::move(acquire)) {}

    std::optional<Release> acquire() const { return m_acquire ? m_acquire() : std::nullopt; }

    // A lock whose every acquisition runs tryLockFile on `path`.
    static ScanRunLock fileLock(std::filesystem::path path);
    // <runtime folder>/app.kestrovel.mac/scheduler.lock; the folder is
    // created (0700) at each call.
    static std::filesystem::path defaultPath();
    // The lock file's path with ".run" appended.
    static std::filesystem::path markerPath(const std::filesystem::path& lockPath);

    // Opens (creating 0600) and flocks `path`, then writes the run marker.
    // A folder or lock file that is a symbolic link, not ours, or of the wrong
    // type counts as a lock file that cannot be opened: one warning, nothing
    // returned. `now` stamps the marker.
    static std::optional<Release> tryLockFile(const std::filesystem::path& path,
                                              const std::function<double()>& now = {});

    // Whether the marker beside `lockPath` names a live holder that took the
    // lock less than 1800 s before `now`. Anything unreadable answers false.
    static bool isRunInFlight(const std::filesystem::path& lockPath, double now);

    // The marker's bytes: {"pid":…,"startedAt":…} with the 2001 reference date.
    static std::string encodeMarker(const RunMarker& marker);
    // Nothing for anything that is not such an object.
    static std::optional<RunMarker> decodeMarker(std::string_view bytes);

private:
    Acquire m_acquire;
};

} // namespace kestrovel

#pragma once

// An exclusive advisory lock on a file, shared by every process of the user
// that locks the same path (flock). Threads of one process exclude each other
// too, as each lock opens the file afresh.

#include <filesystem>

namespace kestrovel {

class FileLock {
public:
    // Creates the file (0600) when missing and waits for the lock. A link at
    // `path` is refused; check held().
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock(); // closing releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace kestrovel

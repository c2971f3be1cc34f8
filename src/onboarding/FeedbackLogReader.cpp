#include "onboarding/FeedbackLogReader.h"

#include "foundation/DateKit.h"
#include "foundation/FileLogSink.h"
#include "foundation/Text.h"
#include "platform/Clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kestrovel {

namespace {

constexpr std::size_t chunkSize = 64 * 1024;

class FileHandle {
public:
    explicit FileHandle(const std::filesystem::path& p) : m_fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return m_fd; }

    // Reads exactly `size` bytes at `offset`, or fails.
    bool readAt(char* out, std::size_t size, off_t offset) const {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(m_fd, out + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int m_fd;
};

// Where an incomplete sequence starts at the end of `buf` (its size when the
// buffer ends on a whole character).
std::size_t completePrefix(const std::string& buf) {
    const std::size_t n = buf.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(buf[n - back]);
        if ((c & 0xC0) == 0x80) continue; // continuation byte
        std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? n - back : n;
    }
    return n;
}

// The first `size` bytes are valid UTF-8, checked a piece at a time.
bool isValidUtf8File(const FileHandle& file, off_t size) {
    std::string carry;
    std::vector<char> chunk(chunkSize);
    for (off_t offset = 0; offset < size;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(chunkSize), size - offset));
        if (!file.readAt(chunk.data(), n, offset)) return false;
        offset += static_cast<off_t>(n);
        carry.append(chunk.data(), n);
        const std::size_t cut = completePrefix(carry);
        if (!text::isValidUtf8(std::string_view(carry).substr(0, cut))) return false;
        carry.erase(0, cut);
    }
    return carry.empty();
}

} // namespace

std::filesystem::path FeedbackLogReader::defaultBaseURL() {
    return FileLogSink::defaultBaseURL();
}

std::string FeedbackLogReader::lastLines(int count, const std::filesystem::path& baseURL, const ClockFunction& clock) {
    if (count < 1) return {};
    const double now = clock ? clock() : SystemClock::shared()->now();
    const auto path = baseURL / FileLogSink::dayFileName(date::utcDayString(now));

    FileHandle file(path);
    if (file.fd() < 0) return {};
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Lines the sink appends while we read are not part of this excerpt.
    const off_t size = st.st_size;
    if (!isValidUtf8File(file, size)) return {};

    off_t end = size;
    char last = 0;
    if (end > 0 && file.readAt(&last, 1, end - 1) && last == '\n') --end;
    if (end == 0) return {};

    // Walk back from the end to the start of the count-th line from the end.
    off_t start = 0;
    int newlines = 0;
    std::vector<char> chunk(chunkSize);
    for (off_t pos = end; pos > 0 && newlines < count;) {
        const off_t from = std::max<off_t>(0, pos - static_cast<off_t>(chunkSize));
        const auto n = static_cast<std::size_t>(pos - from);
        if (!file.readAt(chunk.data(), n, from)) return {};
        for (std::size_t i = n; i-- > 0;) {
            if (chunk[i] == '\n' && ++newlines == count) {
                start = from + static_cast<off_t>(i) + 1;
                break;
            }
        }
        pos = from;
    }

    std::string out(static_cast<std::size_t>(end - start), '\0');
    if (!out.empty() && !file.readAt(out.data(), out.size(), start)) return {};
    return out;
}

} // namespace kestrovel

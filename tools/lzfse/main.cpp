// lzfse -encode | -decode: compresses or expands stdin to stdout.
//
// Streams can be large, so the input is read into one buffer of its final
// size where the file says it, the output is allocated once at the size its
// block headers state, and neither buffer is zeroed or copied on the way.
// Both are backed by huge pages where the kernel has them: faulting in tens
// of megabytes 4 KiB at a time costs more than decoding them.

#include "lzfse/Lzfse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Span = std::span<const std::uint8_t>;

int usage() {
    std::fputs("usage: lzfse -encode | -decode  (reads stdin, writes stdout)\n", stderr);
    return 2;
}

// Asks for huge pages under the whole 4 KiB pages of [p, p + n). Only a hint:
// without it the buffer works the same, just with more page faults.
void adviseHugePages(void* p, std::size_t n) {
    constexpr std::uintptr_t kPage = 4096;
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// Bytes read from a descriptor. Held in malloc'd memory so that growing it
// (a pipe has no size to ask) lets the allocator move large blocks by
// remapping their pages instead of copying them.
class Input {
public:
    bool read(int fd) {
        struct stat st;
        std::size_t capacity = 1 << 20;
        // One byte past a regular file's size lets the read that finds the
        // end land without growing the buffer.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = std::size_t(st.st_size) + 1;
        if (!grow(capacity)) return false;
        for (;;) {
            if (m_size == m_capacity && !grow(m_capacity * 2)) return false;
            ssize_t n = ::read(fd, m_bytes.get() + m_size, m_capacity - m_size);
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            m_size += std::size_t(n);
        }
    }

    Span bytes() const { return {m_bytes.get(), m_size}; }

private:
    bool grow(std::size_t capacity) {
        auto* p = static_cast<std::uint8_t*>(std::realloc(m_bytes.get(), capacity));
        if (!p) return false;
        m_bytes.release();
        m_bytes.reset(p);
        m_capacity = capacity;
        adviseHugePages(p, capacity);
        return true;
    }

    std::unique_ptr<std::uint8_t, Free> m_bytes;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

bool writeAll(int fd, Span bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(std::size_t(n));
    }
    return true;
}

const char* describe(kestrovel::lzfse::DecodeStatus status) {
    using kestrovel::lzfse::DecodeStatus;
    switch (status) {
    case DecodeStatus::truncated:
        return "the stream ends before its end marker";
    case DecodeStatus::corrupt:
        return "the stream is damaged";
    case DecodeStatus::tooLarge:
        return "the decoded data would be too large";
    default:
        return "the stream cannot be decoded";
    }
}

// Decodes into a buffer of the size the headers state, left unzeroed: pages
// the decoder never writes cost nothing. Streams whose headers do not add
// up within the cap go through the growing decoder, which says what is wrong.
int decodeTo(int fd, Span input) {
    namespace lzfse = kestrovel::lzfse;
    lzfse::DecodeStatus status;
    if (auto size = lzfse::decodedSize(input); size && *size <= lzfse::kDefaultMaxOutput) {
        // Slack past the end lets the decoder copy wide up to the last byte.
        const std::size_t capacity = std::size_t(*size) + 64;
        std::unique_ptr<std::uint8_t[]> output(new (std::nothrow) std::uint8_t[capacity]);
        if (!output) {
            std::fputs("lzfse: the decoded data would be too large\n", stderr);
            return 1;
        }
        adviseHugePages(output.get(), capacity);
        std::size_t written = 0;
        status = lzfse::decodeInto(input, {output.get(), capacity}, written);
        if (status == lzfse::DecodeStatus::ok) return writeAll(fd, {output.get(), written}) ? 0 : -1;
    } else {
        std::vector<std::uint8_t> output;
        status = lzfse::decode(input, output);
        if (status == lzfse::DecodeStatus::ok) return writeAll(fd, output) ? 0 : -1;
    }
    std::fprintf(stderr, "lzfse: %s\n", describe(status));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage();
    const bool encode = std::strcmp(argv[1], "-encode") == 0;
    if (!encode && std::strcmp(argv[1], "-decode") != 0) return usage();

    Input input;
    if (!input.read(STDIN_FILENO)) {
        std::fputs("lzfse: cannot read the input\n", stderr);
        return 1;
    }
    int result = encode ? (writeAll(STDOUT_FILENO, kestrovel::lzfse::encode(input.bytes())) ? 0 : -1)
                        : decodeTo(STDOUT_FILENO, input.bytes());
    if (result < 0) {
        std::fputs("lzfse: cannot write the output\n", stderr);
        return 1;
    }
    return result;
}

/*
 * Records a fatal signal to a file and reads that file back on a later launch. install() formats
 * everything known in advance into fixed static buffers: the paths and a header of context and
 * image lines. It then registers onFatalSignal for the five signals and saves their old
 * dispositions. On a signal, the first thread to arrive runs writeRecord(), which appends the
 * signal, time and stack frames through Writer, writes header and body to a partial file and
 * renames it into place. The handler then restores the old disposition and raises the signal
 * again. parse() reads the resulting line-based "key value" text.
 */
#include "app/CrashReporterSignalHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kestrovel {

namespace {

// The indexes match g_previous: g_previous[i] holds the disposition kSignals[i] had before
// install.
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// parse() rejects any text whose first line is not exactly this.
constexpr std::string_view kMagic = "kestrovel-crash-record 1";
// Records larger than this are not ours.
constexpr std::size_t kMaxRecordBytes = 256 * 1024;
constexpr std::size_t kMaxImages = 1024;

// Everything the handler touches lives here, filled before it is installed.
char g_recordPath[PATH_MAX];
char g_partialPath[PATH_MAX];
// Holds the magic line, the context lines and the image lines; g_headerLength says how much of it
// is used.
char g_header[128 * 1024];
std::size_t g_headerLength = 0;
// Room for the fixed lines plus one line per frame: "frame 0x", up to 16 hex digits and a newline
// come to at most 25 bytes, within the 32 allowed per frame.
char g_body[256 + CrashReporterSignalHandler::maxFrames * 32];
void* g_frames[CrashReporterSignalHandler::maxFrames];
struct sigaction g_previous[kSignals.size()];
// A stack of its own, so that a stack overflow can still be recorded.
alignas(16) char g_alternateStack[256 * 1024];
std::atomic<bool> g_installed{false};
// Set by the first thread that enters the handler; install() clears it.
std::atomic_flag g_handling = ATOMIC_FLAG_INIT;

// Appends to the body buffer without allocating; drops what does not fit.
struct Writer {
    std::size_t length = 0;

    void text(const char* s) {
        while (*s && length < sizeof g_body)
            g_body[length++] = *s++;
    }
    // Digits come out least significant first and are copied back reversed: 305 yields
    // '5','0','3', which is written as "305".
    void unsignedNumber(unsigned long long value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        while (n > 0 && length < sizeof g_body)
            g_body[length++] = digits[--n];
    }
    void signedNumber(long long value) {
        if (value < 0) {
            text("-");
            // Negating in unsigned arithmetic lets LLONG_MIN print as its magnitude without signed
            // overflow.
            unsignedNumber(0ull - static_cast<unsigned long long>(value));
        } else {
            unsignedNumber(static_cast<unsigned long long>(value));
        }
    }
    // Prints no leading zeros: 0x1a2b prints as "0x1a2b" and zero prints as "0x0".
    void hex(std::uintptr_t value) {
        static const char digits[] = "0123456789abcdef";
        char out[2 * sizeof value];
        int n = 0;
        do {
            out[n++] = digits[value & 0xf];
            value >>= 4;
        } while (value && n < static_cast<int>(sizeof out));
        text("0x");
        while (n > 0 && length < sizeof g_body)
            g_body[length++] = out[--n];
    }
};

// Keeps writing after short writes until every byte is out, and retries on EINTR; any other error
// or a zero-byte write gives false.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Where the signal interrupted the program, when the platform says.
std::uintptr_t interruptedAt(const void* context) {
    // Zero means unknown, and writeRecord then keeps every frame.
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void writeRecord(int signal, const siginfo_t* info, const void* context) {
    // errno is saved and put back so the calls below leave it as the interrupted code had it.
    const int savedErrno = errno;
    Writer w;
    w.text("signal ");
    w.signedNumber(signal);
    w.text("\ncode ");
    w.signedNumber(info ? info->si_code : 0);
    w.text("\naddress ");
    w.hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    w.text("\ntime ");
    w.signedNumber(now.tv_sec);
    w.text(".");
    // Milliseconds are padded to three digits so the fraction reads right: 7 ms gives "12.007",
    // not "12.7".
    const long millis = now.tv_nsec / 1'000'000;
    if (millis < 100) w.text("0");
    if (millis < 10) w.text("0");
    w.signedNumber(millis);
    w.text("\n");
    // Frames go into the preallocated g_frames, at most maxFrames of them.
    const int count = ::backtrace(g_frames, static_cast<int>(CrashReporterSignalHandler::maxFrames));
    // The frames above the interrupted one are this handler's own.
    int first = 0;
    // If the interrupted address is not among the frames, first stays 0 and the handler's own
    // frames are kept as well.
    if (const std::uintptr_t pc = interruptedAt(context))
        for (int i = 0; i < count; ++i)
            if (reinterpret_cast<std::uintptr_t>(g_frames[i]) == pc) {
                first = i;
                break;
            }
    for (int i = first; i < count; ++i) {
        w.text("frame ");
        w.hex(reinterpret_cast<std::uintptr_t>(g_frames[i]));
        w.text("\n");
    }
    w.text("end\n");
    // Written aside and renamed, so the next launch never reads half a record.
    const int fd = ::open(g_partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        const bool written = writeAll(fd, g_header, g_headerLength) && writeAll(fd, g_body, w.length);
        ::close(fd);
        // The rename replaces any record already in the folder; a failed write removes the partial
        // file instead.
        if (written)
            ::rename(g_partialPath, g_recordPath);
        else
            ::unlink(g_partialPath);
    }
    errno = savedErrno;
}

// Any signal that arrives while g_handling is set skips the record and only re-raises.
void onFatalSignal(int signal, siginfo_t* info, void* context) {
    // Another thread crashing at the same moment leaves the first record be.
    if (!g_handling.test_and_set()) writeRecord(signal, info, context);
    // Back to what the process had before us (normally the default action),
    // then the signal again: it is blocked until this handler returns, and a
    // fault re-runs its instruction anyway.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] != signal) continue;
        struct sigaction action = g_previous[i];
        // A previous SIG_IGN is replaced by SIG_DFL so the raised signal ends the process instead
        // of being dropped; any other previous disposition is put back unchanged.
        if (action.sa_handler == SIG_IGN && !(action.sa_flags & SA_SIGINFO)) {
            action = {};
            action.sa_handler = SIG_DFL;
        }
        ::sigaction(signal, &action, nullptr);
    }
    ::raise(signal);
}

// Bytes below 0x20 become spaces, so "a\nb" is written as "a b" and every value stays on its one
// line.
void appendLine(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back(' ');
    // A line break in a value would end the line early.
    for (char c : value)
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    out.push_back('\n');
}

// Accepts an optional leading minus, then decimal digits, within 20 characters in all; anything
// else, a plus sign included, gives nothing. The guard stops accumulation before the value could
// exceed LLONG_MAX.
std::optional<long long> parseSigned(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    bool negative = false;
    if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
    }
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (LLONG_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Requires "0x" and one to sixteen lower-case digits, so the value always fits in 64 bits.
std::optional<std::uint64_t> parseHex(std::string_view s) {
    if (!s.starts_with("0x") || s.size() < 3 || s.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s.substr(2)) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Adds whole seconds to a fraction of up to nine digits: "12.007" gives 12 + 7/1000. A negative
// whole part, an empty fraction as in "12.", or a missing whole part as in ".5" gives nothing.
std::optional<double> parseSeconds(std::string_view s) {
    const auto dot = s.find('.');
    const auto whole = parseSigned(s.substr(0, dot));
    if (!whole || *whole < 0) return std::nullopt;
    double value = static_cast<double>(*whole);
    if (dot != std::string_view::npos) {
        const auto fraction = s.substr(dot + 1);
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
        const auto digits = parseSigned(fraction);
        if (!digits || *digits < 0) return std::nullopt;
        double scale = 1;
        for (std::size_t i = 0; i < fraction.size(); ++i)
            scale *= 10;
        value += static_cast<double>(*digits) / scale;
    }
    return value;
}

// Uses three decimals, the same precision the handler writes for the crash time.
std::string formatSeconds(double t) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", t);
    return text;
}

} // namespace

// Everything the handler reads is filled before any sigaction call, since the handler may run the
// moment it is registered.
bool CrashReporterSignalHandler::install(const std::filesystem::path& folder, const Context& context) {
    if (g_installed.load()) return false;
    const std::string record = (folder / recordFileName).string();
    const std::string partial = (folder / (std::string(recordFileName) + ".partial")).string();
    // The partial path is the record path plus ".partial", so if it fits, both fit.
    if (partial.size() >= sizeof g_partialPath) return false;
    std::string header(kMagic);
    header.push_back('\n');
    appendLine(header, "release", context.release);
    appendLine(header, "environment", context.environment);
    appendLine(header, "sid", context.sessionId);
    appendLine(header, "started", formatSeconds(context.sessionStarted));
    // The context lines must fit. Image lines are then added until one would overflow, and that
    // line and every line after it are dropped.
    if (header.size() > sizeof g_header) return false;
    for (const auto& image : context.images) {
        std::string line;
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "0x%llx %llu", static_cast<unsigned long long>(image.address),
                      static_cast<unsigned long long>(image.size));
        appendLine(line, "image",
                   std::string(numbers) + " " + (image.buildId.empty() ? "-" : image.buildId) + " " + image.codeFile);
        if (header.size() + line.size() > sizeof g_header) break;
        header += line;
    }

    // The copies include the terminating NUL, which the length check above leaves room for.
    std::memcpy(g_recordPath, record.c_str(), record.size() + 1);
    std::memcpy(g_partialPath, partial.c_str(), partial.size() + 1);
    std::memcpy(g_header, header.data(), header.size());
    g_headerLength = header.size();
    // Cleared so that a handler installed again after uninstall can write a record.
    g_handling.clear();
    // Loads the unwinder now; its first use may allocate.
    void* warmUp[4];
    (void)::backtrace(warmUp, 4);

    // An alternate stack already set up for this thread is left in place. sigaltstack applies to
    // the calling thread only, so other threads run the handler on their own stacks.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t own{};
        own.ss_sp = g_alternateStack;
        own.ss_size = sizeof g_alternateStack;
        ::sigaltstack(&own, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_SIGINFO supplies the siginfo and context the record uses; without SA_NODEFER the signal
    // stays blocked while its handler runs.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed.store(true);
    return true;
}

void CrashReporterSignalHandler::uninstall() {
    if (!g_installed.load()) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed.store(false);
}

// For single-valued keys, later lines overwrite earlier ones, while image and frame lines
// accumulate up to their caps. An unreadable started, address or time value becomes 0, but a
// missing or out-of-range signal rejects the whole record.
std::optional<CrashReporterSignalHandler::Record> CrashReporterSignalHandler::parse(std::string_view text) {
    if (text.size() > kMaxRecordBytes) return std::nullopt;
    Record record;
    bool first = true;
    bool sawSignal = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (first) {
            if (line != kMagic) return std::nullopt;
            first = false;
            continue;
        }
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        // A line with no space has the whole line as its key and an empty value.
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (key == "release") {
            record.release = value;
        } else if (key == "environment") {
            record.environment = value;
        } else if (key == "sid") {
            record.sessionId = value;
        } else if (key == "started") {
            record.sessionStarted = parseSeconds(value).value_or(0);
        } else if (key == "signal") {
            const auto n = parseSigned(value);
            if (!n || *n <= 0 || *n > 128) return std::nullopt;
            record.signal = static_cast<int>(*n);
            sawSignal = true;
        } else if (key == "code") {
            const auto n = parseSigned(value);
            // A code outside int's range is ignored, which leaves the earlier value.
            if (n && *n >= INT_MIN && *n <= INT_MAX) record.code = static_cast<int>(*n);
        } else if (key == "address") {
            record.address = parseHex(value).value_or(0);
        } else if (key == "time") {
            record.time = parseSeconds(value).value_or(0);
        } else if (key == "image") {
            // "<address> <size> <build id or -> <path>"; the path may hold spaces.
            if (record.images.size() >= kMaxImages) continue;
            std::string_view rest = value;
            std::string_view parts[3];
            bool complete = true;
            // Splits off the first three space-separated fields, and the remainder is the path:
            // "0x400000 8192 abcd /opt/my app/bin" gives the path "/opt/my app/bin".
            for (auto& part : parts) {
                const auto gap = rest.find(' ');
                if (gap == std::string_view::npos) {
                    complete = false;
                    break;
                }
                part = rest.substr(0, gap);
                rest.remove_prefix(gap + 1);
            }
            const auto address = complete ? parseHex(parts[0]) : std::nullopt;
            const auto size = complete ? parseSigned(parts[1]) : std::nullopt;
            if (!address || !size || *size <= 0 || rest.empty()) continue;
            // A build id is kept only as lower-case hex of at most 128 characters; "-" or anything
            // else leaves it empty.
            const bool hexId = parts[2] != "-" && parts[2].size() <= 128 &&
                               parts[2].find_first_not_of("0123456789abcdef") == std::string_view::npos;
            record.images.push_back(
                {std::string(rest), *address, static_cast<std::uint64_t>(*size), hexId ? std::string(parts[2]) : ""});
        } else if (key == "frame") {
            if (record.frames.size() >= maxFrames) continue;
            if (auto address = parseHex(value)) record.frames.push_back(*address);
        }
        // Unknown lines are for other versions of this file.
    }
    // If first is still true, the text had no line at all.
    if (first || !sawSignal) return std::nullopt;
    return record;
}

std::string CrashReporterSignalHandler::signalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    default:
        // Any other signal is named by its number: 99 gives "SIG99".
        return "SIG" + std::to_string(signal);
    }
}

std::string CrashReporterSignalHandler::signalDescription(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "Segmentation fault";
    case SIGABRT:
        return "Aborted";
    case SIGBUS:
        return "Bus error";
    case SIGFPE:
        return "Floating point exception";
    case SIGILL:
        return "Illegal instruction";
    default:
        // Other signals get a generic text, such as "Fatal signal 99".
        return "Fatal signal " + std::to_string(signal);
    }
}

} // namespace kestrovel

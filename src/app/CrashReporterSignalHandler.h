#pragma once

// Fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) leave a short
// record in the reporter's folder before the process dies the way it would
// have without us; the next launch turns the record into a crash report.
// The handler only makes async-signal-safe calls into buffers filled at
// install time. The one exception is backtrace(), which is called once at
// install so that its unwinder is loaded before a crash needs it.

#include "app/CrashReporterDebugImages.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class CrashReporterSignalHandler {
public:
    static constexpr const char* recordFileName = "crash.record";
    static constexpr std::size_t maxFrames = 128;

    // What the record must say about the process that crashed: the next
    // launch may be a newer release with a new session.
    struct Context {
        std::string release;
        std::string environment;
        std::string sessionId;
        double sessionStarted = 0;
        // The modules loaded at install; those that do not fit are left out.
        std::vector<CrashReporterDebugImages::Image> images;
    };

    struct Record {
        std::string release;
        std::string environment;
        std::string sessionId;
        double sessionStarted = 0;
        int signal = 0;
        int code = 0;
        std::uint64_t address = 0;
        double time = 0;
        std::vector<std::uint64_t> frames; // innermost first, as captured
        std::vector<CrashReporterDebugImages::Image> images;
    };

    // Installs the handler for the five signals, writing to `folder`
    // (which must exist). False when it is already installed or the path
    // does not fit the preallocated buffer.
    static bool install(const std::filesystem::path& folder, const Context& context);
    // Puts back the dispositions found at install.
    static void uninstall();

    // Reads a record; nothing when the text is not one.
    static std::optional<Record> parse(std::string_view text);
    // "SIGSEGV" and the like; "SIG<number>" for others.
    static std::string signalName(int signal);
    // What the signal means, as a crash report's exception text.
    static std::string signalDescription(int signal);

    CrashReporterSignalHandler() = delete;
};

} // namespace kestrovel

#pragma once

// Asks Messages, through an AppleScript run by osascript, for the full name
// and the name of the participant behind a handle.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class MessagesParticipantNameLookup {
public:
    struct Settings {
        std::filesystem::path osascriptPath; // the configured runner when empty
        double timeoutSeconds = 10;
    };

    // Blocks until osascript answers or is stopped after the time-out or by
    // the stop of the calling task (TaskCancellation), which also keeps a new
    // lookup from starting; any failure gives nothing.
    static std::optional<std::string> resolve(const std::string& handle);
    static std::optional<std::string> resolve(const std::string& handle, const Settings& settings);

    // The script for a trimmed handle; every handle is an escaped string
    // literal, so no handle can change what the script does.
    static std::string script(const std::string& handle);
    static std::optional<std::string> parseOutput(std::string_view output, const std::string& handle);
    static bool handlesMatch(const std::string& a, const std::string& b);
    static std::string errorSummary(std::string_view errorText);

    static constexpr const char* fieldSeparator = "\x1F";
    static constexpr const char* rowSeparator = "\x1E";
};

} // namespace kestrovel

#pragma once

// The macOS folder layout, kept under $HOME on every platform so both
// programs and the tests find the same files.

#include <filesystem>
#include <string>

namespace kestrovel::platform {

std::filesystem::path homeDirectory();               // $HOME, else the passwd entry
std::filesystem::path libraryDirectory();            // ~/Library
std::filesystem::path applicationSupportDirectory(); // ~/Library/Application Support
std::filesystem::path logsDirectory();               // ~/Library/Logs
std::filesystem::path preferencesDirectory();        // ~/Library/Preferences
// Folder for lock files: $XDG_RUNTIME_DIR, else a 0700 folder of our own.
std::filesystem::path runtimeDirectory();

// Creates `dir` and missing parents; folders we create get mode 0700.
// Returns false when the folder does not exist afterwards.
bool createPrivateDirectories(const std::filesystem::path& dir);

// Replaces `path` with `text` at once: written to a hidden file beside it,
// 0600 from creation, then renamed over it. False, leaving any old file, when
// that cannot be done.
bool writePrivateFileAtomically(const std::filesystem::path& path, const std::string& text);

} // namespace kestrovel::platform

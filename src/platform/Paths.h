#pragma once

// The macOS folder layout, kept under $HOME on every platform so both
// programs and the tests find the same files.

#include <filesystem>

namespace kestrovel::platform {

std::filesystem::path homeDirectory();                 // $HOME, else the passwd entry
std::filesystem::path libraryDirectory();              // ~/Library
std::filesystem::path applicationSupportDirectory();   // ~/Library/Application Support
std::filesystem::path logsDirectory();                 // ~/Library/Logs
std::filesystem::path preferencesDirectory();          // ~/Library/Preferences
// Folder for lock files: $XDG_RUNTIME_DIR, else a 0700 folder of our own.
std::filesystem::path runtimeDirectory();

// Creates `dir` and missing parents; folders we create get mode 0700.
// Returns false when the folder does not exist afterwards.
bool createPrivateDirectories(const std::filesystem::path& dir);

} // namespace kestrovel::platform

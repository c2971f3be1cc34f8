#pragma once

// The running program's bundle: the executable inside
// <Name>.app/Contents/MacOS/ and the Info.plist in that Contents folder.
// A program that does not sit in a bundle has no Info.plist values.

#include "platform/PropertyList.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::platform {

struct ProcessIdentity {
    std::optional<std::filesystem::path> executablePath; // absolute
    std::vector<std::string> arguments;                  // argv, argv[0] first
};

class MainBundle {
public:
    // The real process (/proc/self/exe and /proc/self/cmdline), or the
    // identity a test installed.
    static ProcessIdentity processIdentity();
    // Test seam: pretend to be another program; nothing restores the real one.
    static void overrideProcessIdentity(std::optional<ProcessIdentity> identity);

    static std::optional<std::filesystem::path> executablePath();
    // Contents/Info.plist when the executable sits in Contents/MacOS.
    static std::optional<std::filesystem::path> infoPlistPath();
    // The main bundle's Info.plist dictionary (read once per path).
    static std::optional<PlistValue> infoDictionary();
    // A text value of that dictionary.
    static std::optional<std::string> infoString(const std::string& key);
    static std::optional<std::string> bundleIdentifier() { return infoString("CFBundleIdentifier"); }

    MainBundle() = delete;
};

} // namespace kestrovel::platform

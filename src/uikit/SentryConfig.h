#pragma once

// Where crash reporting finds its DSN and the version texts of its release.

#include "foundation/BuildMode.h"

#include <functional>
#include <optional>
#include <string>

namespace kestrovel {

class UserDefaults;

class SentryConfig {
public:
    using PlistLookup = std::function<std::optional<std::string>(const std::string& key)>;

    static constexpr const char* dsnKey = "KV_SENTRY_DSN";

    // The main bundle's Info.plist, text values only.
    static PlistLookup defaultPlistLookup();

    // The user-defaults value (trimmed, non-empty) wins, but only outside
    // shipped builds, so a shipped build always reports where its bundle says;
    // otherwise the Info.plist value, trimmed; otherwise none.
    static std::optional<std::string> loadDSN(const PlistLookup& plistLookup, const UserDefaults& defaults,
                                              BuildMode buildMode);

    // "CFBundleShortVersionString" / "CFBundleVersion", "0" when absent.
    static std::string appVersion(const PlistLookup& plistLookup);
    static std::string buildNumber(const PlistLookup& plistLookup);
    // "kestrovel-mac@<version>+<build>"
    static std::string releaseName(const PlistLookup& plistLookup);

    SentryConfig() = delete;
};

} // namespace kestrovel

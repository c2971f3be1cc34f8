/*
 * Resolves the crash-reporting DSN from user defaults or Info.plist text values, and builds the
 * release name from the bundle's version strings.
 */
#include "uikit/SentryConfig.h"

#include "foundation/Text.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"

namespace kestrovel {

SentryConfig::PlistLookup SentryConfig::defaultPlistLookup() {
    return [](const std::string& key) { return platform::MainBundle::infoString(key); };
}

std::optional<std::string> SentryConfig::loadDSN(const PlistLookup& plistLookup, const UserDefaults& defaults,
                                                 BuildMode buildMode) {
    if (buildMode != BuildMode::shipped) {
        auto value = defaults.object(dsnKey);
        // A stored value that is not a string, or is only whitespace, falls through to the
        // Info.plist value.
        if (const std::string* stored = value ? value->asString() : nullptr) {
            auto dsn = text::trimmed(*stored);
            if (!dsn.empty()) return dsn;
        }
    }
    if (plistLookup) {
        if (auto value = plistLookup(dsnKey)) {
            auto dsn = text::trimmed(*value);
            if (!dsn.empty()) return dsn;
        }
    }
    return std::nullopt;
}

std::string SentryConfig::appVersion(const PlistLookup& plistLookup) {
    // A present but empty plist value is returned as it is; "0" is used only when there is no
    // lookup or it finds nothing.
    auto v = plistLookup ? plistLookup("CFBundleShortVersionString") : std::nullopt;
    return v ? *v : "0";
}

std::string SentryConfig::buildNumber(const PlistLookup& plistLookup) {
    auto v = plistLookup ? plistLookup("CFBundleVersion") : std::nullopt;
    return v ? *v : "0";
}

std::string SentryConfig::releaseName(const PlistLookup& plistLookup) {
    return "kestrovel-mac@" + appVersion(plistLookup) + "+" + buildNumber(plistLookup);
}

} // namespace kestrovel

/*
 * Resolves the auth service URL and public key for this process. Each key is read first from the
 * user defaults, except in shipped builds, and then from the Info.plist through an injected
 * lookup. A value counts only if it is non-empty after trimming. load resolves both keys before
 * reporting the first problem as invalidConfig.
 */
#include "auth/SupabaseConfig.h"

#include "auth/AuthError.h"
#include "foundation/HeartbeatRuntimeConfig.h"
#include "foundation/Text.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"
#include "server/HttpSession.h"

namespace kestrovel {

namespace {

// Treats a whitespace-only value like an absent one, so "  " yields nullopt.
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string t = text::trimmed(*raw);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> resolve(const std::string& key, const SupabaseConfig::PlistLookup& plistLookup,
                                   const UserDefaults& defaults, BuildMode buildMode) {
    // Shipped builds never read the defaults. Elsewhere, a blank default falls through to the
    // plist.
    if (buildMode != BuildMode::shipped)
        if (auto v = nonEmptyTrimmed(defaults.string(key))) return v;
    // With no lookup supplied, a key that has no default resolves to nullopt, and load reports it
    // as not set.
    return plistLookup ? nonEmptyTrimmed(plistLookup(key)) : std::nullopt;
}

} // namespace

SupabaseConfig SupabaseConfig::load(const PlistLookup& plistLookup, const UserDefaults& defaults, BuildMode buildMode) {
    // Both are resolved before either is checked.
    auto url = resolve(urlKey, plistLookup, defaults, buildMode);
    auto key = resolve(anonKeyKey, plistLookup, defaults, buildMode);
    if (!url) throw AuthError::invalidConfig("KV_SUPABASE_URL is not set");
    if (!key) throw AuthError::invalidConfig("KV_SUPABASE_ANON_KEY is not set");
    // This check runs only after both presence checks, so a missing key is reported before a
    // malformed URL. The message includes the rejected value.
    if (!HttpSession::parsesAsURL(*url)) throw AuthError::invalidConfig("KV_SUPABASE_URL is not a valid URL: " + *url);
    return SupabaseConfig{*url, *key};
}

SupabaseConfig::PlistLookup SupabaseConfig::defaultPlistLookup() {
    return [](const std::string& key) { return platform::MainBundle::infoString(key); };
}

BuildMode SupabaseConfig::defaultBuildMode() {
    // The function-local static reads the bundle once; later calls return the same mode.
    static const BuildMode mode = resolveBuildMode(platform::MainBundle::infoString("BUILD_MODE"));
    return mode;
}

// Declared with the runtime settings; defined here so that the settings layer
// does not depend on the sign-in subsystem.
SupabaseConfig HeartbeatRuntimeConfig::loadSupabaseConfig(const UserDefaults& defaults,
                                                          const PlistLookup& plistLookup) {
    return SupabaseConfig::load(plistLookup, defaults, SupabaseConfig::defaultBuildMode());
}

} // namespace kestrovel

#pragma once

// Where the hosted auth service lives and its public API key. Neither is
// compiled in: both come from the Info.plist, and non-shipped builds let the
// user defaults override them.

#include "foundation/BuildMode.h"

#include <functional>
#include <optional>
#include <string>

namespace kestrovel {

class UserDefaults;

struct SupabaseConfig {
    std::string url;
    std::string anonKey;

    bool operator==(const SupabaseConfig&) const = default;

    static constexpr const char* urlKey = "KV_SUPABASE_URL";
    static constexpr const char* anonKeyKey = "KV_SUPABASE_ANON_KEY";

    using PlistLookup = std::function<std::optional<std::string>(const std::string& key)>;

    // Throws AuthError::invalidConfig with the first problem: the URL missing,
    // the key missing, the URL unparseable.
    static SupabaseConfig load(const PlistLookup& plistLookup, const UserDefaults& defaults, BuildMode buildMode);

    // The running program's own Info.plist.
    static PlistLookup defaultPlistLookup();
    // BUILD_MODE of the running program's own bundle (in the helper, the
    // helper's), read once per process.
    static BuildMode defaultBuildMode();
};

} // namespace kestrovel

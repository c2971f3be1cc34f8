#pragma once

// The settings snapshot a scan reads, built afresh for every run in either
// program, plus the rules by which the helper finds the application's
// Info.plist and settings domain.

#include "foundation/BuildMode.h"
#include "foundation/UserInstructions.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

class UserDefaults;
struct SupabaseConfig;

struct HeartbeatRuntimeConfig {
    std::string serverURL;
    std::string userIMessageHandle;
    std::optional<UserInstructions> userInstructions;
    bool isPaused = false;
    bool testMode = false;
    bool imessageDeliveryConsentAccepted = false;

    // Arguments in the initializer's order (isPaused last).
    static HeartbeatRuntimeConfig make(std::string serverURL, std::string userIMessageHandle,
                                       std::optional<UserInstructions> userInstructions, bool testMode,
                                       bool imessageDeliveryConsentAccepted, bool isPaused);

    bool operator==(const HeartbeatRuntimeConfig&) const = default;

    using PlistLookup = std::function<std::optional<std::string>(const std::string& key)>;

    static constexpr const char* serverURLKey = "KV_SERVER_URL";
    static constexpr const char* helperBundleIdentifier = "app.kestrovel.mac.scheduler";

    // Never fails: anything missing or unreadable takes its default.
    static HeartbeatRuntimeConfig load(const UserDefaults& defaults, const PlistLookup& plistLookup,
                                       BuildMode buildMode);
    // Trimmed texts; an empty one is absent; both empty gives no instructions.
    static std::optional<UserInstructions> buildUserInstructions(std::string_view alert, std::string_view dontAlert);

    // The hosted-auth configuration for these settings sources; failures of
    // the loader pass through. Defined beside that loader (src/auth), which
    // sits above this layer.
    static SupabaseConfig loadSupabaseConfig(const UserDefaults& defaults, const PlistLookup& plistLookup);

    // infoPlistString as a lookup function.
    static PlistLookup defaultPlistLookup();
    // BUILD_MODE of the application (the enclosing one, in the helper); once per process.
    static BuildMode defaultBuildMode();
    // The store holding the application's settings in the running program.
    static std::shared_ptr<UserDefaults> sharedDefaults();
    // Whether the running program is KestrovelScheduler.
    static bool isSchedulerProcess();
    // A text value of the application's Info.plist (the enclosing
    // application's, in the helper). Read afresh at every call.
    static std::optional<std::string> infoPlistString(const std::string& key);
};

} // namespace kestrovel

#pragma once

// The per-program install UUID, kept in the running program's own standard
// user defaults and created on first read.

#include <memory>
#include <string>

namespace kestrovel {

class UserDefaults;

class DeviceIdentity {
public:
    static constexpr const char* userDefaultsKey = "BETA-TELEMETRY-1.deviceUUID";

    // The stored value when it is a non-empty string, exactly as stored;
    // otherwise a new upper-case UUID, stored first. Never empty.
    static std::string installUUID(UserDefaults& defaults);
    // installUUID(defaults) on the program's standard defaults.
    static std::string installUUID();

    // The store used by installUUID(): the program's standard defaults unless
    // another was set (tests).
    static void setStandardDefaults(std::shared_ptr<UserDefaults> defaults);
    static std::shared_ptr<UserDefaults> standardDefaults();

    // A new random version-4 UUID in upper-case canonical form.
    static std::string newUUID();

    DeviceIdentity() = delete;
};

} // namespace kestrovel

/*
 * Creates and keeps the install UUID. randomBytes gathers sixteen bytes, and newUUID stamps the
 * version and variant bits and formats them. installUUID returns the stored value or writes a new
 * one under a process-wide lock. With no store passed, it uses the one set by setStandardDefaults,
 * else StandardDefaults::standard().
 */
#include "foundation/DeviceIdentity.h"

#include "foundation/StandardDefaults.h"
#include "platform/UserDefaults.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <random>

#include <sys/random.h>

namespace kestrovel {

namespace {

// Two first reads in one program must not each create a value.
std::mutex& creationMutex() {
    static std::mutex m;
    return m;
}

struct Standard {
    std::mutex mutex;
    std::shared_ptr<UserDefaults> defaults;
};

Standard& standard() {
    static Standard s;
    return s;
}

std::array<unsigned char, 16> randomBytes() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // A failing or empty read stops the loop. A short fill then discards the partial bytes and
        // draws all sixteen from std::random_device, keeping the low byte of each draw.
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled == bytes.size()) return bytes;
    std::random_device rd;
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rd());
    return bytes;
}

} // namespace

std::string DeviceIdentity::newUUID() {
    auto b = randomBytes();
    // The high nibble of byte 6 becomes 4 (version) and the top two bits of byte 8 become 10
    // (variant), as RFC 4122 sets for a random UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(out, 36);
}

std::string DeviceIdentity::installUUID(UserDefaults& defaults) {
    auto read = [&]() -> std::optional<std::string> {
        auto v = defaults.string(userDefaultsKey);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    // The unlocked read serves the usual case. The second read under the lock makes a thread that
    // lost the race return the winner's stored value instead of writing its own.
    if (auto v = read()) return *v;
    std::lock_guard lock(creationMutex());
    if (auto v = read()) return *v;
    std::string uuid = newUUID();
    defaults.setString(userDefaultsKey, uuid);
    return uuid;
}

void DeviceIdentity::setStandardDefaults(std::shared_ptr<UserDefaults> defaults) {
    std::lock_guard lock(standard().mutex);
    standard().defaults = std::move(defaults);
}

std::shared_ptr<UserDefaults> DeviceIdentity::standardDefaults() {
    std::lock_guard lock(standard().mutex);
    // The fallback store is fetched on first use only, while holding the same mutex that
    // setStandardDefaults takes.
    if (!standard().defaults) standard().defaults = StandardDefaults::standard();
    return standard().defaults;
}

std::string DeviceIdentity::installUUID() {
    return installUUID(*standardDefaults());
}

} // namespace kestrovel

/*
 * Builds random version-4 UUID strings from a per-thread 64-bit Mersenne Twister seeded once from
 * std::random_device.
 */
#include "sources/EventKitUUID.h"

#include <array>
#include <cstdio>
#include <random>

namespace kestrovel {

std::string makeUppercaseUUID() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::array<unsigned char, 16> b{};
    // Two 64-bit draws fill the 16 bytes, lowest byte of each draw first.
    for (std::size_t i = 0; i < b.size(); i += 8) {
        const std::uint64_t v = engine();
        for (std::size_t k = 0; k < 8; ++k)
            b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // These set the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits plus four hyphens need 36 characters, plus the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

} // namespace kestrovel

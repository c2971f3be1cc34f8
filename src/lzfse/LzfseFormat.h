/*
 * Holds the constants both coders share: block magic words, header sizes, FSE state and symbol
 * counts, per-block limits, and the base and extra-bit tables that split an L, M or D value into a
 * symbol s plus v - base[s] written in extraBits[s] raw bits. The memcpy-based loads and stores
 * accept unaligned pointers.
 */
#pragma once

// Constants and code tables shared by the LZFSE encoder and decoder.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrovel::lzfse::detail {

inline constexpr std::uint32_t kMagicRaw = 0x2D787662;  // "bvx-"
inline constexpr std::uint32_t kMagicLzvn = 0x6E787662; // "bvxn"
inline constexpr std::uint32_t kMagicV1 = 0x31787662;   // "bvx1"
inline constexpr std::uint32_t kMagicV2 = 0x32787662;   // "bvx2"
inline constexpr std::uint32_t kMagicEnd = 0x24787662;  // "bvx$"

inline constexpr std::size_t kV1HeaderSize = 772;
// The encoder fills these 32 bytes with the magic word, the decoded size and three packed 64-bit
// words of counts, sizes and final states.
inline constexpr std::size_t kV2FixedHeaderSize = 32;

// Number of FSE states of each coded stream.
inline constexpr int kLiteralStates = 1024;
inline constexpr int kLStates = 64;
inline constexpr int kMStates = 64;
inline constexpr int kDStates = 256;

inline constexpr int kLiteralSymbols = 256;
inline constexpr int kLSymbols = 20;
inline constexpr int kMSymbols = 20;
inline constexpr int kDSymbols = 64;

// Per-block limits every decoder enforces.
inline constexpr std::uint32_t kMaxLiteralsPerBlock = 40000;
inline constexpr std::uint32_t kMaxMatchesPerBlock = 10000;

inline constexpr std::uint32_t kMaxL = 315;
inline constexpr std::uint32_t kMaxM = 2359;
inline constexpr std::uint32_t kMaxD = 262139;
inline constexpr std::uint32_t kMaxLzvnD = 65535;

// The LZFSE L/M/D payload always starts with this many zero bytes.
inline constexpr std::size_t kLmdPadding = 8;

// Symbols 0 to 15 stand for their own values; symbol 19 starts at 60 with 8 extra bits, so its top
// value 60 + 255 equals kMaxL, 315.
inline constexpr std::array<std::uint8_t, kLSymbols> kLExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::int32_t, kLSymbols> kLBase = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                               10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
// Symbol 19 starts at 312 with 11 extra bits, reaching 312 + 2047 = 2359, which is kMaxM.
inline constexpr std::array<std::uint8_t, kMSymbols> kMExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::int32_t, kMSymbols> kMBase = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                               10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

// Every four distance symbols share the extra-bit count s / 4, so symbols 0 to 3 carry none and 4
// to 7 carry one.
constexpr std::array<std::uint8_t, kDSymbols> makeDExtraBits() {
    std::array<std::uint8_t, kDSymbols> bits{};
    for (int s = 0; s < kDSymbols; ++s)
        bits[s] = static_cast<std::uint8_t>(s / 4);
    return bits;
}
// Each base starts where the previous range ends: symbols 4 to 7 start at 4, 6, 8 and 10, and
// symbol 8 at 12.
constexpr std::array<std::int32_t, kDSymbols> makeDBase() {
    std::array<std::int32_t, kDSymbols> base{};
    std::int32_t next = 0;
    for (int s = 0; s < kDSymbols; ++s) {
        base[s] = next;
        next += std::int32_t(1) << (s / 4);
    }
    return base;
}
inline constexpr std::array<std::uint8_t, kDSymbols> kDExtraBits = makeDExtraBits();
inline constexpr std::array<std::int32_t, kDSymbols> kDBase = makeDBase();
// Symbol 63 starts at 229372 with 15 extra bits, so its top value 229372 + 32767 must equal kMaxD,
// or the build fails.
static_assert(kDBase[63] + (1 << 15) - 1 == std::int32_t(kMaxD));

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
}

// The loads and stores copy native byte order, so header words are little-endian only on such
// targets.
static_assert(std::endian::native == std::endian::little, "the codec reads headers as little-endian words");

} // namespace kestrovel::lzfse::detail

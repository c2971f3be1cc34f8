#pragma once

// LZFSE: the compressed stream format of the decision journal. Streams are a
// sequence of blocks (raw, LZVN, FSE v1/v2) closed by an end-of-stream marker.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrovel::lzfse {

// Compresses `input` into a complete stream (always ends with the end marker).
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input);

enum class DecodeStatus {
    ok,
    truncated,      // the stream ended before its end marker
    corrupt,        // a bad magic, header, table or match
    outputTooSmall, // decodeInto only: `output` cannot hold the result
    tooLarge,       // decode only: the result would pass `maxOutput`
};

// The most a stream may decode to unless a caller asks otherwise.
inline constexpr std::size_t kDefaultMaxOutput = std::size_t(1) << 30;

// Decodes a whole stream, growing `output` as needed up to `maxOutput` bytes.
DecodeStatus decode(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                    std::size_t maxOutput = kDefaultMaxOutput);

// The decoded size the block headers of `input` add up to, read without
// decoding anything; nullopt unless the headers chain to the end marker. A
// stream that then decodes yields exactly this many bytes.
std::optional<std::uint64_t> decodedSize(std::span<const std::uint8_t> input);

// Decodes into a caller's buffer; `written` gets the decoded size on ok. Bytes
// of `output` past the decoded ones may be used as scratch and are unspecified.
DecodeStatus decodeInto(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, std::size_t& written);

} // namespace kestrovel::lzfse

// Decoder fuzz target: any bytes must decode or fail cleanly, both entry
// points must agree with each other and with the size the headers add up to,
// and whatever decodes must survive our own round trip.

#include "lzfse/Lzfse.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kMaxOutput = std::size_t(1) << 24;
constexpr std::size_t kBufferSize = std::size_t(1) << 20;

void require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrovel::lzfse;
    std::span<const std::uint8_t> input(data, size);

    std::vector<std::uint8_t> out;
    DecodeStatus status = decode(input, out, kMaxOutput);
    require(status != DecodeStatus::outputTooSmall);
    if (status != DecodeStatus::ok) {
        require(out.empty());
        return 0;
    }
    require(out.size() <= kMaxOutput);
    // The tool sizes its buffer from the headers alone.
    require(decodedSize(input) == std::optional<std::uint64_t>(out.size()));

    if (out.size() <= kBufferSize) {
        std::vector<std::uint8_t> buffer(out.size());
        std::size_t written = 0;
        require(decodeInto(input, buffer, written) == DecodeStatus::ok);
        require(written == out.size() && buffer == out);

        std::vector<std::uint8_t> again;
        require(decode(encode(out), again) == DecodeStatus::ok);
        require(again == out);
    }
    return 0;
}

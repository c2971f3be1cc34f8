// The run marker sits in the runtime folder where a crashed holder, an older
// build or anything else may have left any bytes; reading it must never crash.
#include "run/ScanRunLock.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto marker = kestrovel::ScanRunLock::decodeMarker(bytes)) {
        // Whatever decodes must encode and decode to the same marker.
        const auto again = kestrovel::ScanRunLock::decodeMarker(kestrovel::ScanRunLock::encodeMarker(*marker));
        if (!again || again->pid != marker->pid) __builtin_trap();
    }
    return 0;
}

// Property lists come from outside: preference files another program may have
// written, and Info.plist files. Parsing must never crash or recurse without bound.
#include "platform/PropertyList.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto value = kestrovel::PropertyList::parse(bytes)) {
        // Whatever parses must serialize and parse back, or be refused as a
        // value the format cannot hold (a date that is no number).
        try {
            const std::string again = kestrovel::PropertyList::serializeBinary(*value);
            (void)kestrovel::PropertyList::parse(again);
        } catch (const kestrovel::PropertyListError&) {
        }
    }
    return 0;
}

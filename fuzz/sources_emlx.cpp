// Feeds arbitrary bytes to the .emlx reader: it must never crash, hang or
// return text that is not valid UTF-8.

#include "foundation/Text.h"
#include "sources/EMLXReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    if (auto body = kestrovel::EMLXReader::extractTextBody(file)) {
        if (!kestrovel::text::isValidUtf8(*body)) std::abort();
    }
    if (auto headers = kestrovel::EMLXReader::extractMailHeaders(file)) {
        if (headers->from && !kestrovel::text::isValidUtf8(*headers->from)) std::abort();
        for (const auto& a : headers->to)
            if (!kestrovel::text::isValidUtf8(a)) std::abort();
        for (const auto& a : headers->cc)
            if (!kestrovel::text::isValidUtf8(a)) std::abort();
    }
    return 0;
}

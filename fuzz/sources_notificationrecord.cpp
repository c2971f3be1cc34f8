// Feeds arbitrary bytes to the notification record decoder: it must never
// crash and every text it returns must be valid UTF-8.

#include "foundation/Text.h"
#include "sources/NotificationRecordDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto content = kestrovel::NotificationRecordDecoder::decode(bytes)) {
        using kestrovel::text::isValidUtf8;
        if (!isValidUtf8(content->title) || !isValidUtf8(content->body)) std::abort();
        if (content->category && !isValidUtf8(*content->category)) std::abort();
        if (content->threadId && !isValidUtf8(*content->threadId)) std::abort();
    }
    return 0;
}

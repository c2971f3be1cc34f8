// Attributed-body archives from chat.db: any bytes must decode or be refused,
// never crash, hang or read out of bounds.
#include "sources/DefaultMentionDetector.h"
#include "sources/TypedStreamReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto decoded = kestrovel::TypedStreamReader::decodeAttributedString(bytes)) {
        volatile std::size_t sink = decoded->text.size();
        for (const auto& run : decoded->runs)
            sink = sink + run.attributes.size();
        (void)sink;
    }
    const kestrovel::DefaultMentionDetector detector;
    (void)detector.mentionsAnyHandle(bytes, {"+15550001111", "me@example.com"});
    (void)kestrovel::DefaultMentionDetector::plainText(bytes);
    return 0;
}

// Model replies are outside text: the chat reply salvage and the strict
// decoders must turn anything into a verdict list or an error, never a crash.
#include "inference/LocalModelClient.h"

#include <cstdint>
#include <string_view>

using namespace kestrovel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)LocalModelClient::salvageSortVerdicts(text);
    (void)LocalModelClient::salvageTranslations(text);
    (void)LocalModelClient::stripCodeFence(text);
    try {
        (void)LocalModelClient::decodeJSON<HeartbeatSortResponse>(text);
    } catch (const Error&) {
    }
    try {
        (void)LocalModelClient::decodeJSON<HeartbeatSortDeepResponse>(text);
    } catch (const Error&) {
    }
    try {
        (void)LocalModelClient::decodeJSON<HeartbeatRankResponse>(text);
    } catch (const Error&) {
    }
    return 0;
}

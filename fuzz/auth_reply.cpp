// Hosted-auth replies, callback URLs, tokens and the stored session are
// outside bytes: each reader gives a value or its error, never a crash.
#include "auth/AuthSession.h"
#include "auth/SupabaseAuthAPI.h"
#include "auth/SupabaseAuthClienting.h"

#include <cstdint>
#include <string>
#include <string_view>

using namespace kestrovel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)AuthSession::decode(text);
    try {
        (void)SupabaseAuthMapping::toAuthSession(SupabaseAuthAPI::parseSession(text, 0));
    } catch (const SupabaseAuthAPIError&) {
    }
    (void)SupabaseAuthAPI::errorFromReply(HttpResponse{400, text});
    try {
        (void)SupabaseAuthAPI::authCode(text);
    } catch (const SupabaseAuthAPIError&) {
    }
    (void)SupabaseAuthAPI::jwtExpiry(text);
    (void)SupabaseAuthAPI::percentDecode(text);
    return 0;
}

// Heartbeat service replies are outside bytes: every body decoder and the
// error-body mapping must give a record or an error, never a crash.
#include "server/DeviceSigner.h"
#include "server/HeartbeatApiRecords.h"
#include "server/JsonBody.h"
#include "server/KillSwitchState.h"
#include "server/ServerClient.h"

#include <cstdint>
#include <string_view>

using namespace kestrovel;

namespace {
template <class T> void tryDecode(std::string_view body) {
    try {
        (void)decodeBody<T>(body);
    } catch (const Error&) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    tryDecode<HeartbeatClaimResponse>(body);
    tryDecode<HeartbeatSortResponse>(body);
    tryDecode<HeartbeatSortDeepResponse>(body);
    tryDecode<HeartbeatRankResponse>(body);
    tryDecode<KillSwitchState>(body);
    (void)ServerClient::mapErrorBody(body);
    (void)ServerClient::isRetryable(503, body);
    (void)DeviceSigner::decodeRecord(std::string(body));
    return 0;
}

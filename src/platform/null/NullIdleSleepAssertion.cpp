/*
 * Hands out a fresh identifier on each create and reports success; release does nothing, since
 * nothing is held.
 */
#include "platform/IdleSleepAssertion.h"

#include <atomic>

namespace kestrovel::platform {

int32_t NullIdleSleepAssertion::create(std::string_view, uint32_t& identifier) {
    static std::atomic<uint32_t> next{1};
    identifier = next++;
    return 0;
}

void NullIdleSleepAssertion::release(uint32_t) {}

} // namespace kestrovel::platform

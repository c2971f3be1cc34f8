#pragma once

// Idle-sleep assertions as logind inhibitor locks: Inhibit("idle", "Kestrovel",
// <reason>, "block") on org.freedesktop.login1; the lock lasts while we keep
// the returned descriptor open.

#include "platform/IdleSleepAssertion.h"

#include <map>
#include <mutex>

namespace kestrovel::platform {

class LogindIdleSleepAssertion final : public IdleSleepAssertion {
public:
    ~LogindIdleSleepAssertion() override;
    int32_t create(std::string_view name, uint32_t& identifier) override;
    void release(uint32_t identifier) override;

    // Whether the system bus answers and logind owns its name there.
    static bool isAvailable();

private:
    std::mutex m_mutex;
    uint32_t m_nextIdentifier = 1;
    std::map<uint32_t, int> m_descriptors;
};

} // namespace kestrovel::platform

#pragma once

// Keeps the machine from idle-sleeping while an assertion is held. On Linux an
// assertion is a logind "idle" inhibitor lock (a file descriptor held open);
// without logind the null backend takes nothing and reports success.

#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrovel::platform {

class IdleSleepAssertion {
public:
    virtual ~IdleSleepAssertion() = default;
    // Takes one assertion named `name` (the reason shown in the system's list
    // of inhibitors). 0 on success with `identifier` set; otherwise a non-zero
    // status (a negative errno) and nothing to release.
    virtual int32_t create(std::string_view name, uint32_t& identifier) = 0;
    // Ends the assertion `identifier`; unknown identifiers are ignored.
    virtual void release(uint32_t identifier) = 0;

    // logind on the system bus when it is there, else the null backend.
    static std::shared_ptr<IdleSleepAssertion> system();
};

class NullIdleSleepAssertion final : public IdleSleepAssertion {
public:
    int32_t create(std::string_view name, uint32_t& identifier) override;
    void release(uint32_t identifier) override;
};

} // namespace kestrovel::platform

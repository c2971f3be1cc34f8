/*
 * Runs an operation under an idle-sleep assertion taken from a platform backend, and runs it
 * unprotected instead when there is no backend or creation returns a nonzero status.
 */
#include "scan/IdleSleepPreventing.h"

#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "platform/IdleSleepAssertion.h"

#include <cstdint>
#include <string>

namespace kestrovel {

NoIdleSleepAssertion::NoIdleSleepAssertion() : m_backend(platform::IdleSleepAssertion::system()) {}

NoIdleSleepAssertion::NoIdleSleepAssertion(std::shared_ptr<platform::IdleSleepAssertion> backend)
    : m_backend(std::move(backend)) {}

void NoIdleSleepAssertion::withNoIdleSleep(std::string_view reason, const std::function<void()>& operation) {
    // A null backend means the system offers none; the operation still runs exactly once.
    if (!m_backend) {
        operation();
        return;
    }
    uint32_t identifier = 0;
    const int32_t status = m_backend->create(reason, identifier);
    if (status != 0) {
        // The scan matters more than the machine staying awake for it.
        Log::warning("[scheduler] NoIdleSleep assertion failed result=" + std::to_string(status));
        Telemetry::captureOperationalFailure(Telemetry::Category::scheduler, "no_idle_sleep_failed");
        operation();
        return;
    }
    // Releasing in a destructor frees the assertion whether the operation returns or throws, using
    // the identifier that create filled in.
    struct ReleaseOnExit {
        platform::IdleSleepAssertion& backend;
        uint32_t identifier;
        ~ReleaseOnExit() { backend.release(identifier); }
    } releaseOnExit{*m_backend, identifier};
    operation();
}

} // namespace kestrovel

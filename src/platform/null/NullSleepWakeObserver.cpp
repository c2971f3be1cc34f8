#include "platform/SleepWakeObserver.h"

namespace kestrovel {

namespace {

// Where the system cannot tell us about sleep: registrations are kept so
// removal stays symmetrical, and nothing is ever reported.
class NullSleepWakeObserver final : public SleepWakeObserver {
public:
    Token addWillSleepObserver(Callback callback) override { return m_registry.add(false, std::move(callback)); }
    Token addDidWakeObserver(Callback callback) override { return m_registry.add(true, std::move(callback)); }
    void removeObserver(Token token) override { m_registry.remove(token); }

private:
    SleepWakeRegistry m_registry;
};

} // namespace

std::shared_ptr<SleepWakeObserver> SleepWakeObserver::null() {
    return std::make_shared<NullSleepWakeObserver>();
}

} // namespace kestrovel

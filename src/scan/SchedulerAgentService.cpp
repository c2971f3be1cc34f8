/*
 * Reconciles which scheduler agent is registered through four injected functions: a schedule
 * provider that names the active and inactive property lists, a status reader, and register and
 * unregister operations. live wires these to the systemd registry, and other callers may pass
 * their own. Each call asks the provider afresh, so a changed schedule takes effect at the next
 * reconcile.
 */
#include "scan/SchedulerAgentService.h"

#include "scan/SystemdAgentRegistry.h"

namespace kestrovel {

SchedulerAgentService::SchedulerAgentService(ScheduleProvider scheduleProvider, StatusReader statusReader,
                                             AgentOperation registerAgent, AgentOperation unregisterAgent)
    : m_scheduleProvider(std::move(scheduleProvider)), m_statusReader(std::move(statusReader)),
      m_registerAgent(std::move(registerAgent)), m_unregisterAgent(std::move(unregisterAgent)) {}

// Each live operation builds a new registry on every call, so the environment and paths are read
// again each time.
SchedulerAgentService SchedulerAgentService::live(ScheduleProvider scheduleProvider) {
    return SchedulerAgentService(std::move(scheduleProvider), liveStatus, liveRegister, liveUnregister);
}

SchedulerAgentStatus SchedulerAgentService::liveStatus(const std::string& plistName) {
    return SystemdAgentRegistry::live().status(plistName);
}

void SchedulerAgentService::liveRegister(const std::string& plistName) {
    SystemdAgentRegistry::live().registerAgent(plistName);
}

void SchedulerAgentService::liveUnregister(const std::string& plistName) {
    SystemdAgentRegistry::live().unregisterAgent(plistName);
}

SchedulerAgentStatus SchedulerAgentService::activeStatus() const {
    return m_statusReader(std::string(m_scheduleProvider().plistName()));
}

SchedulerAgentStatus SchedulerAgentService::inactiveStatus() const {
    return m_statusReader(std::string(m_scheduleProvider().inactivePlistName()));
}

SchedulerAgentStatus SchedulerAgentService::reconcileRegistration(bool refreshExisting) const {
    const SchedulerSchedule schedule = m_scheduleProvider();
    const std::string active(schedule.plistName());
    const std::string inactive(schedule.inactivePlistName());

    // Only the two states that mean nothing is registered skip the unregister; unknown counts as
    // possibly registered.
    switch (m_statusReader(inactive)) {
    case SchedulerAgentStatus::enabled:
    case SchedulerAgentStatus::requiresApproval:
    case SchedulerAgentStatus::unknown:
        m_unregisterAgent(inactive);
        break;
    case SchedulerAgentStatus::notRegistered:
    case SchedulerAgentStatus::notFound:
        break;
    }

    const SchedulerAgentStatus current = m_statusReader(active);
    const bool registered =
        current == SchedulerAgentStatus::enabled || current == SchedulerAgentStatus::requiresApproval;
    // With refreshExisting a registered agent is unregistered and registered again, which rewrites
    // its unit files; without it the current status comes back untouched.
    if (registered && !refreshExisting) return current;
    if (registered) m_unregisterAgent(active);
    m_registerAgent(active);
    // Read again after registering, so the caller gets what the system reports and not what was
    // asked for.
    return m_statusReader(active);
}

} // namespace kestrovel

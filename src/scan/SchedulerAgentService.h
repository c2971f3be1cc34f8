#pragma once

// Keeps the agent that starts the helper on the active schedule registered,
// and the other schedule's agent unregistered, in one reconcile pass.

#include "scan/SchedulerAgentStatus.h"
#include "scan/SchedulerSchedule.h"

#include <functional>
#include <string>

namespace kestrovel {

class SchedulerAgentService final {
public:
    using ScheduleProvider = std::function<SchedulerSchedule()>;
    using StatusReader = std::function<SchedulerAgentStatus(const std::string& plistName)>;
    // Throw SchedulerAgentError (or any error of the platform) on failure.
    using AgentOperation = std::function<void(const std::string& plistName)>;

    SchedulerAgentService(ScheduleProvider scheduleProvider, StatusReader statusReader, AgentOperation registerAgent,
                          AgentOperation unregisterAgent);

    // The service over the system's agents (systemd user timers on Linux).
    static SchedulerAgentService live(ScheduleProvider scheduleProvider);
    static SchedulerAgentStatus liveStatus(const std::string& plistName);
    static void liveRegister(const std::string& plistName);
    static void liveUnregister(const std::string& plistName);

    SchedulerAgentStatus activeStatus() const;
    SchedulerAgentStatus inactiveStatus() const;

    // Unregisters the inactive agent when it may be registered, then
    // registers the active one unless it already is (or, with
    // refreshExisting, registers it afresh). Errors reach the caller at the
    // first failing call; earlier calls stay in effect.
    SchedulerAgentStatus reconcileRegistration(bool refreshExisting) const;

private:
    ScheduleProvider m_scheduleProvider;
    StatusReader m_statusReader;
    AgentOperation m_registerAgent;
    AgentOperation m_unregisterAgent;
};

} // namespace kestrovel

#pragma once

// The program's own view of the scheduled agent's registration.

#include "foundation/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

enum class SchedulerAgentStatus { enabled, notRegistered, requiresApproval, notFound, unknown };

std::string_view rawValue(SchedulerAgentStatus status);
// Exactly the five raw values, case-sensitive.
std::optional<SchedulerAgentStatus> schedulerAgentStatus(std::string_view raw);
std::string_view displayName(SchedulerAgentStatus status);
bool isHealthy(SchedulerAgentStatus status);

// A register or unregister call the system refused, with its own words.
class SchedulerAgentError : public Error {
public:
    // Why: the system refused the call, or there is no user service manager
    // to ask (a login without a systemd user session), which the user fixes
    // differently.
    enum class Cause { refused, noUserManager };

    explicit SchedulerAgentError(std::string text, Cause cause = Cause::refused)
        : Error("SchedulerAgentError", "failed", 0, std::move(text)), m_cause(cause) {}
    static SchedulerAgentError noUserManager() {
        return SchedulerAgentError("the systemd user manager is not reachable", Cause::noUserManager);
    }
    std::string description() const override { return text(); }
    Cause cause() const { return m_cause; }

private:
    Cause m_cause;
};

} // namespace kestrovel

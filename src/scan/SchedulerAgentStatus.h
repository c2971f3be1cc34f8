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
    explicit SchedulerAgentError(std::string text) : Error("SchedulerAgentError", "failed", 0, std::move(text)) {}
    std::string description() const override { return text(); }
};

} // namespace kestrovel

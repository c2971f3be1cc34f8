/*
 * Maps each scheduler agent status to a raw stored name and a display name through one table, and
 * parses raw names back into statuses.
 */
#include "scan/SchedulerAgentStatus.h"

namespace kestrovel {

namespace {
struct Row {
    SchedulerAgentStatus status;
    std::string_view raw;
    std::string_view display;
};
// Each enumerator has exactly one row; unknown must stay the fifth row, because row() falls back
// to kRows[4].
constexpr Row kRows[] = {
    {SchedulerAgentStatus::enabled, "enabled", "Enabled"},
    {SchedulerAgentStatus::notRegistered, "notRegistered", "Not registered"},
    {SchedulerAgentStatus::requiresApproval, "requiresApproval", "Requires approval"},
    {SchedulerAgentStatus::notFound, "notFound", "Not found"},
    {SchedulerAgentStatus::unknown, "unknown", "Unknown"},
};
const Row& row(SchedulerAgentStatus status) {
    for (const auto& r : kRows)
        if (r.status == status) return r;
    return kRows[4];
}
} // namespace

std::string_view rawValue(SchedulerAgentStatus status) {
    return row(status).raw;
}

// Any text that is not an exact raw name gives nullopt rather than unknown.
std::optional<SchedulerAgentStatus> schedulerAgentStatus(std::string_view raw) {
    for (const auto& r : kRows)
        if (r.raw == raw) return r.status;
    return std::nullopt;
}

std::string_view displayName(SchedulerAgentStatus status) {
    return row(status).display;
}

// Only enabled counts as healthy; requiresApproval and unknown do not.
bool isHealthy(SchedulerAgentStatus status) {
    return status == SchedulerAgentStatus::enabled;
}

} // namespace kestrovel

#pragma once

// The texts the popover builds around its status block: which sources a
// failed run could not read, why a run was skipped, what ran before a skip,
// and the coverage and allowance lines.

#include "app/ChannelNaming.h"
#include "foundation/store/HeartbeatRun.h"

#include <QLocale>

#include <optional>
#include <string>
#include <vector>

namespace kestrovel::MenuBarPopover {

std::string failedSourcesText(const HeartbeatRun& run, const QLocale& locale = QLocale());
std::string skipReasonText(const HeartbeatRun& run);
// `runs` newest first.
std::optional<std::string> historyLine(const std::vector<HeartbeatRun>& runs, const QLocale& locale = QLocale());

std::optional<std::string> coverageHeadline(bool statePartial, const std::optional<HeartbeatRun>& lastRun);
std::string failedSourceName(const std::optional<HeartbeatRun>& lastRun, const ChannelNaming& naming);
std::string allowanceLine(long long manualPullsRemaining);

inline constexpr const char* coverageRecoveredDetail =
    "All sources are connected now. The last check’s results may be incomplete.";

} // namespace kestrovel::MenuBarPopover

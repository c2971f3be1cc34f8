#pragma once

// Everything the run detail view shows of one run, decided without widgets.

#include "app/ChannelNaming.h"
#include "foundation/store/HeartbeatRun.h"

#include <QLocale>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovel {

struct RunDetailModel {
    std::string title;
    // Labelled values in order ("Started", "Finished", and the coverage rows
    // when the run kept them).
    std::vector<std::pair<std::string, std::string>> facts;
    // Shown instead of the coverage rows for runs that did not keep them.
    std::optional<std::string> olderRunNote;
    std::string sectionHeading;
    std::string briefText;
    bool hasBrief = false;
    std::string sentValue;
    std::string manualBriefLine;
    bool showsBriefFeedback = false;

    static constexpr const char* olderRunText = "Details aren't available for checks before 1.0";

    static RunDetailModel make(const HeartbeatRun& run, const ChannelNaming& naming, const QLocale& locale = QLocale());

    static std::string channelListText(const HeartbeatRun& run, const std::optional<std::vector<std::string>>& ids,
                                       const ChannelNaming& naming);
    static bool showsBriefFeedbackFor(const HeartbeatRun& run);
};

} // namespace kestrovel

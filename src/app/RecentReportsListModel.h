#pragma once

// What the recent reports list shows for a list of runs and an optional
// limit: the rows in the order given, the empty note, and "Show more…".

#include "foundation/store/HeartbeatRun.h"

#include <QLocale>

#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

struct RecentReportsListModel {
    struct Row {
        std::string runID;
        std::string summary;
        std::string finishedText;
        bool operator==(const Row&) const = default;
    };

    static constexpr const char* emptyNote = "No completed checks yet.";
    static constexpr const char* showMoreTitle = "Show more…";
    static constexpr const char* rowHint = "Opens check details";

    bool showsEmptyNote = false;
    std::vector<Row> rows;
    bool showsMore = false;

    bool operator==(const RecentReportsListModel&) const = default;

    // A negative limit is taken as zero.
    static RecentReportsListModel make(const std::vector<HeartbeatRun>& runs, std::optional<int> limit,
                                       const QLocale& locale = QLocale());
};

} // namespace kestrovel

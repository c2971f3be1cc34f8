/*
 * Turns a list of runs into the recent reports list's rows, kept in the given order and capped by
 * the optional limit.
 */
#include "app/RecentReportsListModel.h"

#include "uikit/RunDateText.h"

#include <algorithm>

namespace kestrovel {

RecentReportsListModel RecentReportsListModel::make(const std::vector<HeartbeatRun>& runs, std::optional<int> limit,
                                                    const QLocale& locale) {
    RecentReportsListModel model;
    model.showsEmptyNote = runs.empty();
    const std::size_t count =
        limit ? std::min(runs.size(), static_cast<std::size_t>(std::max(*limit, 0))) : runs.size();
    model.rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        model.rows.push_back({runs[i].id, runs[i].summary, RunDateText::abbreviated(runs[i].finishedAt, locale)});
    // Both flags look at all the runs, not at the rows: five runs with limit 3 give three rows and
    // Show more, while limit -2 gives no rows and no empty note.
    model.showsMore = limit && static_cast<std::size_t>(std::max(*limit, 0)) < runs.size();
    return model;
}

} // namespace kestrovel

#pragma once

// The seam between the first half of a run (gates, collection, body
// sourcing) and the steps after it: the finish of a run that has nothing to
// sort, and the hand-off of the prepared items to ranking (local pipeline,
// hosted sort, verdicts, sort-deep, rank, surface selection, delivery and the
// finishes). Each hand-off carries everything the later steps need; every
// path through a stage ends in exactly one recorded run and one status
// report, made with the runner's makeRun and reportStatus.

#include "run/FallbackSessionFlag.h"
#include "run/RunRecords.h"
#include "run/RunnerConfig.h"
#include "server/HeartbeatApiRecords.h"
#include "sources/CalendarEvent.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class ChannelBodyProviding;
class ChannelBodyDetailsProviding;
class ChannelThreadContextProviding;
class HeartbeatRunner;

// What every finish of a collected run starts from.
struct CollectedRun {
    HeartbeatRunContext context;
    std::string runID; // upper-case UUID text
    double startedAt = 0;
    RunnerConfig config;
    std::optional<std::vector<CalendarEvent>> calendarEvents;
    std::vector<ProviderResult> successfulResults;
    // In result order, without "calendar".
    std::vector<std::string> failedChannelIDs;
    int bodyFetchFailures = 0;
};

// The prepared items of a run and the state the ranking steps read.
struct RankingHandOff {
    CollectedRun run;
    std::vector<HeartbeatSortItem> sortItems;
    std::map<std::string, ChannelMetadataItem> itemsByID;
    std::map<std::string, std::shared_ptr<ChannelBodyProviding>> bodyProviders;
    std::map<std::string, std::shared_ptr<ChannelBodyDetailsProviding>> detailsProviders;
    std::map<std::string, std::shared_ptr<ChannelThreadContextProviding>> threadContextProviders;
    double readWindowEnd = 0;
    std::shared_ptr<FallbackSessionFlag> fallbackFlag;
    bool usesMorvantaSort = false;
};

class HeartbeatRunStages {
public:
    virtual ~HeartbeatRunStages() = default;
    // Nothing to sort: finish with the calendar lines alone, without a model call.
    virtual void finishWithDeterministicAlerts(HeartbeatRunner& runner, const CollectedRun& run) = 0;
    // At least one sort item: rank the items and finish the run.
    virtual void rankAndFinish(HeartbeatRunner& runner, const RankingHandOff& handOff) = 0;
};

} // namespace kestrovel

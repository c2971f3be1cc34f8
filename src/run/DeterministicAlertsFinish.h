#pragma once

// The finish of a run that has nothing to sort: no model is asked. The
// watermarks move (outside test mode), the calendar events about to start
// become the brief, and the run is recorded and reported with its own wording
// of what was delivered.

#include "run/HeartbeatRunStages.h"

namespace kestrovel {

class HeartbeatRunner;

class DeterministicAlertsFinish final {
public:
    // Returns when the run is recorded; never throws.
    static void finish(HeartbeatRunner& runner, const CollectedRun& run);

    DeterministicAlertsFinish() = delete;
};

} // namespace kestrovel

#pragma once

// What the scan core needs of the program around it: the store, the pause
// flag, the session restore and the two kinds of run. Every call blocks until
// its work is done and reports nothing: the run keeps its own record.

#include "foundation/store/HeartbeatRun.h"

namespace kestrovel {

class HeartbeatStateStore;

class ScanCoreEnvironmenting {
public:
    virtual ~ScanCoreEnvironmenting() = default;

    virtual HeartbeatStateStore& store() = 0;
    virtual bool isPaused() { return false; }
    virtual void restoreAuthSession() = 0;
    virtual void runManualScan() = 0;
    virtual void runScheduledScan(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced) = 0;
};

} // namespace kestrovel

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
    // What the restore left a run to work with.
    enum class SessionRestore {
        done,
        // No session is held and the keyring that keeps it is locked: the
        // user may well be signed in.
        keyringLocked,
    };
    virtual SessionRestore restoreAuthSession() = 0;
    virtual void runManualScan() = 0;
    virtual void runScheduledScan(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced) = 0;
};

} // namespace kestrovel

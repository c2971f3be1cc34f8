#pragma once

// What the scan core needs of the program around it: the store, the pause
// flag, the session restore and the two kinds of run. Every call blocks until
// its work is done; the run keeps its own record.

#include "foundation/store/HeartbeatRun.h"

namespace kestrovel {

class HeartbeatStateStore;

class ScanCoreEnvironmenting {
public:
    virtual ~ScanCoreEnvironmenting() = default;

    virtual HeartbeatStateStore& store() = 0;
    virtual bool isPaused() { return false; }
    // A person's check may need them to unlock the keyring that keeps the
    // session. Asked before any lock is taken: the answer can take minutes,
    // and the other program must not wait for it.
    virtual void askToUnlockKeychain() {}
    // What the restore left a run to work with.
    enum class SessionRestore {
        done,
        // The keyring that keeps the session is locked, and no session that
        // can go on without it is held: the user may well be signed in, but
        // a run would find nobody, or would have to renew a session it
        // could not store.
        keyringLocked,
    };
    virtual SessionRestore restoreAuthSession() = 0;
    virtual void runManualScan() = 0;
    // True when the run stored its record: a stop that came after it found a
    // pass that ran, not one that was cut short.
    virtual bool runScheduledScan(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced) = 0;
};

} // namespace kestrovel

#pragma once

// One program's scan composition over the stand-in services, as the
// programs build it: its own environment (a store in memory, the settings of
// a signed-in user who gave delivery consent) and the scan core over it, on
// a keychain and session lock that every program of the test shares. The
// heartbeat stand-in takes every access token the auth stand-in issues.

#include "AuthStandIn.h"
#include "HeartbeatStandIn.h"
#include "auth/AuthSession.h"
#include "scan/HeartbeatEnvironment.h"
#include "scan/ScanCore.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace kestrovel {
class Clock;
class KeychainBackend;
class Sleeper;
class SleepWakeObserver;
class UserDefaults;
} // namespace kestrovel

namespace kestrovel::test {

struct StandInScan {
    standin::AuthStandIn& auth;
    standin::HeartbeatStandIn& service;
    std::shared_ptr<KeychainBackend> keychain;
    std::shared_ptr<Clock> clock;
    std::filesystem::path home; // calendars, the session lock and the scan lock
    // The settings both programs read; null: the user's defaults under HOME.
    std::shared_ptr<UserDefaults> sharedDefaults = nullptr;
    // Where the runner learns of a wake; null: never.
    std::shared_ptr<SleepWakeObserver> sleepWake = nullptr;
    // What a browser sign-in brings back; empty: the program cannot sign in,
    // as the helper cannot.
    std::function<AuthSession()> signIn = nullptr;
    // The heartbeat client's waits between attempts; null: real ones.
    std::shared_ptr<Sleeper> serverRetrySleeper = nullptr;
    // The fixture items, and no slot claim; false: the real readers under
    // HOME, and a scheduled pass claims its slot.
    bool testMode = true;

    std::filesystem::path sessionLockPath() const { return home / "auth-session.lock"; }
    std::filesystem::path scanLockPath() const { return home / "scheduler.lock"; }
    // The tray application's (which may ask to unlock the keyring) or the
    // helper's.
    std::shared_ptr<HeartbeatEnvironment> environment(bool unlockPrompts) const;
    // The production schedule in Berlin's calendar, without an idle-sleep
    // assertion.
    std::unique_ptr<ScanCore> core(std::shared_ptr<HeartbeatEnvironment> environment) const;
};

} // namespace kestrovel::test

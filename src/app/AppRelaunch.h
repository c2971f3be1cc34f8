#pragma once

// Relaunching from a button without holding up the UI thread: the opener is
// started at once and waited for on a worker. The running instance quits
// once the opener reports the new instance started, and takes its
// single-instance channel back when it did not.

#include "onboarding/SystemSettings.h"

#include <functional>

namespace kestrovel {

struct RelaunchThreads {
    std::function<void(std::function<void()>)> runInBackground;
    std::function<void(std::function<void()>)> runOnUi;
};

// Called on the UI thread. Throws ProcessLaunchError at once, changing
// nothing, when the command names no program that can be run. Otherwise
// releases the hand-over, returns, and later runs `terminate` (success) or
// the hand-over's `reclaim` (failure, logged) on the UI thread.
void relaunchInBackground(const RelaunchCommand& command, std::function<void()> terminate,
                          InstanceHandover handover, const RelaunchThreads& threads);

} // namespace kestrovel

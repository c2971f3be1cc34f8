#pragma once

// Relaunching from a button without holding up the UI thread: the opener is
// started at once and waited for on a worker. The running instance quits
// once the opener reports the new instance started; when it did not, the
// instance takes its single-instance channel back and the window that asked
// shows the failure.

#include "onboarding/SystemSettings.h"

#include <functional>

namespace kestrovel {

struct RelaunchThreads {
    std::function<void(std::function<void()>)> runInBackground;
    std::function<void(std::function<void()>)> runOnUi;
};

// Called on the UI thread. Throws ProcessLaunchError at once, changing
// nothing, when the command names no program that can be run. Otherwise
// releases the hand-over, returns, and later runs on the UI thread either
// `terminate` (success) or the hand-over's `reclaim` and then `failed`
// (failure, also logged).
void relaunchInBackground(const RelaunchCommand& command, std::function<void()> terminate, InstanceHandover handover,
                          const RelaunchThreads& threads, std::function<void()> failed);

} // namespace kestrovel

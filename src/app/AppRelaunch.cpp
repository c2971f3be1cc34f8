#include "app/AppRelaunch.h"

#include "foundation/Log.h"
#include "platform/ProcessRunner.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace kestrovel {

void relaunchInBackground(const RelaunchCommand& command, std::function<void()> terminate, InstanceHandover handover,
                          const RelaunchThreads& threads, std::function<void()> failed) {
    // What can be known without running anything fails while the button's
    // caller can still show it.
    if (command.program.empty()) throw platform::ProcessLaunchError("no program that opens a new instance");
    if (::access(command.program.c_str(), X_OK) != 0)
        throw platform::ProcessLaunchError("the opener cannot be run: " + command.program.string());
    // Given up here, on the UI thread that owns it, before the opener runs.
    if (handover.release) handover.release();
    auto runOnUi = threads.runOnUi;
    auto reclaim = std::move(handover.reclaim);
    threads.runInBackground(
        [command, runOnUi, terminate = std::move(terminate), reclaim = std::move(reclaim), failed = std::move(failed)] {
            try {
                relaunchApp(command, [runOnUi, terminate] {
                    if (terminate) runOnUi(terminate);
                });
            } catch (const std::exception& error) {
                Log::warning(std::string("[app] relaunch failed: ") + error.what());
                runOnUi([reclaim, failed] {
                    if (reclaim) reclaim();
                    if (failed) failed();
                });
            }
        });
}

} // namespace kestrovel

// KestrovelScheduler: started by the schedule (or by the application's helper
// self-test) to run one scheduled pass, then exits. It takes no arguments and
// always exits 0: what a pass did is in its log lines and in the records it
// writes to the shared store.

#include "auth/AuthError.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "auth/SupabaseConfig.h"
#include "foundation/Calendar.h"
#include "foundation/DateKit.h"
#include "foundation/FileLogSink.h"
#include "foundation/HeartbeatRuntimeConfig.h"
#include "foundation/Log.h"
#include "run/HeartbeatRunner.h"
#include "run/ScanRunLock.h"
#include "scan/HeartbeatEnvironment.h"
#include "scan/IdleSleepPreventing.h"
#include "scan/ScanCore.h"
#include "scan/SchedulerSchedule.h"

#include <memory>
#include <string>

namespace {

using namespace kestrovel;

// The hosted-auth settings come from the enclosing application's Info.plist
// and settings; without them the helper cannot refresh a session but still
// scans (the run records what that leads to).
std::shared_ptr<SupabaseAuthClienting> makeAuthClient() {
    const auto defaults = HeartbeatRuntimeConfig::sharedDefaults();
    try {
        const SupabaseConfig config = SupabaseConfig::load(HeartbeatRuntimeConfig::defaultPlistLookup(), *defaults,
                                                           HeartbeatRuntimeConfig::defaultBuildMode());
        return std::make_shared<RefreshOnlySupabaseAuthClient>(config);
    } catch (const std::exception& e) {
        // The configuration error's own words say which key is wrong.
        const auto* authError = dynamic_cast<const AuthError*>(&e);
        const std::string reason = authError ? authError->userMessage() : localizedDescription(e);
        auto client = std::make_shared<FailingSupabaseAuthClient>(reason);
        Log::error("[scheduler] Supabase config unavailable: " + reason);
        return client;
    }
}

void runOnePass() {
    auto environment = HeartbeatEnvironment::live(makeAuthClient());
    {
        ScanCore core(environment, SchedulerSchedule::production, ScanRunLock::fileLock(ScanRunLock::defaultPath()),
                      std::make_shared<NoIdleSleepAssertion>(), [] { return date::systemNow(); },
                      [] { return Calendar::current(); });
        const ScanCoreOutcome outcome = core.runScheduledIfDue();
        Log::info("[scheduler] " + outcome.logDescription());
    }
    // Status reports and a device registration may still be on their way.
    environment->drainBackgroundWork();
}

} // namespace

int main() {
    // Nothing else ever tidies the helper's own log folder, so it applies the
    // same 14-day rule as the application each time it starts.
    FileLogSink::shared().cleanupOldFiles();
    try {
        runOnePass();
    } catch (const std::exception& e) {
        Log::error(std::string("[scheduler] pass ended by an unexpected error: ") + localizedDescription(e));
    } catch (...) {
        Log::error("[scheduler] pass ended by an unexpected error");
    }
    FileLogSink::shared().flush();
    return 0;
}

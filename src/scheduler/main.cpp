// KestrovelScheduler: started by the schedule (or by the application's helper
// self-test) to run one scheduled pass, then exits. It takes no arguments and
// always exits 0: what a pass did is in its log lines and in the records it
// writes to the shared store. SIGTERM (logout, shutdown, the self-test's
// stop), SIGINT and SIGHUP end the pass the way quitting the application
// ends its check: the run stops where it is and records nothing (a brief
// already handed to Messages still goes out, and its run is recorded), the
// log is flushed, and the exit status is still 0. The programs it starts have
// process groups of their own, so a Ctrl-C at a terminal reaches it alone; the
// stop ends every one of them but that brief's send. A second stop signal
// ends the wait for the send too, and the run is recorded with its delivery
// unconfirmed, as when the send's time-out passes; with no send under way,
// none is started after it, and the run keeps its brief as not delivered
// ("Delivery failed"), for a resend.

#include "auth/AuthError.h"
#include "auth/RefreshOnlySupabaseAuthClient.h"
#include "auth/SupabaseConfig.h"
#include "foundation/Calendar.h"
#include "foundation/DateKit.h"
#include "foundation/FileLogSink.h"
#include "foundation/HeartbeatRuntimeConfig.h"
#include "foundation/Log.h"
#include "platform/SignalName.h"
#include "platform/TaskCancellation.h"
#include "run/HeartbeatRunner.h"
#include "run/ScanRunLock.h"
#include "scan/HeartbeatEnvironment.h"
#include "scan/IdleSleepPreventing.h"
#include "scan/ScanCore.h"
#include "scan/SchedulerSchedule.h"
#include "sources/MessagesSender.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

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

// Turns the stop signals into a stop request for the pass. The signals are
// blocked in every thread (threads inherit the mask, so this must come before
// any other thread starts) and taken by one thread of ours with sigwait,
// which can do what a handler may not: log and request the stop.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&m_signals);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&m_signals, signal);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        m_watcher = std::thread([this] { watch(); });
    }
    // Later signals stay blocked, so the flush and exit that follow are not cut short.
    ~StopSignals() {
        m_finished = true;
        pthread_kill(m_watcher.native_handle(), SIGTERM);
        m_watcher.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    std::stop_token token() const { return m_stop.get_token(); }
    // What the second stop signal does (someone insists that the helper end
    // now): stop waiting for Messages. `abandon` tells whether a send was
    // under way; a second stop that came first is passed on at once.
    void onInsistence(std::function<bool()> abandon) {
        std::unique_lock lock(m_mutex);
        m_abandon = std::move(abandon);
        if (!m_insisted) return;
        const auto now = m_abandon;
        lock.unlock();
        now();
    }

private:
    void watch() {
        for (;;) {
            int signal = 0;
            if (sigwait(&m_signals, &signal) != 0) continue;
            if (m_finished) return;
            if (!m_stop.stop_requested()) {
                Log::info(std::string("[scheduler] stopping the pass on ") + platform::signalName(signal));
                m_stop.request_stop();
                continue;
            }
            std::function<bool()> abandon;
            {
                std::lock_guard lock(m_mutex);
                if (m_insisted) continue;
                m_insisted = true;
                abandon = m_abandon;
            }
            // With no send under way there is no wait to end; a send that
            // would start after this is not started.
            if (abandon && abandon())
                Log::info(std::string("[scheduler] no longer waiting for Messages on a second ") +
                          platform::signalName(signal));
        }
    }

    sigset_t m_signals;
    std::stop_source m_stop;
    std::mutex m_mutex;
    bool m_insisted = false;
    std::function<bool()> m_abandon;
    std::atomic<bool> m_finished{false};
    std::thread m_watcher;
};

void runOnePass(StopSignals& stopSignals) {
    auto environment = HeartbeatEnvironment::live(makeAuthClient());
    stopSignals.onInsistence([sender = environment->sender()] { return sender->abandonWaits(); });
    {
        ScanCore core(
            environment, SchedulerSchedule::production, ScanRunLock::fileLock(ScanRunLock::defaultPath()),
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
    StopSignals stopSignals;
    // Nothing else ever tidies the helper's own log folder, so it applies the
    // same 14-day rule as the application each time it starts.
    FileLogSink::shared().cleanupOldFiles();
    try {
        // Waits deep inside the pass (its requests, the session lock, a
        // Messages script) end when the stop is requested.
        const TaskCancellation::Scope cancellation(stopSignals.token());
        runOnePass(stopSignals);
    } catch (const std::exception& e) {
        Log::error(std::string("[scheduler] pass ended by an unexpected error: ") + logDescription(e));
    } catch (...) {
        Log::error("[scheduler] pass ended by an unexpected error");
    }
    FileLogSink::shared().flush();
    return 0;
}

/*
 * Drives one heartbeat run from its entry points through the gates (pause, kill switch, account
 * access, config, slot claim) to runAfterGates. It also supplies the records, status reports,
 * server notices and wake catch-ups that the later stages use. Each entry is counted in
 * m_inFlightCount and binds two thread-locals, the place to note a stored record and the account
 * binder, which later steps read on the same thread. Status reports and wake catch-ups run on
 * m_background. The shared Liveness block lets wake observers and retry callbacks reach the runner
 * only until endWakeCatchUps clears it, and stopping means the calling thread's task cancellation,
 * raised as RunStopped.
 */
#include "run/HeartbeatRunner.h"

#include "foundation/DateKit.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/HeartbeatRuntimeConfig.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/Clock.h"
#include "platform/MainBundle.h"
#include "platform/SleepWakeObserver.h"
#include "platform/TaskCancellation.h"
#include "run/AuditedModelCalls.h"
#include "run/RunDataHelpers.h"
#include "server/KillSwitchClient.h"
#include "server/ServerClientError.h"
#include "server/StatusReporter.h"
#include "sources/MessagesSender.h"

#include <cassert>
#include <utility>

namespace kestrovel {

namespace {

// Swift's Date.distantPast (0001-01-01T00:00:00Z): the reference time when no
// successful run was ever recorded.
constexpr double kDistantPast = -62135596800.0;

std::string wholeSeconds(double seconds) {
    // Truncates toward zero, e.g. 3599.9 gives "3599" and -1.5 gives "-1".
    return std::to_string(static_cast<long long>(seconds));
}

// Where the entry running on this thread learns that its run stored its
// record. Every step that records works on its entry's thread (readers only
// read), and a stored record is the one sure sign that the run was not cut
// short before its end.
thread_local bool* t_entryRecorded = nullptr;
// The binder of the run on this thread, for the work it hands to others.
thread_local const HeartbeatRunner::PassBinder* t_pass = nullptr;

} // namespace

std::string localizedDescription(const std::exception& error) {
    // The program's own errors give their description(); any other exception falls back to what().
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->description();
    return error.what();
}

struct HeartbeatRunner::Liveness {
    // Reached through weak pointers from wake observers and retry callbacks; `runner` is cleared
    // under `mutex`, so a callback that reads it under the lock never gets a runner past that
    // point.
    std::mutex mutex;
    HeartbeatRunner* runner = nullptr;
};

// Counts one entry for as long as it lives.
struct HeartbeatRunner::InFlight {
    explicit InFlight(HeartbeatRunner& r) : runner(r) {
        std::lock_guard lock(runner.m_inFlightLock);
        // Counts without checking, unlike tryBeginExclusiveWork, so an entry runs even while
        // others are in flight.
        ++runner.m_inFlightCount;
    }
    // The count drops through endWork even when the run throws, since this runs during unwinding.
    ~InFlight() { runner.endWork(); }
    HeartbeatRunner& runner;
};

HeartbeatRunner::HeartbeatRunner(Construction c)
    : m_providersFactory(std::move(c.providersFactory)), m_serverClient(std::move(c.serverClient)),
      m_localModelClient(std::move(c.localModelClient)), m_decisionJournal(std::move(c.decisionJournal)),
      m_sender(std::move(c.sender)), m_store(std::move(c.store)), m_configProvider(std::move(c.configProvider)),
      m_now(c.now ? std::move(c.now) : SystemClock::shared()), m_collectionFallback(c.collectionFallback),
      m_workspaceNotificationCenter(c.workspaceNotificationCenter ? std::move(c.workspaceNotificationCenter)
                                                                  : SleepWakeObserver::null()),
      m_wakeCatchUpThreshold(c.wakeCatchUpThreshold), m_killSwitchClient(std::move(c.killSwitchClient)),
      m_killSwitchObserver(std::move(c.killSwitchObserver)), m_accessStateObserver([](const ServerAccessState&) {}),
      m_iMessageDeliverySuccessHandler(std::move(c.iMessageDeliverySuccessHandler)),
      m_statusReporter(std::move(c.statusReporter)), m_stages(std::move(c.stages)),
      m_mostRecentDueSlot(c.mostRecentDueSlot ? std::move(c.mostRecentDueSlot) : DueSlotFinder(&productionDueSlot)),
      m_catchUpSession(std::move(c.catchUpSession)), m_beginPass(std::move(c.beginPass)),
      m_liveness(std::make_shared<Liveness>()) {
    // These collaborators have no fallback; the clock, the sleep/wake source and the due-slot
    // finder get defaults above, and the remaining ones are checked before use.
    assert(m_providersFactory && m_serverClient && m_sender && m_store && m_configProvider && m_killSwitchClient &&
           m_stages);
    m_liveness->runner = this;
    std::weak_ptr<Liveness> weak = m_liveness;
    // Only a weak pointer is captured, so a wake delivered after the runner's Liveness is gone
    // does nothing.
    m_wakeObserver = m_workspaceNotificationCenter->addDidWakeObserver([weak] {
        const auto liveness = weak.lock();
        if (!liveness) return;
        std::lock_guard lock(liveness->mutex);
        if (HeartbeatRunner* runner = liveness->runner) {
            // The task keeps a raw runner pointer; endWakeCatchUps clears `runner` and then closes
            // m_background, which joins the task, so the pointer is not used after the destructor
            // ends.
            runner->m_background.start([runner](std::stop_token stop) {
                // Makes the task's stop token the current cancellation, so isStopping turns true
                // inside the catch-up when drain or close asks it to stop.
                const TaskCancellation::Scope cancellation(std::move(stop));
                runner->wakeCatchUp();
            });
        }
    });
    m_sleepObserver =
        m_workspaceNotificationCenter->addWillSleepObserver([] { Log::info("[hb] system going to sleep"); });
}

HeartbeatRunner::~HeartbeatRunner() {
    // Runs before any member is destroyed, so no catch-up or status report is still using them.
    endWakeCatchUps();
}

void HeartbeatRunner::endWakeCatchUps() {
    // The optional is emptied as the observer is removed, so a second call removes nothing.
    if (m_wakeObserver) m_workspaceNotificationCenter->removeObserver(*std::exchange(m_wakeObserver, std::nullopt));
    if (m_sleepObserver) m_workspaceNotificationCenter->removeObserver(*std::exchange(m_sleepObserver, std::nullopt));
    {
        // A wake being handled right now starts its catch-up before this
        // returns, so the close below stops it too.
        std::lock_guard lock(m_liveness->mutex);
        m_liveness->runner = nullptr;
    }
    // close asks every pending task to stop and waits; afterwards a status report started by
    // m_background runs on the caller's thread.
    m_background.close();
}

double HeartbeatRunner::currentTime() const {
    return m_now->now();
}

// MARK: entry points

bool HeartbeatRunner::enter(const RunContext& context) {
    // Counts this entry for the whole call, including unwinding.
    const InFlight counted(*this);
    bool recorded = false;
    // The previous pointer is saved and restored on exit, so a nested entry on the same thread
    // notes its record in its own flag and leaves the outer one untouched.
    struct Binding {
        bool* outer;
        ~Binding() { t_entryRecorded = outer; }
    } const binding{std::exchange(t_entryRecorded, &recorded)};
    try {
        performRun(context);
    } catch (const RunStopped&) {
        Log::info("[hb] run stopped: the program is ending");
    } catch (const std::exception& e) {
        // Every step contains its own failures; this only keeps a fault in a
        // collaborator from reaching the caller.
        Log::error(std::string("[hb] run ended by an unexpected error: ") + logDescription(e));
    } catch (...) {
        Log::error("[hb] run ended by an unexpected error");
    }
    // True only when a record was stored during this entry, a recorded skip included; a paused
    // runner returns false.
    return recorded;
}

void HeartbeatRunner::runOnceNow() {
    enter(RunContext::manual());
}

bool HeartbeatRunner::runScheduled(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced) {
    return enter(RunContext::scheduled(slotAt, scheduleKind, coalesced));
}

void HeartbeatRunner::runClaimed(double slotAt, const std::string&) {
    // The claim source is not used; the run is a scheduled production slot that is not coalesced.
    enter(RunContext::scheduled(slotAt, HeartbeatScheduleKind::production, false));
}

void HeartbeatRunner::run() {
    runOnceNow();
}

bool HeartbeatRunner::tryBeginExclusiveWork() {
    // Succeeds only when nothing is counted and then counts itself as one; enter still counts
    // without checking, so this only keeps a second exclusive caller out.
    std::lock_guard lock(m_inFlightLock);
    if (m_inFlightCount != 0) return false;
    m_inFlightCount = 1;
    return true;
}

void HeartbeatRunner::endWork() {
    std::lock_guard lock(m_inFlightLock);
    // Pairs with one InFlight or one successful tryBeginExclusiveWork.
    --m_inFlightCount;
}

int HeartbeatRunner::inFlightCount() const {
    std::lock_guard lock(m_inFlightLock);
    return m_inFlightCount;
}

void HeartbeatRunner::drainBackgroundWork() {
    // Drains with the caller's cancellation, so a caller being cancelled asks every drained task
    // to stop.
    m_background.drain(false, TaskCancellation::current());
}

// MARK: observers

void HeartbeatRunner::setKillSwitchObserver(KillSwitchObserver observer) {
    // The observers are copied out under this lock and called after it is released, so an observer
    // may replace another without deadlocking.
    std::lock_guard lock(m_observerLock);
    m_killSwitchObserver = std::move(observer);
}

void HeartbeatRunner::setAccessStateObserver(AccessStateObserver observer) {
    std::lock_guard lock(m_observerLock);
    m_accessStateObserver = std::move(observer);
}

void HeartbeatRunner::setIMessageDeliverySuccessHandler(DeliverySuccessHandler handler) {
    std::lock_guard lock(m_observerLock);
    m_iMessageDeliverySuccessHandler = std::move(handler);
}

HeartbeatRunner::KillSwitchObserver HeartbeatRunner::killSwitchObserver() const {
    std::lock_guard lock(m_observerLock);
    return m_killSwitchObserver;
}

HeartbeatRunner::AccessStateObserver HeartbeatRunner::accessStateObserver() const {
    std::lock_guard lock(m_observerLock);
    return m_accessStateObserver;
}

void HeartbeatRunner::announceAccessState(const ServerAccessState& state) const {
    if (auto observer = accessStateObserver()) observer(state);
}

HeartbeatRunner::DeliverySuccessHandler HeartbeatRunner::iMessageDeliverySuccessHandler() const {
    std::lock_guard lock(m_observerLock);
    return m_iMessageDeliverySuccessHandler;
}

// MARK: gates

namespace {

// A kill-switch fetch that fails once the program is ending says nothing
// about the service, and the run ends with it: no fail-open, no failure line.
void endIfStoppedFetch() {
    if (!HeartbeatRunner::isStopping()) return;
    Log::info("[hb] kill-switch fetch " + std::string(stoppedLogDescription));
    throw RunStopped();
}

} // namespace

void HeartbeatRunner::performRun(const RunContext& context) {
    // Every request of the run, and its status report, is made as the
    // account it begins with, or not at all.
    const PassBinder pass = m_beginPass ? m_beginPass() : PassBinder{};
    // The handle the binder returns keeps the account bound until performRun returns; without a
    // binder nothing is bound.
    const std::shared_ptr<void> bound = pass ? pass() : nullptr;
    // t_pass points at this frame's `pass` and is restored on exit; reportStatus copies the binder
    // so that background reports can outlive the frame.
    struct Binding {
        const PassBinder* outer;
        ~Binding() { t_pass = outer; }
    } const binding{std::exchange(t_pass, pass ? &pass : nullptr)};
    // A paused runner returns with no record and no report.
    if (m_configProvider().isPaused) return;
    endIfStopping();
    const double startedAt = m_now->now();

    // Observers are told outside the fetch's error handling: only the fetch
    // may fail open.
    std::optional<KillSwitchState> fetched;
    try {
        fetched = m_killSwitchClient->fetchConfig();
    } catch (const KillSwitchClientError& e) {
        // Access denied with a known state is the only fetch failure that ends the run, and it
        // records a skip.
        if (e.errorKind() == KillSwitchClientError::Kind::accessDenied && e.accessState()) {
            const auto state = *e.accessState();
            if (auto observer = accessStateObserver()) observer(state);
            // notAllowlisted reads as invite-only; every other denied state reads as a paused
            // account.
            const bool invite = state.kind() == ServerAccessState::Kind::notAllowlisted;
            stopSkipped(context, startedAt, invite ? "Skipped: invite-only" : "Skipped: account paused",
                        state.popoverMessage());
            Log::info(std::string("[hb] heartbeat skipped: access denied (") +
                      (invite ? "not_allowlisted" : "account_paused") + ")");
            return;
        }
        // Throws RunStopped when stopping; otherwise the run goes on as if heartbeats were
        // enabled.
        endIfStoppedFetch();
        Log::info("[hb] kill-switch fetch failed; fail-open enabled error=" + localizedDescription(e));
    } catch (const std::exception& e) {
        endIfStoppedFetch();
        Log::info("[hb] kill-switch fetch failed; fail-open enabled error=" + localizedDescription(e));
    }
    // After a failed fetch the default enabled state applies and the access observer is not told
    // "allowed", though the kill-switch observer still is.
    const KillSwitchState killSwitch = fetched.value_or(KillSwitchState::enabled());
    if (fetched) {
        if (auto observer = accessStateObserver()) observer(ServerAccessState::allowed());
    }
    if (auto observer = killSwitchObserver()) observer(killSwitch);
    if (!killSwitch.heartbeatsEnabled) {
        stopSkipped(context, startedAt, "Skipped: kill switch active", killSwitch.killSwitchReason);
        Log::warning("[hb] heartbeat skipped: kill switch active (" +
                     killSwitch.killSwitchReason.value_or("no reason") + ")");
        Telemetry::captureOperationalFailure(
            Telemetry::Category::heartbeatKillSwitch, "active",
            killSwitch.killSwitchReason ? std::optional<std::string_view>(*killSwitch.killSwitchReason) : std::nullopt);
        return;
    }

    // The config is read again here; the earlier read was only for isPaused.
    const RunnerConfig config = m_configProvider();
    // For example, missing {"a", "b"} gives the summary "Skipped: missing a, b".
    if (const auto missing = config.missingConfig(); !missing.empty()) {
        const auto list = text::joined(missing, ", ");
        stopSkipped(context, startedAt, "Skipped: missing " + list, "Missing config: " + list);
        Log::info("heartbeat skipped: missing " + list);
        return;
    }

    // One flag per run, shared by the claim's retry callback and the hand-off, so the notices of
    // the whole run count against it.
    auto flag = std::make_shared<FallbackSessionFlag>();

    // Manual runs and test mode make no claim.
    if (context.scheduledSlotAt && !config.testMode) {
        const double slot = *context.scheduledSlotAt;
        const auto slotText = JSONCoders::iso8601String(slot);
        const auto source = context.claimSource.value_or("unknown");
        HeartbeatClaimRequest request{slot, config.deviceLabel, context.claimSource};
        try {
            const auto response =
                m_serverClient->claimHeartbeat(request, makeRetryCallback(config.userIMessageHandle, flag));
            // Only an explicit refusal skips; a thrown error lets the run go on.
            if (!response.claimed) {
                stopSkipped(context, startedAt, "Skipped: slot already claimed by another device",
                            "Slot " + slotText + " already claimed");
                Log::info("[hb] heartbeat skipped: slot already claimed " + slotText);
                return;
            }
            Log::info("[hb] heartbeat claim accepted slot=" + slotText + " source=" + source);
        } catch (const std::exception& e) {
            // A claim cut short by the stop ends the run instead of going on.
            endIfStopping();
            const auto description = localizedDescription(e);
            Log::warning("[hb] heartbeat claim failed; fail-open continuing slot=" + slotText + " source=" + source +
                         " error=" + description);
            Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatClaim, "failed", description);
            // The can't-reach notice goes out only if the retrying notice fired during this run.
            if (looksUnreachable(e)) sendCantReachMessage("claim", config.userIMessageHandle, *flag);
        }
    }

    runAfterGates(config, startedAt, context, std::move(flag), killSwitch.usesMorvantaSort());
}

bool HeartbeatRunner::looksUnreachable(const std::exception& error) {
    // Only server-client errors can count; other exceptions, and server kinds not listed, are
    // treated as reachable.
    const auto* server = dynamic_cast<const ServerClientError*>(&error);
    if (!server) return false;
    using K = ServerClientError::Kind;
    switch (server->errorKind()) {
    case K::serverError:
    case K::decoding:
    case K::transport:
    case K::unauthorized:
    case K::rateLimited:
    case K::sortUpstreamTimeout:
    case K::sortMalformedResponse:
    case K::sortDeepUpstreamTimeout:
    case K::sortDeepMalformedResponse:
    case K::rankUpstreamTimeout:
    case K::rankMalformedResponse:
        return true;
    default:
        return false;
    }
}

void HeartbeatRunner::stopSkipped(const RunContext& context, double startedAt, const std::string& summary,
                                  const std::optional<std::string>& errorMessage) {
    // A gate that saw the stop (a session restore or a kill-switch fetch cut
    // short) would otherwise record a skip the user never caused.
    endIfStopping();
    RunOutcome outcome;
    outcome.id = DeviceIdentity::newUUID();
    outcome.startedAt = startedAt;
    // Read after the stop check, so a skip is stamped only when it is recorded.
    outcome.finishedAt = m_now->now();
    outcome.status = HeartbeatRun::Status::skipped;
    outcome.summary = summary;
    outcome.errorMessage = errorMessage;
    // Skips carry no error code.
    recordAndReport(makeRun(context, outcome), context, std::nullopt);
}

// MARK: records and status

HeartbeatRun HeartbeatRunner::makeRun(const RunContext& context, const RunOutcome& o) {
    // Delivered needs success or partial, a non-empty report text and a summary other than
    // "Delivery unconfirmed"; then finishedAt doubles as the delivery time, so a partial run with
    // text and summary "3 alerts" counts as delivered.
    const bool delivered = (o.status == HeartbeatRun::Status::success || o.status == HeartbeatRun::Status::partial) &&
                           o.summary != "Delivery unconfirmed" && o.reportText && !o.reportText->empty();
    return HeartbeatRun(o.id, o.startedAt, o.finishedAt, o.status, o.summary, o.reportText, o.surfaceModel,
                        o.shadowReportText, o.shadowModel, o.shadowErrorMessage, o.inputTokensTotal,
                        o.outputTokensTotal, o.costUsd, o.errorMessage, context.scheduledSlotAt, context.triggerSource,
                        context.coalesced, context.scheduleKind,
                        context.channelsRead.value_or(std::vector<std::string>{}),
                        context.failedChannelIDs.value_or(std::vector<std::string>{}), context.readWindowStart,
                        context.readWindowEnd, delivered ? std::optional<double>(o.finishedAt) : std::nullopt);
}

void HeartbeatRunner::reportStatus(const HeartbeatRun& run, const RunContext& context,
                                   const std::optional<std::string>& errorCode) {
    if (!m_statusReporter) return;
    StatusReporter::Payload p;
    p.runId = run.id;
    p.status = std::string(HeartbeatRun::rawValue(run.status));
    // The summary is capped at 500 characters; the error message is redacted first and then capped
    // at 2000, so redaction sees the full text.
    p.summary = text::prefixCharacters(run.summary, 500);
    p.errorCode = errorCode;
    if (run.errorMessage) p.errorMessage = text::prefixCharacters(Log::redact(*run.errorMessage), 2000);
    p.startedAt = JSONCoders::iso8601String(run.startedAt);
    p.finishedAt = JSONCoders::iso8601String(run.finishedAt);
    if (context.scheduledSlotAt) p.scheduledSlotAt = JSONCoders::iso8601String(*context.scheduledSlotAt);
    p.triggerSource = context.triggerSource == HeartbeatTriggerSource::manual ? "manual" : "scheduled";
    // Zero token counts and zero cost are left out of the payload.
    if (run.inputTokensTotal >= 1) p.inputTokensTotal = run.inputTokensTotal;
    if (run.outputTokensTotal >= 1) p.outputTokensTotal = run.outputTokensTotal;
    if (run.costUsd > 0) p.costUsd = run.costUsd;
    p.deviceUUID = DeviceIdentity::installUUID();
    // "0" when the bundle has no short version string.
    p.appVersion = platform::MainBundle::infoString("CFBundleShortVersionString").value_or("0");
    p.buildMode = std::string(rawValue(HeartbeatRuntimeConfig::defaultBuildMode()));
    auto reporter = m_statusReporter;
    // Copies the binder of the run on this thread, so the report is made as the same account;
    // outside any run it is empty.
    PassBinder pass = t_pass ? *t_pass : PassBinder{};
    // The stop token is ignored, so a stop request does not cut a report short; the drain still
    // waits for it.
    m_background.start([reporter, p = std::move(p), pass = std::move(pass)](std::stop_token) {
        const std::shared_ptr<void> bound = pass ? pass() : nullptr;
        reporter->report(p);
    });
}

void HeartbeatRunner::recordAndReport(const HeartbeatRun& run, const RunContext& context,
                                      const std::optional<std::string>& errorCode) {
    try {
        m_store->recordRun(run);
        // The flag is set only once the store accepted the record.
        if (t_entryRecorded) *t_entryRecorded = true;
    } catch (...) {
        // A run that cannot be stored is still reported; the store logs nothing here by design.
    }
    // Reported whether or not storing succeeded.
    reportStatus(run, context, errorCode);
}

// MARK: stopping

bool HeartbeatRunner::isStopping() {
    // Reads the calling thread's cancellation, so it turns true only on a thread whose task has
    // been asked to stop.
    return TaskCancellation::isCancelled();
}

void HeartbeatRunner::endIfStopping() {
    if (isStopping()) throw RunStopped();
}

// MARK: server notices

bool HeartbeatRunner::isFallbackCooldownElapsed() {
    const double now = m_now->now();
    std::optional<double> last;
    try {
        last = m_store->lastFallbackAt();
    } catch (...) {
        // An unreadable store counts as elapsed, as does a store with no stamp.
        return true;
    }
    if (!last) return true;
    // For example, a stamp 100 seconds old with a longer cooldown gives false, so nothing is sent.
    return now - *last >= fallbackCooldown;
}

bool HeartbeatRunner::sendRetryingMessage(const std::string& handle) {
    if (handle.empty()) {
        Log::warning("[hb] retrying-message suppressed: no iMessage handle configured");
        return false;
    }
    if (!isFallbackCooldownElapsed()) {
        Log::info("[hb] retrying-message suppressed: fallback session active (<6h since last)");
        return false;
    }
    // What the new cooldown replaces, kept so that a stop can put it back: a
    // notice the stop kept from going out must not silence the next outage.
    std::optional<double> replaced;
    bool replacedKnown = false;
    try {
        // If this read fails, replacedKnown stays false and the new stamp cannot be undone.
        replaced = m_store->lastFallbackAt();
        replacedKnown = true;
    } catch (...) {
    }
    const double stamped = m_now->now();
    bool stampStored = false;
    try {
        // Stamped before the send, so the cooldown holds even when the send fails or hangs.
        m_store->setLastFallbackAt(stamped);
        stampStored = true;
    } catch (...) {
    }
    const auto unstamp = [&] {
        if (!stampStored || !replacedKnown) return;
        try {
            // The store is given both the stamp it should find and the value to put back.
            m_store->restoreLastFallbackAt(stamped, replaced);
        } catch (...) {
        }
    };
    // A paused runner keeps the new stamp and sends nothing.
    const bool paused = m_configProvider().isPaused;
    if (isStopping()) {
        unstamp();
        return false;
    }
    if (paused) return false;
    try {
        m_sender->send(MessagesSender::retryingServerMessage, handle, TaskCancellation::current());
    } catch (const std::exception& e) {
        // Messages was stopped with the program; that is no delivery failure.
        if (isStopping()) {
            unstamp();
            return false;
        }
        const auto description = localizedDescription(e);
        Log::warning("[hb] retrying-message delivery failed: " + description);
        Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatDelivery, "retrying_message_failed",
                                             description);
        // A real delivery failure keeps the stamp, so the cooldown still applies.
        return false;
    }
    Log::info("[hb] retrying-message delivered");
    return true;
}

void HeartbeatRunner::sendCantReachMessage(const std::string& reason, const std::string& handle,
                                           FallbackSessionFlag& session) {
    // Checked in order: the retrying notice fired this run, the can't-reach notice has not gone
    // out, a handle is set and the runner is not paused.
    if (!session.fired()) {
        Log::info("[hb] cant-reach message suppressed: retrying not fired this scan");
        return;
    }
    if (session.cantReachSent()) {
        Log::info("[hb] cant-reach message suppressed: already sent this scan");
        return;
    }
    if (handle.empty()) {
        Log::warning("[hb] cant-reach message suppressed: no iMessage handle configured");
        return;
    }
    if (m_configProvider().isPaused) return;
    try {
        m_sender->send(MessagesSender::cantReachServerMessage, handle, TaskCancellation::current());
    } catch (const std::exception& e) {
        // A send stopped with the program is neither logged nor marked.
        if (isStopping()) return;
        const auto description = localizedDescription(e);
        Log::warning("[hb] cant-reach delivery failed: " + description);
        Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatDelivery, "cant_reach_failed", description);
        return;
    }
    // Marked only after a send that did not throw, so a failed send can be tried again later in
    // the same run.
    session.setCantReachSent();
    Log::info("[hb] cant-reach delivered: reason=" + reason);
}

RetryNotification HeartbeatRunner::makeRetryCallback(const std::string& handle,
                                                     std::shared_ptr<FallbackSessionFlag> flag) {
    std::weak_ptr<Liveness> weak = m_liveness;
    // Captures a weak Liveness, a copy of the handle and the run's flag, so the callback can
    // outlive both the runner and the run.
    return [weak, handle, flag = std::move(flag)] {
        const auto liveness = weak.lock();
        if (!liveness) return;
        HeartbeatRunner* runner;
        {
            std::lock_guard lock(liveness->mutex);
            // The runner is read under the lock and used after releasing it; the comment below
            // says why it stays alive.
            runner = liveness->runner;
        }
        if (!runner) return;
        // The call is being retried because the program is ending, not
        // because the service is down: no notice, and no cooldown either.
        if (isStopping()) return;
        // The run's own flag bounds its notices to two, whatever the store
        // says about the last one: the cooldown read fails open.
        if (flag->fired()) {
            Log::info("[hb] retrying-message suppressed: already sent this scan");
            return;
        }
        // The callback runs inside one of the runner's own server calls, so a
        // runner seen alive here outlives the call.
        if (runner->sendRetryingMessage(handle)) flag->setFired();
    };
}

// MARK: hand-off helpers

HeartbeatSortRequest HeartbeatRunner::makeHostedSortRequest(const RankingHandOff& handOff) {
    HeartbeatSortRequest request;
    request.items = handOff.sortItems;
    request.userInstructions = handOff.run.config.userInstructions;
    request.events = handOff.run.calendarEvents;
    request.userName = handOff.run.config.userFirstName();
    // The run ID goes with the request, so the service sees the same ID as the local records.
    request.client_run_id = handOff.run.runID;
    return request;
}

ModelDecisionAuditContext HeartbeatRunner::hostedAuditContext(const std::string& runID, const std::string& pass) {
    return AuditedModelCalls::hostedContext(runID, pass);
}

std::optional<double> HeartbeatRunner::productionDueSlot(double now) {
    const auto day = date::localComponents(now);
    const double slot = date::fromLocalComponents(day.year, day.month, day.day, 8, 0, 0);
    // The 08:00 local slot of the current day once it has come, else nothing: 07:59 gives nothing
    // and 08:00 exactly gives the slot, and the previous day's slot is never returned.
    if (slot > now) return std::nullopt;
    return slot;
}

// MARK: wake catch-up

void HeartbeatRunner::wakeCatchUp() {
    // A paused runner does nothing and records nothing.
    if (m_configProvider().isPaused) return;
    const double now = m_now->now();
    const auto slot = m_mostRecentDueSlot(now);
    if (!slot) {
        Log::info("[hb] wake catch-up skipped; no due slot");
        return;
    }
    const auto slotText = JSONCoders::iso8601String(*slot);
    bool served = false;
    try {
        // An unreadable store counts as not served.
        served = m_store->hasCompletedScheduledSlot(*slot, HeartbeatScheduleKind::production);
    } catch (...) {
    }
    if (served) {
        Log::info("[hb] wake catch-up skipped; slot already completed slot=" + slotText);
        return;
    }
    std::optional<double> last;
    try {
        last = m_store->lastSuccessfulRun();
    } catch (...) {
    }
    // A missing or unreadable last run falls back to kDistantPast, so elapsed is huge and the
    // threshold is passed.
    const double elapsed = now - last.value_or(kDistantPast);
    // Equal to the threshold also skips: with a threshold of 3600 and a last run 3600 seconds ago
    // there is no catch-up.
    if (!(elapsed > m_wakeCatchUpThreshold)) {
        Log::info("[hb] wake catch-up skipped; within cadence elapsed=" + wholeSeconds(elapsed) +
                  "s threshold=" + wholeSeconds(m_wakeCatchUpThreshold) + "s");
        return;
    }
    // From here each return calls endWork to give the claim back.
    if (!tryBeginExclusiveWork()) {
        Log::info("[hb] wake catch-up skipped; scan already in flight");
        return;
    }
    bool sessionReady = true;
    try {
        // Without a session hook the session counts as ready, and so it does when the hook throws.
        sessionReady = !m_catchUpSession || m_catchUpSession();
    } catch (...) {
        // The restore reports its own failures; the run says what it finds.
    }
    if (!sessionReady) {
        // Nothing is recorded, sent or reported: the helper's pass, or a
        // later wake, takes the slot once the keyring can be read.
        Log::info("[hb] wake catch-up skipped; keyring locked slot=" + slotText);
        endWork();
        return;
    }
    Log::info("[hb] wake catch-up running scheduled slot=" + slotText + " elapsed=" + wholeSeconds(elapsed) + "s");
    try {
        // Runs as a coalesced production slot; t_entryRecorded is not bound on this thread, so
        // storing the record sets no flag.
        performRun(RunContext::scheduled(*slot, HeartbeatScheduleKind::production, true));
    } catch (const RunStopped&) {
        Log::info("[hb] run stopped: the program is ending");
    } catch (const std::exception& e) {
        Log::error(std::string("[hb] run ended by an unexpected error: ") + logDescription(e));
    } catch (...) {
        Log::error("[hb] run ended by an unexpected error");
    }
    // Gives the claim back after any outcome, since every exception is caught above.
    endWork();
}

} // namespace kestrovel

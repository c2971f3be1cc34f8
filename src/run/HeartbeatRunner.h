#pragma once

// The object that performs heartbeat runs. Each program creates one inside
// its scan composition root and keeps it for the life of the process. Entry
// points block until the run, its record and its status report (started in
// the background) are done; none of them throws. What happened to a run is
// known from its record in the store and from the log.
//
// A run: gates (pause, kill switch and account access, settings, slot claim)
// -> one reader thread per channel and the calendar read -> the item cap and
// body sourcing -> the stages after it (HeartbeatRunStages).

#include "inference/ModelDecisionAudit.h"
#include "run/BackgroundTasks.h"
#include "run/FallbackSessionFlag.h"
#include "run/HeartbeatRunStages.h"
#include "run/ResendError.h"
#include "run/RunRecords.h"
#include "run/RunnerConfig.h"
#include "server/HeartbeatInferenceClienting.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovel {

class ChannelProvider;
class Clock;
class HeartbeatStateStore;
class KillSwitchClienting;
struct KillSwitchState;
class ModelDecisionJournal;
class MessagesSending;
class ScanRunLock;
struct HeartbeatBlurbLocalizationItem;
class ServerAccessState;
class SleepWakeObserver;
class StatusReporter;

// Ends a run whose task has been asked to stop because the program is ending
// (Quit, SIGTERM at logout). The run's entry catches it and records nothing.
// Not a std::exception on purpose: no step may take it for a failure of its
// own and carry on.
struct RunStopped {};

class HeartbeatRunner final {
public:
    using RunContext = HeartbeatRunContext;
    using ProvidersFactory = std::function<std::vector<std::shared_ptr<ChannelProvider>>()>;
    using ConfigProvider = std::function<RunnerConfig()>;
    using KillSwitchObserver = std::function<void(const KillSwitchState&)>;
    using AccessStateObserver = std::function<void(const ServerAccessState&)>;
    using DeliverySuccessHandler = std::function<void()>;
    // The most recent due slot of the production schedule at a time, if any.
    using DueSlotFinder = std::function<std::optional<double>(double now)>;
    // Binds, on the calling thread and for as long as the returned handle
    // lives, what a run's requests are made as.
    using PassBinder = std::function<std::shared_ptr<void>()>;

    // The initializer's arguments, in its order; the last two are the seams to
    // the later run steps and to the schedule.
    struct Construction {
        ProvidersFactory providersFactory;
        std::shared_ptr<ServerClienting> serverClient;
        std::shared_ptr<HeartbeatInferenceClienting> localModelClient;
        std::shared_ptr<ModelDecisionJournal> decisionJournal;
        std::shared_ptr<MessagesSending> sender;
        std::shared_ptr<HeartbeatStateStore> store;
        ConfigProvider configProvider;
        std::shared_ptr<Clock> now;
        double collectionFallback = 3600;
        std::shared_ptr<SleepWakeObserver> workspaceNotificationCenter;
        double wakeCatchUpThreshold = 7200;
        std::shared_ptr<KillSwitchClienting> killSwitchClient;
        KillSwitchObserver killSwitchObserver;
        DeliverySuccessHandler iMessageDeliverySuccessHandler;
        std::shared_ptr<StatusReporter> statusReporter;
        std::shared_ptr<HeartbeatRunStages> stages;
        DueSlotFinder mostRecentDueSlot;
        // Reads the session before a wake catch-up, as a scheduled pass does;
        // false when the locked keyring keeps it, and the slot is left to the
        // next pass. Empty: the catch-up runs with what is held.
        std::function<bool()> catchUpSession;
        // Called as each run begins, before it reads its settings: takes the
        // account the run begins with, and returns the binder that keeps its
        // requests to that account, on the run's thread and on the threads
        // it hands work to (its status report). Empty: nothing is bound.
        std::function<PassBinder()> beginPass;
    };

    // What a finished run says about itself; the rest of its record comes
    // from the run's context.
    struct RunOutcome {
        std::string id;
        double startedAt = 0;
        double finishedAt = 0;
        HeartbeatRun::Status status = HeartbeatRun::Status::skipped;
        std::string summary;
        std::optional<std::string> reportText;
        std::int64_t inputTokensTotal = 0;
        std::int64_t outputTokensTotal = 0;
        std::optional<std::string> errorMessage;
        std::optional<std::string> surfaceModel;
        std::optional<std::string> shadowReportText;
        std::optional<std::string> shadowModel;
        std::optional<std::string> shadowErrorMessage;
        double costUsd = 0;
    };

    static constexpr int sortItemCap = 50;
    static constexpr double fallbackCooldown = 21600;
    static constexpr double calendarWindow = 86400;
    static constexpr double threadContextLookback = 86400;
    static constexpr int threadContextLimit = 20;
    static constexpr int morvantaBodyLimit = 8000;
    static constexpr const char* hostedModel = "deepseek/deepseek-v4-flash";

    // Registers the sleep and wake observations; never fails.
    explicit HeartbeatRunner(Construction construction);
    // Removes both observations, then waits for the background work (wake
    // catch-ups are asked to stop early; status reports finish).
    ~HeartbeatRunner();
    HeartbeatRunner(const HeartbeatRunner&) = delete;
    HeartbeatRunner& operator=(const HeartbeatRunner&) = delete;

    // Entry points.
    void runOnceNow();
    // True when the run stored its record. A run the program's end cut short
    // stored none; one stopped only after its record has run its course.
    bool runScheduled(double slotAt, HeartbeatScheduleKind scheduleKind, bool coalesced);
    // A production slot, not coalesced; `source` is not used.
    void runClaimed(double slotAt, const std::string& source);
    void run();

    void setKillSwitchObserver(KillSwitchObserver observer);
    void setAccessStateObserver(AccessStateObserver observer);
    // Tells the access-state observer, when one is set (outside the observer lock).
    void announceAccessState(const ServerAccessState& state) const;
    void setIMessageDeliverySuccessHandler(DeliverySuccessHandler handler);

    // Work that must not overlap a run in this process (the wake catch-up, the
    // resend): proceeds only when nothing is in flight, and then counts itself.
    bool tryBeginExclusiveWork();
    void endWork();
    int inFlightCount() const;

    // Waits for every status report and catch-up started in the background;
    // a stop of the calling task asks them to end early. Programs call it
    // before they exit.
    void drainBackgroundWork();
    // Takes no more wakes, asks the catch-ups under way to stop and waits for
    // them. For an owner whose functions the catch-ups call and which goes
    // before whoever else holds the runner.
    void endWakeCatchUps();

    // The record of a run from its context and outcome.
    static HeartbeatRun makeRun(const RunContext& context, const RunOutcome& outcome);
    // Posts the run's status in the background; returns at once.
    void reportStatus(const HeartbeatRun& run, const RunContext& context, const std::optional<std::string>& errorCode);
    // Stores the run (a store error is dropped) and reports its status.
    void recordAndReport(const HeartbeatRun& run, const RunContext& context,
                         const std::optional<std::string>& errorCode);

    // Whether the task the run works in has been asked to stop: the program
    // is ending. A call that fails then failed because of the stop, not
    // because of the service or the connection, so the run ends without a
    // record, a notice, failure telemetry or a watermark move, and the next
    // check reads the same items again.
    static bool isStopping();
    // Throws RunStopped when the program is ending.
    static void endIfStopping();

    // The server notices.
    bool isFallbackCooldownElapsed();
    bool sendRetryingMessage(const std::string& handle);
    // Sent only after the run's retrying notice, and once per run.
    void sendCantReachMessage(const std::string& reason, const std::string& handle, FallbackSessionFlag& session);
    // Whether a failed service call looks like a service that cannot be
    // reached, which is when the user is told so.
    static bool looksUnreachable(const std::exception& error);
    // The callback a server call runs once its immediate retries are used up.
    // It sends the run's retrying notice, at most once per run, and nothing
    // once the program is ending.
    RetryNotification makeRetryCallback(const std::string& handle, std::shared_ptr<FallbackSessionFlag> flag);

    // The hosted sort request of a hand-off and the audit context of its call.
    static HeartbeatSortRequest makeHostedSortRequest(const RankingHandOff& handOff);
    static ModelDecisionAuditContext hostedAuditContext(const std::string& runID, const std::string& pass);

    // What became of a brief handed to deliverBrief; the caller turns it into
    // the run record (runfinish::undeliveredRow).
    struct DeliveryOutcome {
        bool failed = false;
        std::optional<std::string> error;
        bool skippedDailyCap = false;
        bool deliveryUnknown = false;
        std::optional<std::string> blockedSummary;
        // The program was ending and no longer waited for Messages before the
        // brief was handed over: nothing went out. Not a failure of the send;
        // the run keeps the brief as not delivered, for the resend.
        bool notSentStopping = false;
        bool operator==(const DeliveryOutcome&) const = default;
    };

    using ResendError = kestrovel::ResendError;

    // The brief's lines with contact names, laid out; nothing when there is
    // nothing to send. Only `config.testMode` is read.
    std::optional<std::string> composeBriefText(const std::vector<MessagesSender::ComposeBlurb>& blurbs,
                                                const MessagesSender::HeartbeatUsage& usage,
                                                const RunnerConfig& config) const;
    // The one place a brief leaves the program: pause (read afresh), consent
    // and daily-cap gates, the send, the ledger. Never throws: it comes after
    // the watermarks moved, so whatever happens (a stop too) the brief is
    // sent or its outcome says why not, and the run records it.
    DeliveryOutcome deliverBrief(const std::string& text, const RunnerConfig& config, const RunContext& context);
    // The input of the blurb localization step for one local flag, when its
    // sort item holds Hebrew.
    static std::optional<HeartbeatBlurbLocalizationItem>
    localizationItem(const ModelFlag& flag, const std::unordered_map<std::string, HeartbeatSortItem>& sortItems);
    // Moves each result's channel watermark forward to its candidate; never
    // backwards, never throws.
    void advanceWatermarks(const std::vector<ProviderResult>& results);
    // Delivers a stored run's undelivered brief again. Throws ResendError, or
    // the store's or the kill-switch client's error unchanged.
    void resend(const std::string& runID, const ScanRunLock& lock);

    // 08:00 local time of the day of `now`, when that has come.
    static std::optional<double> productionDueSlot(double now);

    // What the later stages use.
    HeartbeatStateStore& store() const { return *m_store; }
    const std::shared_ptr<ServerClienting>& serverClient() const { return m_serverClient; }
    const std::shared_ptr<HeartbeatInferenceClienting>& localModelClient() const { return m_localModelClient; }
    const std::shared_ptr<ModelDecisionJournal>& decisionJournal() const { return m_decisionJournal; }
    const std::shared_ptr<MessagesSending>& sender() const { return m_sender; }
    RunnerConfig freshConfig() const { return m_configProvider(); }
    double currentTime() const;
    DeliverySuccessHandler iMessageDeliverySuccessHandler() const;

private:
    struct Liveness;
    struct InFlight;

    // Whether the run stored its record.
    bool enter(const RunContext& context);
    void performRun(const RunContext& context);
    void stopSkipped(const RunContext& context, double startedAt, const std::string& summary,
                     const std::optional<std::string>& errorMessage);
    void claimSlot(const RunContext& context, const RunnerConfig& config,
                   const std::shared_ptr<FallbackSessionFlag>& flag);
    void runAfterGates(const RunnerConfig& config, double startedAt, RunContext context,
                       std::shared_ptr<FallbackSessionFlag> flag, bool usesMorvantaSort);
    // Absent when the calendar was not read or the read failed; a read that
    // found nothing gives an empty list.
    std::optional<std::vector<CalendarEvent>> fetchCalendarBlurbs(const RunnerConfig& config);
    ProviderResult fetchProvider(const std::shared_ptr<ChannelProvider>& provider, double since);
    std::vector<ProviderResult> fetchAllProviders(const std::vector<std::shared_ptr<ChannelProvider>>& providers,
                                                  double fallbackStart, double readWindowEnd,
                                                  const RunContext& context);
    void sourceBodies(RankingHandOff& handOff, const std::vector<ChannelMetadataItem>& items);
    void wakeCatchUp();
    // deliverBrief without its guard; `handedOver` turns true once Messages
    // has the brief.
    DeliveryOutcome deliverThroughGates(const std::string& text, const RunnerConfig& config, const RunContext& context,
                                        bool& handedOver);

    KillSwitchObserver killSwitchObserver() const;
    AccessStateObserver accessStateObserver() const;

    ProvidersFactory m_providersFactory;
    std::shared_ptr<ServerClienting> m_serverClient;
    std::shared_ptr<HeartbeatInferenceClienting> m_localModelClient;
    std::shared_ptr<ModelDecisionJournal> m_decisionJournal;
    std::shared_ptr<MessagesSending> m_sender;
    std::shared_ptr<HeartbeatStateStore> m_store;
    ConfigProvider m_configProvider;
    std::shared_ptr<Clock> m_now;
    double m_collectionFallback;
    std::shared_ptr<SleepWakeObserver> m_workspaceNotificationCenter;
    double m_wakeCatchUpThreshold;
    std::optional<std::uint64_t> m_wakeObserver;
    std::optional<std::uint64_t> m_sleepObserver;
    mutable std::mutex m_inFlightLock;
    int m_inFlightCount = 0;
    std::shared_ptr<KillSwitchClienting> m_killSwitchClient;
    mutable std::mutex m_observerLock;
    KillSwitchObserver m_killSwitchObserver;
    AccessStateObserver m_accessStateObserver;
    DeliverySuccessHandler m_iMessageDeliverySuccessHandler;
    std::shared_ptr<StatusReporter> m_statusReporter;
    std::shared_ptr<HeartbeatRunStages> m_stages;
    DueSlotFinder m_mostRecentDueSlot;
    std::function<bool()> m_catchUpSession;
    std::function<PassBinder()> m_beginPass;
    // Late callbacks (wake, retry) reach the runner only through this, and
    // only while it says the runner is alive.
    std::shared_ptr<Liveness> m_liveness;
    BackgroundTasks m_background;
};

// The words of an error as the run logs and records them.
std::string localizedDescription(const std::exception& error);

} // namespace kestrovel

#pragma once

// The local state store `heartbeat.sqlite`, shared by both programs through
// the file alone: run history, scheduler fires, channel watermarks, runner
// state with the daily brief ledger, and the contact-name cache.
//
// One connection per store; every operation is synchronous and serialized on
// it. Writes run in one BEGIN IMMEDIATE transaction each, so the other
// program sees all of an operation or none of it, and read-modify-write
// sequences (brief ledger, feedback merge) cannot interleave across processes.

#include "foundation/store/ContactNameCacheEntry.h"
#include "foundation/store/HeartbeatRun.h"
#include "foundation/store/HeartbeatStateStoreError.h"
#include "foundation/store/SchedulerFireRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace kestrovel {

class HeartbeatStateStore final {
public:
    static constexpr int64_t runHistoryLimit = 50;
    static constexpr int64_t runHistoryMaxAgeDays = 14;
    static constexpr int64_t schedulerFireHistoryLimit = 100;
    static constexpr int64_t manualPullsPerDay = 2;
    static constexpr int64_t maxBriefsPerDay = 3;

    // Returns an open connection or throws.
    using Opener = std::function<std::unique_ptr<SQLite::Database>()>;

    // Which calendar days the brief ledger counts in: the process's local
    // time zone by default, or a named (IANA) zone.
    struct Calendar {
        std::string timeZoneID; // empty: the process's local zone

        static Calendar current() { return {}; }
        static Calendar withTimeZone(std::string id) { return {std::move(id)}; }
        // Start of the calendar day that holds `t`.
        double startOfDay(double t) const;
    };

    struct DailyBriefLedger {
        double day = 0;
        int64_t manualPulls = 0;
        int64_t briefsSent = 0;

        int64_t manualPullsRemaining() const {
            return manualPullsPerDay - manualPulls > 0 ? manualPullsPerDay - manualPulls : 0;
        }
        bool hasManualPullsRemaining() const { return manualPullsPerDay - manualPulls > 0; }
        bool isAtDailyCap() const { return briefsSent >= maxBriefsPerDay; }

        bool operator==(const DailyBriefLedger&) const = default;
    };

    // Today's slot for one brief, taken before the brief is sent.
    struct BriefReservation {
        bool granted = false;
        bool manual = false;
        // Today's ledger after the reservation: counting this brief when
        // granted, as found when refused.
        DailyBriefLedger ledger;
    };

    // Opens through `opener` and brings the schema up to date. Throws
    // HeartbeatStateStoreError (openFailed for any other failure).
    explicit HeartbeatStateStore(const Opener& opener);
    ~HeartbeatStateStore();
    HeartbeatStateStore(const HeartbeatStateStore&) = delete;
    HeartbeatStateStore& operator=(const HeartbeatStateStore&) = delete;

    // ~/Library/Application Support/app.kestrovel.mac/heartbeat.sqlite
    static Opener defaultOpener();
    // A new, private, empty in-memory database per call of the opener.
    static Opener inMemoryOpener();
    // Identifiers of the schema migrations, in the order they apply.
    static const std::vector<std::string>& migrationIdentifiers();

    // Run history, slots, feedback and delivery updates.
    void recordRun(const HeartbeatRun& run);
    std::vector<HeartbeatRun> recentRuns(int64_t limit);
    std::optional<HeartbeatRun> mostRecentRun();
    void deleteAllRuns();
    void pruneRunsOlderThanAgeCap(double now);
    bool hasCompletedScheduledSlot(double slotAt, HeartbeatScheduleKind scheduleKind);
    std::optional<HeartbeatRun> lastCompletedScheduledSlot(HeartbeatScheduleKind scheduleKind);
    std::optional<double> lastSuccessfulRun();
    // These two let SQLite::Exception through unchanged.
    void markDeliveryUnconfirmed(const HeartbeatRun& run, const std::optional<std::string>& error);
    void markRedelivered(const HeartbeatRun& run, double at);
    std::vector<BriefFeedbackKind> briefFeedbackKinds(std::string_view runID);
    void recordBriefFeedback(std::string_view runID, BriefFeedbackKind kind);

    // Scheduler fire ledger.
    void recordSchedulerFire(const SchedulerFireRecord& fire);
    void updateSchedulerFire(std::string_view id, SchedulerFireOutcome outcome, std::optional<double> selectedSlotAt,
                             bool coalesced, const std::optional<std::string>& errorMessage,
                             std::optional<double> finishedAt);
    std::vector<SchedulerFireRecord> recentSchedulerFires(int64_t limit);
    std::optional<SchedulerFireRecord> mostRecentSchedulerFire();

    // Watermarks, runner state and the daily brief ledger.
    std::optional<double> lastHeartbeatAt(std::string_view channel);
    void setLastHeartbeatAt(std::string_view channel, double at);
    std::optional<double> lastFallbackAt();
    void setLastFallbackAt(double at);
    // Puts back the time an attempt that stored `stamped` replaced (none: no
    // time at all), unless another attempt of either program has stored its
    // own since: that one's cooldown stands.
    void restoreLastFallbackAt(double stamped, std::optional<double> previous);
    DailyBriefLedger dailyBriefLedger(double now, const Calendar& calendar = Calendar::current());
    DailyBriefLedger recordBriefSent(bool manual, double now, const Calendar& calendar = Calendar::current());
    // The cap check and the count in one write transaction: counts the brief
    // (and a manual pull when `manual`) only while fewer than maxBriefsPerDay
    // are counted today, so deliveries of both programs at once never pass
    // the cap. A refusal changes nothing.
    BriefReservation reserveBrief(bool manual, double now, const Calendar& calendar = Calendar::current());
    // Gives back a granted reservation whose brief was not sent. A ledger
    // that has moved on to another day is left alone.
    void releaseBrief(const BriefReservation& reservation);

    // Contact-name cache.
    void upsertContactName(std::string_view handle, std::string_view displayName, std::string_view source,
                           double resolvedAt);
    std::optional<ContactNameCacheEntry> cachedContactName(std::string_view handle);
    std::vector<ContactNameCacheEntry> allCachedContactNames();
    ContactNameCacheStats contactNameCacheStats();
    // Forgets every cached name (the user's account is being deleted).
    void deleteAllContactNames();

private:
    static void migrate(SQLite::Database& db);

    template <class F> auto readBlock(F&& body);
    template <class F> auto writeBlock(F&& body);
    template <class F> auto writeBlockUnmapped(F&& body);

    std::mutex m_mutex;
    std::unique_ptr<SQLite::Database> m_queue;
};

} // namespace kestrovel

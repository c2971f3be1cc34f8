// The delivery end of a run: the brief's text, its delivery through Messages
// behind the pause, consent and daily-cap gates, the watermark advance that
// precedes it, and the resend of a stored brief.

#include "run/HeartbeatRunner.h"

#include "foundation/CancellationError.h"
#include "foundation/JSONCoders.h"
#include "foundation/Log.h"
#include "foundation/Telemetry.h"
#include "foundation/Text.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "inference/HeartbeatBlurbLocalizing.h"
#include "platform/Clock.h"
#include "run/BriefText.h"
#include "run/ScanRunLock.h"
#include "server/KillSwitchClient.h"
#include "sources/MessagesSender.h"

namespace kestrovel {

namespace {

constexpr const char* kPausedError = "Nothing is sent until you resume.";
constexpr const char* kPausedSummary = "Skipped: Kestrovel paused";
constexpr const char* kConsentError = "Review and accept the delivery disclosure before sending a brief.";
constexpr const char* kConsentSummary = "Delivery consent required";
constexpr const char* kUnconfirmedError = "We couldn't confirm Messages finished sending. Check Messages before "
                                          "resending \u2014 a resend could deliver a second brief.";
constexpr const char* kNotSentStoppingError = "not sent: the program was ending";

void deliveryTelemetry(std::string_view code, std::optional<std::string_view> detail = std::nullopt) {
    Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatDelivery, code, detail);
}

// The words of the exception being handled.
std::string currentErrorDescription() {
    try {
        throw;
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
        return "unknown error";
    }
}

bool isResendable(const HeartbeatRun& run) {
    const bool unconfirmed = run.status == HeartbeatRun::Status::partial && run.summary == "Delivery unconfirmed";
    const bool failed = run.status == HeartbeatRun::Status::failed && run.summary == "Delivery failed";
    return (unconfirmed || failed) && run.reportText && !run.reportText->empty();
}

} // namespace

ResendError::ResendError(Kind kind)
    : Error(
          "HeartbeatRunner.ResendError",
          [kind] {
              switch (kind) {
              case Kind::busy:
                  return "busy";
              case Kind::unavailable:
                  return "unavailable";
              case Kind::allowance:
                  return "allowance";
              case Kind::delivery:
                  return "delivery";
              }
              return "delivery";
          }(),
          static_cast<int>(kind)),
      m_errorKind(kind) {}

std::optional<std::string> HeartbeatRunner::composeBriefText(const std::vector<MessagesSender::ComposeBlurb>& blurbs,
                                                             const MessagesSender::HeartbeatUsage& usage,
                                                             const RunnerConfig& config) const {
    HeartbeatStateStore& store = *m_store;
    const auto readCache = [&store] { return store.allCachedContactNames(); };
    const auto now = [this] { return m_now->now(); };
    return BriefText::composeBriefText(blurbs, usage, config.testMode, readCache, now);
}

std::optional<HeartbeatBlurbLocalizationItem>
HeartbeatRunner::localizationItem(const ModelFlag& flag,
                                  const std::unordered_map<std::string, HeartbeatSortItem>& sortItems) {
    return BriefText::localizationItem(flag.id, flag.blurb, flag.item.sender, sortItems);
}

HeartbeatRunner::DeliveryOutcome HeartbeatRunner::deliverBrief(const std::string& text, const RunnerConfig& config,
                                                               const RunContext& context) {
    // The watermarks have moved: a throw that left here would end the run
    // without a record, and its items would never be reported.
    bool handedOver = false;
    try {
        return deliverThroughGates(text, config, context, handedOver);
    } catch (...) {
        const auto description = currentErrorDescription();
        if (handedOver) {
            // The brief is out: calling it undelivered would have the resend
            // send it a second time.
            Log::warning("[hb] delivered; a step after the send failed: " + description);
            return {};
        }
        // Nothing reached Messages: the brief stays for the resend, as after
        // a send that failed.
        Log::warning("delivery failed: " + description);
        deliveryTelemetry("failed", description);
        return {true, description, false, false, std::nullopt};
    }
}

HeartbeatRunner::DeliveryOutcome HeartbeatRunner::deliverThroughGates(const std::string& text,
                                                                      const RunnerConfig& config,
                                                                      const RunContext& context, bool& handedOver) {
    // The user may have paused since the run began: only a fresh reading counts.
    if (m_configProvider().isPaused) return {false, kPausedError, false, false, kPausedSummary};

    if (!config.imessageDeliveryConsentAccepted) {
        Log::warning("[hb] suppressed: iMessage delivery consent not accepted");
        deliveryTelemetry("consent_not_accepted");
        return {false, kConsentError, false, false, kConsentSummary};
    }

    const bool manual = context.triggerSource == HeartbeatTriggerSource::manual;
    const bool testMode = config.testMode;
    const auto calendar = HeartbeatStateStore::Calendar::current();

    // The cap check takes today's slot in the same store transaction, so a
    // delivery of the other program or thread cannot pass the check before
    // this one is counted. The slot is given back unless the brief is sent.
    struct Slot {
        HeartbeatStateStore& store;
        std::optional<HeartbeatStateStore::BriefReservation> reservation;
        bool sent = false;
        ~Slot() {
            if (sent || !reservation) return;
            try {
                store.releaseBrief(*reservation);
            } catch (const std::exception& e) {
                // Too high a count only holds a later brief back; the work goes on.
                const auto description = localizedDescription(e);
                Log::warning("[hb] brief ledger write failed: " + description);
                deliveryTelemetry("brief_ledger_write_failed", description);
            }
        }
    } slot{*m_store, std::nullopt};

    if (!testMode) {
        try {
            slot.reservation = m_store->reserveBrief(manual, m_now->now(), calendar);
        } catch (...) {
            // An unusable ledger must not cost the user a brief: it goes out
            // and is counted after the send, as far as the store allows.
        }
        if (slot.reservation && !slot.reservation->granted) {
            const auto sent = slot.reservation->ledger.briefsSent;
            Log::warning("[hb] suppressed: daily brief cap reached sent=" + std::to_string(sent) +
                         " cap=" + std::to_string(HeartbeatStateStore::maxBriefsPerDay));
            deliveryTelemetry("skipped_daily_cap");
            return {false, std::nullopt, true, false, std::nullopt};
        }
    }

    try {
        m_sender->send(text, config.userIMessageHandle);
    } catch (const CancellationError&) {
        // The program was told to stop waiting for Messages (a second stop)
        // before this brief was handed over: nothing went out. The watermarks
        // have moved, so the run must keep the brief for the resend; the stop
        // is no failure of the send: no warning, no telemetry. The slot goes
        // back with `slot`.
        Log::info("[hb] brief not sent: the program was ending; kept for a resend");
        DeliveryOutcome outcome;
        outcome.error = kNotSentStoppingError;
        outcome.notSentStopping = true;
        return outcome;
    } catch (const MessagesSenderError& e) {
        if (e.errorKind() == MessagesSenderError::Kind::timedOut) return {false, kUnconfirmedError, false, true, {}};
        throw; // a failed send, which deliverBrief reports once the slot is back
    }
    slot.sent = true;
    handedOver = true;

    const auto length = std::to_string(text::characterCount(text));
    Log::info("delivered report (" + length + " chars)");
    Log::info("[hb] delivered: body_len=" + length);

    if (!testMode) {
        try {
            const auto ledger =
                slot.reservation ? slot.reservation->ledger : m_store->recordBriefSent(manual, m_now->now(), calendar);
            Log::info("[hb] brief ledger: sent=" + std::to_string(ledger.briefsSent) +
                      " manual_pulls=" + std::to_string(ledger.manualPulls));
        } catch (const std::exception& e) {
            const auto description = localizedDescription(e);
            Log::warning("[hb] brief ledger write failed: " + description);
            deliveryTelemetry("brief_ledger_write_failed", description);
        }
    }

    if (const auto handler = iMessageDeliverySuccessHandler()) handler();
    return {};
}

void HeartbeatRunner::advanceWatermarks(const std::vector<ProviderResult>& results) {
    for (const auto& result : results) {
        const auto& channel = result.channelId;
        if (!result.watermarkCandidate) {
            Log::info("[hb] watermark unchanged channel=" + channel +
                      " reason=no-items since=" + JSONCoders::iso8601String(result.since));
            continue;
        }
        const double candidate = *result.watermarkCandidate;
        try {
            const auto stored = m_store->lastHeartbeatAt(channel);
            if (stored && candidate <= *stored) {
                Log::info("[hb] watermark unchanged channel=" + channel + " reason=candidate-not-newer current=" +
                          JSONCoders::iso8601String(*stored) + " candidate=" + JSONCoders::iso8601String(candidate));
                continue;
            }
            m_store->setLastHeartbeatAt(channel, candidate);
            Log::info("[hb] watermark advanced channel=" + channel + " at=" + JSONCoders::iso8601String(candidate));
        } catch (const std::exception& e) {
            const auto description = localizedDescription(e);
            Log::warning("[hb] watermark advance failed channel=" + channel + " error=" + description);
            Telemetry::captureOperationalFailure(Telemetry::Category::heartbeatWatermark, "advance_failed",
                                                 "channel=" + channel + ": " + description);
        }
    }
}

void HeartbeatRunner::resend(const std::string& runID, const ScanRunLock& lock) {
    if (m_configProvider().isPaused) throw ResendError::unavailable();
    if (!tryBeginExclusiveWork()) throw ResendError::busy();

    // Every exit gives the scan lock back first, then the in-flight count.
    struct Held {
        HeartbeatRunner& runner;
        std::optional<ScanRunLock::Release> release;
        ~Held() {
            if (release && *release) (*release)();
            runner.endWork();
        }
    } held{*this, std::nullopt};

    held.release = lock.acquire();
    if (!held.release) throw ResendError::busy();

    const auto runs = m_store->recentRuns(HeartbeatStateStore::runHistoryLimit);
    const HeartbeatRun* found = nullptr;
    for (const auto& run : runs) {
        if (run.id == runID) {
            found = &run;
            break;
        }
    }
    if (!found || !isResendable(*found)) throw ResendError::unavailable();
    const HeartbeatRun& run = *found;

    const RunnerConfig config = m_configProvider();
    if (!config.isSignedIn) throw ResendError::unavailable();

    if (!m_killSwitchClient->fetchConfig().heartbeatsEnabled) throw ResendError::unavailable();

    if (run.triggerSource == HeartbeatTriggerSource::manual && !config.testMode) {
        const auto ledger = m_store->dailyBriefLedger(m_now->now(), HeartbeatStateStore::Calendar::current());
        if (ledger.manualPulls >= HeartbeatStateStore::manualPullsPerDay) throw ResendError::allowance();
    }

    RunContext context;
    context.scheduledSlotAt = run.scheduledSlotAt;
    context.triggerSource = run.triggerSource;
    context.coalesced = run.coalesced;
    context.scheduleKind = run.scheduleKind;

    const auto outcome = deliverBrief(*run.reportText, config, context);
    if (outcome.deliveryUnknown) {
        m_store->markDeliveryUnconfirmed(run, outcome.error);
        throw ResendError::delivery();
    }
    if (outcome.failed || outcome.notSentStopping || outcome.blockedSummary || outcome.skippedDailyCap)
        throw ResendError::delivery();
    m_store->markRedelivered(run, m_now->now());
}

} // namespace kestrovel

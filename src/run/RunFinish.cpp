/*
 * Helpers for ending a heartbeat run. failureNotes and joinedNotes put what went wrong into one
 * summary string. undeliveredRow maps an outcome that did not deliver to a run status and texts.
 * closeRun stamps the outcome with the run's id and times, builds the record, and hands it to the
 * runner to store and report.
 */
#include "run/RunFinish.h"

#include "foundation/Log.h"
#include "foundation/Text.h"

namespace kestrovel::runfinish {

std::vector<std::string> failureNotes(const std::vector<std::string>& failedChannelIDs, int bodyFetchFailures,
                                      const std::optional<std::string>& localError) {
    std::vector<std::string> notes;
    // Each kind of failure adds at most one note, always in this order. Two failed bodies and no
    // other failure give ["2 body fetch failures"].
    if (!failedChannelIDs.empty()) notes.push_back("failed providers: " + text::joined(failedChannelIDs, ", "));
    if (bodyFetchFailures > 0)
        notes.push_back(std::to_string(bodyFetchFailures) + " body fetch failure" +
                        (bodyFetchFailures == 1 ? "" : "s"));
    if (localError) notes.push_back("local model: " + *localError);
    return notes;
}

std::optional<std::string> joinedNotes(const std::vector<std::string>& notes) {
    // No notes gives no summary at all instead of an empty string.
    if (notes.empty()) return std::nullopt;
    return text::joined(notes, "; ");
}

std::optional<DeliveryRow> undeliveredRow(const HeartbeatRunner::DeliveryOutcome& outcome) {
    using S = HeartbeatRun::Status;
    // Cases are checked in priority order: the daily cap, then a blocked summary, then unconfirmed
    // delivery, then a failed or stopped send. A delivered outcome gets no row.
    if (outcome.skippedDailyCap)
        return DeliveryRow{S::skipped, "Skipped: daily brief cap reached", "skipped_daily_cap"};
    if (outcome.blockedSummary) return DeliveryRow{S::skipped, *outcome.blockedSummary, outcome.error};
    if (outcome.deliveryUnknown) return DeliveryRow{S::partial, "Delivery unconfirmed", outcome.error};
    // A brief the program's end kept from Messages is not delivered either,
    // and stays resendable: the same row as a failed send, its own words.
    if (outcome.failed || outcome.notSentStopping)
        return DeliveryRow{S::failed, "Delivery failed", "Messages send: " + outcome.error.value_or("unknown")};
    return std::nullopt;
}

void closeRun(HeartbeatRunner& runner, const CollectedRun& run, HeartbeatRunner::RunOutcome outcome) {
    outcome.id = run.runID;
    outcome.startedAt = run.startedAt;
    outcome.finishedAt = runner.currentTime();
    // Stage usage reaches only the brief text; records never total it.
    outcome.inputTokensTotal = 0;
    outcome.outputTokensTotal = 0;
    outcome.costUsd = 0;
    const auto record = HeartbeatRunner::makeRun(run.context, outcome);
    runner.recordAndReport(record, run.context, std::nullopt);
    Log::info("heartbeat " + std::string(HeartbeatRun::rawValue(record.status)) + ": " + record.summary);
}

} // namespace kestrovel::runfinish

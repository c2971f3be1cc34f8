#include "run/DeterministicAlertsFinish.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "run/HeartbeatRunner.h"
#include "run/RunDataHelpers.h"
#include "sources/MessagesSender.h"

namespace kestrovel {

namespace {

std::string counted(std::size_t n, const char* noun) {
    return std::to_string(n) + noun + (n == 1 ? "" : "s");
}

} // namespace

std::optional<std::string> DeterministicAlertsFinish::failureNotes(const std::vector<std::string>& failedChannelIDs,
                                                                   int bodyFetchFailures) {
    std::vector<std::string> notes;
    if (!failedChannelIDs.empty()) notes.push_back("failed providers: " + text::joined(failedChannelIDs, ", "));
    if (bodyFetchFailures > 0)
        notes.push_back(counted(static_cast<std::size_t>(bodyFetchFailures), " body fetch failure"));
    if (notes.empty()) return std::nullopt;
    return text::joined(notes, "; ");
}

void DeterministicAlertsFinish::finish(HeartbeatRunner& runner, const CollectedRun& run) {
    const RunnerConfig& config = run.config;
    // The watermarks move before anything is composed, whatever delivery does.
    if (config.testMode)
        Log::info("[hb] test mode: skipping watermark advance");
    else
        runner.advanceWatermarks(run.successfulResults);

    const auto blurbs =
        rundata::deterministicBlurbs(run.calendarEvents.value_or(std::vector<CalendarEvent>{}), runner.currentTime());
    const auto reportText = MessagesSender::compose(blurbs, config.testMode, MessagesSender::HeartbeatUsage{},
                                                    [&runner] { return runner.currentTime(); });
    const auto notes = failureNotes(run.failedChannelIDs, run.bodyFetchFailures);

    HeartbeatRunner::RunOutcome outcome;
    outcome.id = run.runID;
    outcome.startedAt = run.startedAt;
    outcome.reportText = reportText;
    if (!reportText) {
        Log::info("[hb] suppressed: nothing to report");
        outcome.summary = "Nothing to report";
        outcome.status = notes ? HeartbeatRun::Status::partial : HeartbeatRun::Status::success;
        outcome.errorMessage = notes;
    } else {
        Log::info("[hb] deterministic alerts: " + std::to_string(blurbs.size()));
        const auto delivery = runner.deliverBrief(*reportText, config, run.context);
        if (delivery.skippedDailyCap) {
            outcome.summary = "Skipped: daily brief cap reached";
            outcome.status = HeartbeatRun::Status::skipped;
            outcome.errorMessage = "skipped_daily_cap";
        } else if (delivery.blockedSummary) {
            outcome.summary = *delivery.blockedSummary;
            outcome.status = HeartbeatRun::Status::skipped;
            outcome.errorMessage = delivery.error;
        } else if (delivery.deliveryUnknown) {
            outcome.summary = "Delivery unconfirmed";
            outcome.status = HeartbeatRun::Status::partial;
            outcome.errorMessage = delivery.error;
        } else if (delivery.failed) {
            outcome.summary = "Delivery failed";
            outcome.status = HeartbeatRun::Status::failed;
            outcome.errorMessage = "Messages send: " + delivery.error.value_or("unknown");
        } else {
            outcome.summary = counted(blurbs.size(), " alert");
            outcome.status = notes ? HeartbeatRun::Status::partial : HeartbeatRun::Status::success;
            outcome.errorMessage = notes;
        }
    }
    outcome.finishedAt = runner.currentTime();
    runner.recordAndReport(HeartbeatRunner::makeRun(run.context, outcome), run.context, std::nullopt);
    Log::info("heartbeat " + std::string(HeartbeatRun::rawValue(outcome.status)) + ": " + outcome.summary);
}

} // namespace kestrovel

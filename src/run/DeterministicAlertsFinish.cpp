/*
 * Finishes a run that has no sort items. Outside test mode the watermarks advance from the
 * successful provider results. The calendar events are turned into deterministic blurbs and
 * composed by MessagesSender directly, and the outcome goes to runfinish::closeRun. The status
 * starts as partial when failure notes exist and success otherwise. When delivery reports an
 * undelivered row, that row's status, summary and error replace them.
 */
#include "run/DeterministicAlertsFinish.h"

#include "foundation/Log.h"
#include "run/HeartbeatRunner.h"
#include "run/RunDataHelpers.h"
#include "run/RunFinish.h"
#include "sources/MessagesSender.h"

namespace kestrovel {

void DeterministicAlertsFinish::finish(HeartbeatRunner& runner, const CollectedRun& run) {
    const RunnerConfig& config = run.config;
    // The watermarks move before anything is composed, whatever delivery does;
    // a run the program's end has stopped moves none.
    HeartbeatRunner::endIfStopping();
    if (config.testMode)
        Log::info("[hb] test mode: skipping watermark advance");
    else
        runner.advanceWatermarks(run.successfulResults);

    // Missing calendar events count as an empty list.
    const auto blurbs =
        rundata::deterministicBlurbs(run.calendarEvents.value_or(std::vector<CalendarEvent>{}), runner.currentTime());
    // Calendar lines carry no handles: composed as they are, without the
    // contact-name pass of the ranked brief.
    const auto reportText = MessagesSender::compose(blurbs, config.testMode, MessagesSender::HeartbeatUsage{},
                                                    [&runner] { return runner.currentTime(); });
    // The notes cover the failed channels and the body-fetch failures; the third source is left
    // empty here.
    const auto notes =
        runfinish::joinedNotes(runfinish::failureNotes(run.failedChannelIDs, run.bodyFetchFailures, std::nullopt));

    HeartbeatRunner::RunOutcome outcome;
    outcome.reportText = reportText;
    outcome.status = notes ? HeartbeatRun::Status::partial : HeartbeatRun::Status::success;
    outcome.errorMessage = notes;
    // No report text means there were no lines; the run still ends with the status the notes gave
    // it.
    if (!reportText) {
        Log::info("[hb] suppressed: nothing to report");
        outcome.summary = "Nothing to report";
    } else {
        Log::info("[hb] deterministic alerts: " + std::to_string(blurbs.size()));
        const auto delivery = runner.deliverBrief(*reportText, config, run.context);
        if (const auto row = runfinish::undeliveredRow(delivery)) {
            outcome.status = row->status;
            outcome.summary = row->summary;
            outcome.errorMessage = row->error;
        } else {
            // The count of blurbs names the summary, e.g. 1 gives "1 alert" and 3 give "3 alerts".
            outcome.summary = std::to_string(blurbs.size()) + " alert" + (blurbs.size() == 1 ? "" : "s");
        }
    }
    runfinish::closeRun(runner, run, std::move(outcome));
}

} // namespace kestrovel

#pragma once

// What every finish that delivers shares: the failure notes of a run, the
// status and summary a refused, capped, unconfirmed or failed delivery gives,
// and the closing record, status report and log line.

#include "run/HeartbeatRunStages.h"
#include "run/HeartbeatRunner.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrovel::runfinish {

// "failed providers: a, b", "<n> body fetch failure[s]", "local model: <text>",
// each only when it applies, in that order.
std::vector<std::string> failureNotes(const std::vector<std::string>& failedChannelIDs, int bodyFetchFailures,
                                      const std::optional<std::string>& localError);
// The notes joined with "; ", absent when there are none.
std::optional<std::string> joinedNotes(const std::vector<std::string>& notes);

struct DeliveryRow {
    HeartbeatRun::Status status = HeartbeatRun::Status::skipped;
    std::string summary;
    std::optional<std::string> error;
};
// The row of a brief that did not go out (daily cap, blocked, unconfirmed,
// failed or not sent because the program was ending, first match wins);
// nothing when it was sent. Every row of a brief that may not have reached
// Messages keeps it resendable ("Delivery unconfirmed", "Delivery failed").
std::optional<DeliveryRow> undeliveredRow(const HeartbeatRunner::DeliveryOutcome& outcome);

// Builds the record from the run and the outcome's own fields, stores it (a
// store error is dropped), reports it and writes "heartbeat <status>: <summary>".
void closeRun(HeartbeatRunner& runner, const CollectedRun& run, HeartbeatRunner::RunOutcome outcome);

} // namespace kestrovel::runfinish

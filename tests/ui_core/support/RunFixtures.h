/*
 * Helpers that build `HeartbeatRun` values for tests. `RunFields` holds defaults for the fields
 * tests vary, and `makeRun` fills every other constructor argument with `nullopt`, zero or false.
 * `makeRuns` builds a series that differ only in id and time.
 */
#pragma once

// Heartbeat runs for the view tests, built field by field from a plain default.

#include "foundation/store/HeartbeatRun.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel::test {

struct RunFields {
    std::string id = "00000000-0000-4000-8000-000000000001";
    HeartbeatRun::Status status = HeartbeatRun::Status::success;
    std::string summary = "Brief delivered";
    std::optional<std::string> reportText;
    std::optional<std::string> errorMessage;
    std::optional<std::vector<std::string>> channelsRead;
    std::optional<std::vector<std::string>> failedChannelIDs;
    std::optional<double> readWindowStart;
    std::optional<double> readWindowEnd;
    std::optional<double> deliveredAt;
    HeartbeatTriggerSource trigger = HeartbeatTriggerSource::scheduled;
    double startedAt = 1781510400;  // 2026-06-15 08:00:00 UTC
    double finishedAt = 1781510462; // 08:01:02
};

// The positional arguments must follow the `HeartbeatRun` constructor order; the three integer
// counts are always zero.
inline HeartbeatRun makeRun(const RunFields& s) {
    return HeartbeatRun(s.id, s.startedAt, s.finishedAt, s.status, s.summary, s.reportText, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, 0, 0, 0, s.errorMessage, std::nullopt, s.trigger, false,
                        std::nullopt, s.channelsRead, s.failedChannelIDs, s.readWindowStart, s.readWindowEnd,
                        s.deliveredAt);
}
// Runs with distinct ids "…000N", newest first, each with the other fields of `fields`.
inline std::vector<HeartbeatRun> makeRuns(int count, RunFields fields = {}) {
    std::vector<HeartbeatRun> runs;
    for (int i = 0; i < count; ++i) {
        char id[40];
        // The index is zero-padded to 12 digits, so the first id matches the `RunFields` default
        // and the tenth ends in `000000000010`.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
        fields.id = id;
        runs.push_back(makeRun(fields));
        // Each later run starts and finishes an hour earlier, which keeps the list newest first.
        fields.finishedAt -= 3600;
        fields.startedAt -= 3600;
    }
    return runs;
}

} // namespace kestrovel::test

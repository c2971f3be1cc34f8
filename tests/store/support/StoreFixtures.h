#pragma once

// Builders for the store's records and raw access to a store file, so tests
// can plant rows that only older or newer builds would write.

#include "foundation/store/HeartbeatStateStore.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrovel {
// Readable failure messages for the store's records.
void PrintTo(const HeartbeatRun& run, std::ostream* os);
void PrintTo(const SchedulerFireRecord& fire, std::ostream* os);
void PrintTo(const HeartbeatStateStore::DailyBriefLedger& ledger, std::ostream* os);
} // namespace kestrovel

namespace kestrovel::test {

// A fresh upper-case UUID text, unique within the test process.
std::string newID();

// A run with every optional field filled, started at `startedAt`.
HeartbeatRun fullRun(double startedAt);
// A plain manual success started at `startedAt`, optional fields absent.
HeartbeatRun simpleRun(double startedAt, HeartbeatRun::Status status = HeartbeatRun::Status::success);
// A scheduled run of `slotAt`.
HeartbeatRun scheduledRun(double startedAt, double slotAt, HeartbeatRun::Status status,
                          HeartbeatScheduleKind kind = HeartbeatScheduleKind::production);

SchedulerFireRecord makeFire(double firedAt, SchedulerFireOutcome outcome = SchedulerFireOutcome::launched);

// The on-disk store path under the current HOME.
std::filesystem::path storeFolder();
std::filesystem::path storeFile();

// An on-disk store at `file` that skips fsync: for tests that plant rows
// through a second connection and would otherwise wait on the disk.
HeartbeatStateStore::Opener fastFileOpener(const std::filesystem::path& file, int busyTimeoutMs = 2000);

// Runs SQL statements on `file` through a connection of its own.
void execSQL(const std::filesystem::path& file, const std::string& sql);
// First column of every row of `sql`, as text ("NULL" for NULL).
std::vector<std::string> queryColumn(const std::filesystem::path& file, const std::string& sql);

// "cid|name|type|notnull|dflt|pk" lines of every store table, then
// "index|name|table|columns" lines, sorted: the schema as callers see it,
// independent of DDL spelling.
std::string schemaDump(const std::filesystem::path& file);

} // namespace kestrovel::test

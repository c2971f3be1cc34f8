/*
 * Fakes the scan environment and the idle-sleep assertion for scan-core tests. Each call is
 * written to the shared EventLog, runs an optional hook and answers with an atomic value the test
 * sets. Mutex-guarded lists keep the calls for later reads.
 */
#include "support/FakeScanEnvironment.h"

namespace kestrovel::test {

FakeScanEnvironment::FakeScanEnvironment(const HeartbeatStateStore::Opener& opener, std::shared_ptr<EventLog> log)
    : log(std::move(log)), m_store(std::make_unique<HeartbeatStateStore>(opener)) {}

ScanCoreEnvironmenting::SessionRestore FakeScanEnvironment::restoreAuthSession() {
    log->add("restore");
    if (onRestore) onRestore();
    return restoreResult.load();
}

void FakeScanEnvironment::runManualScan() {
    log->add("manual scan");
    if (onScan) onScan();
}

bool FakeScanEnvironment::runScheduledScan(double slotAt, HeartbeatScheduleKind kind, bool coalesced) {
    {
        std::lock_guard lock(m_mutex);
        // The call is recorded before the hook, which may block, so scheduledCalls already shows a
        // scan that is still in progress.
        m_scheduled.push_back({slotAt, kind, coalesced});
    }
    log->add("scheduled scan");
    if (onScan) onScan();
    return scanRecorded.load();
}

std::vector<FakeScanEnvironment::ScheduledCall> FakeScanEnvironment::scheduledCalls() const {
    std::lock_guard lock(m_mutex);
    return m_scheduled;
}

int32_t FakeIdleSleepAssertion::create(std::string_view name, uint32_t& identifier) {
    const int32_t result = status.load();
    std::lock_guard lock(m_mutex);
    m_names.emplace_back(name);
    if (result != 0) {
        log->add("assertion refused");
        return result;
    }
    // A refused create leaves `identifier` untouched and takes no number, but its name is still
    // recorded.
    identifier = m_next++;
    m_created.push_back(identifier);
    log->add("assertion " + std::to_string(identifier));
    return 0;
}

void FakeIdleSleepAssertion::release(uint32_t identifier) {
    {
        std::lock_guard lock(m_mutex);
        m_released.push_back(identifier);
    }
    log->add("release " + std::to_string(identifier));
    // The hook runs after the lock is released, so it can read released() without deadlocking on
    // the same mutex.
    if (onRelease) onRelease(identifier);
}

std::vector<std::string> FakeIdleSleepAssertion::names() const {
    std::lock_guard lock(m_mutex);
    return m_names;
}
std::vector<uint32_t> FakeIdleSleepAssertion::created() const {
    std::lock_guard lock(m_mutex);
    return m_created;
}
std::vector<uint32_t> FakeIdleSleepAssertion::released() const {
    std::lock_guard lock(m_mutex);
    return m_released;
}

} // namespace kestrovel::test

/*
 * Declares test doubles for the scan core: a ScanCoreEnvironmenting over a real
 * HeartbeatStateStore, and an idle-sleep assertion backend. Both can write to one EventLog, a
 * mutex-guarded list of strings, so a test can check the order of calls across the two fakes.
 * Tests steer the environment through public atomics and callbacks (pause, restore result, scan
 * hooks). They read back the scheduled-scan calls, which are kept under a private mutex, and the
 * assertion backend's names and identifiers.
 */
#pragma once

// A scan environment over a real store that records what the scan core asked
// of it, and an idle-sleep backend that records its assertions.

#include "foundation/store/HeartbeatStateStore.h"
#include "platform/IdleSleepAssertion.h"
#include "scan/ScanCoreEnvironmenting.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovel::test {

// One ordered list of what happened, shared by the fakes of one test.
class EventLog {
public:
    // Appends under the lock, so fakes called from the scan core's threads and from the test
    // thread can share one log.
    void add(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    // Returns a copy taken under the lock, so a caller can read it while other threads keep
    // adding.
    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    // Mutable so that the const events() can still take the lock.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class FakeScanEnvironment final : public ScanCoreEnvironmenting {
public:
    struct ScheduledCall {
        double slotAt;
        HeartbeatScheduleKind kind;
        bool coalesced;
    };

    // Both arguments have defaults; passing the same log to a FakeIdleSleepAssertion puts both
    // fakes' events in one order.
    explicit FakeScanEnvironment(const HeartbeatStateStore::Opener& opener = HeartbeatStateStore::inMemoryOpener(),
                                 std::shared_ptr<EventLog> log = std::make_shared<EventLog>());

    HeartbeatStateStore& store() override { return *m_store; }
    bool isPaused() override { return paused.load(); }
    void askToUnlockKeychain() override { log->add("ask to unlock"); }
    SessionRestore restoreAuthSession() override;
    void runManualScan() override;
    bool runScheduledScan(double slotAt, HeartbeatScheduleKind kind, bool coalesced) override;

    std::vector<ScheduledCall> scheduledCalls() const;

    // Atomic because the test may change it while the core reads it through isPaused() on another
    // thread.
    std::atomic<bool> paused{false};
    std::function<void()> onRestore;
    std::atomic<SessionRestore> restoreResult{SessionRestore::done};
    std::function<void()> onScan;
    // What the scheduled scan says of its record.
    std::atomic<bool> scanRecorded{false};
    std::shared_ptr<EventLog> log;

private:
    std::unique_ptr<HeartbeatStateStore> m_store;
    mutable std::mutex m_mutex;
    std::vector<ScheduledCall> m_scheduled;
};

class FakeIdleSleepAssertion final : public platform::IdleSleepAssertion {
public:
    explicit FakeIdleSleepAssertion(std::shared_ptr<EventLog> log = std::make_shared<EventLog>())
        : log(std::move(log)) {}
    int32_t create(std::string_view name, uint32_t& identifier) override;
    void release(uint32_t identifier) override;

    std::atomic<int32_t> status{0};
    std::function<void(uint32_t)> onRelease;
    std::shared_ptr<EventLog> log;
    std::vector<std::string> names() const;
    std::vector<uint32_t> created() const;
    std::vector<uint32_t> released() const;

private:
    mutable std::mutex m_mutex;
    uint32_t m_next = 100;
    std::vector<std::string> m_names;
    std::vector<uint32_t> m_created;
    std::vector<uint32_t> m_released;
};

} // namespace kestrovel::test

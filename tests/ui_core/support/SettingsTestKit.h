#pragma once

// What the settings tests share: a dispatch whose two queues the test drains
// by hand, and a service container stand-in over a real AppConfig whose
// settings live in a plist file under a temporary home.

#include "foundation/AppConfig.h"
#include "foundation/store/ContactNameCacheEntry.h"
#include "foundation/store/HeartbeatRun.h"
#include "foundation/store/SchedulerFireRecord.h"
#include "settings/FixtureSettingsServices.h"
#include "settings/ViewDispatch.h"
#include "support/TestSupport.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrovel::test {

// Background tasks run on real threads (or inline); UI tasks wait in a queue
// until the test, standing in for the UI thread, drains it.
class ManualDispatch {
public:
    enum class Background { inlineRun, threads };
    explicit ManualDispatch(Background mode = Background::inlineRun) : m_mode(mode) {}
    ~ManualDispatch();

    ViewDispatch dispatch();
    // Runs queued UI tasks (and those they queue) until none is left.
    int drainUi();
    // Drains until `condition` holds or `timeout` passes.
    bool drainUntil(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::size_t pendingUi() const;

private:
    Background m_mode;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ViewDispatch::Task> m_ui;
    std::vector<std::thread> m_threads;
};

using FakeSettingsServices = FixtureSettingsServices;
} // namespace kestrovel::test

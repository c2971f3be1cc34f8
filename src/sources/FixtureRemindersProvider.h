#pragma once

#include "platform/Clock.h"
#include "sources/RemindersProviding.h"

#include <memory>

namespace kestrovel {

// Fixture reminders, always with access granted.
class FixtureRemindersProvider final : public RemindersProviding {
public:
    explicit FixtureRemindersProvider(std::shared_ptr<Clock> clock = SystemClock::shared())
        : m_clock(std::move(clock)) {}

    // Every fixture reminder, whatever the window; the overdue flag is the
    // record's own, not worked out from the date.
    std::vector<ReminderItem> listDueAndOverdue(double within) override;
    EventKitPermission permissionStatus() override { return EventKitPermission::granted; }
    bool requestPermission() override { return true; }

private:
    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrovel

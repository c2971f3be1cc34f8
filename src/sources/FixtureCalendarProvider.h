#pragma once

#include "platform/Clock.h"
#include "sources/CalendarProviding.h"

#include <memory>

namespace kestrovel {

// Test mode's calendar: the fixture events, always with access granted.
class FixtureCalendarProvider final : public CalendarProviding {
public:
    explicit FixtureCalendarProvider(std::shared_ptr<Clock> clock = SystemClock::shared())
        : m_clock(std::move(clock)) {}

    // Every fixture event, whatever the window.
    std::vector<CalendarEvent> listUpcoming(double within) override;
    EventKitPermission permissionStatus() override { return EventKitPermission::granted; }
    bool requestPermission() override { return true; }

private:
    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrovel

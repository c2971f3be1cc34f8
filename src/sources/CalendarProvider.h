#pragma once

#include "sources/CalendarProviding.h"
#include "sources/EventStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

// One event as read from the store, before any filtering.
struct CalendarEventCandidate {
    std::string id;
    std::string title;
    double startDate = 0;
    double endDate = 0;
    std::optional<std::string> location;
    bool isAllDay = false;
    std::string calendarName;
    std::vector<std::string> attendeeNames;
    bool userIsDeclined = false;

    bool operator==(const CalendarEventCandidate&) const = default;
};

// Upcoming calendar events as capped CalendarEvent records; the store is
// reached only through the four functions, so the rules here run unchanged
// over any store.
class CalendarProvider final : public CalendarProviding {
public:
    using Fetcher = std::function<std::vector<CalendarEventCandidate>(double start, double end)>;
    using AuthStatusReader = std::function<EventKitPermission()>;
    using PermissionRequester = std::function<bool()>;
    using Now = std::function<double()>;

    static constexpr std::size_t maxOutboundEvents = 20;
    static constexpr std::size_t maxOutboundTitleChars = 200;
    static constexpr std::size_t maxOutboundLocationChars = 200;
    static constexpr std::size_t maxOutboundCalendarNameChars = 100;

    CalendarProvider(Fetcher fetcher, AuthStatusReader authStatusReader, PermissionRequester permissionRequester,
                     Now now);
    // The live provider over a store, with the system clock.
    explicit CalendarProvider(std::shared_ptr<EventStore> store);

    static Fetcher makeLiveFetcher(std::shared_ptr<EventStore> store);
    static AuthStatusReader makeLiveAuthStatusReader(std::shared_ptr<EventStore> store);
    static PermissionRequester makeLivePermissionRequester(std::shared_ptr<EventStore> store);
    // The store's raw authorization to a permission; write-only cannot read.
    static EventKitPermission permissionFromRaw(int raw);

    std::vector<CalendarEvent> listUpcoming(double within) override;
    EventKitPermission permissionStatus() override;
    bool requestPermission() override;

private:
    Fetcher m_fetcher;
    AuthStatusReader m_authStatusReader;
    PermissionRequester m_permissionRequester;
    Now m_now;
};

} // namespace kestrovel

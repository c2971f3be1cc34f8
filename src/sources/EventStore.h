#pragma once

// The calendar-and-reminders store behind the calendar and reminders
// providers: authorization by entity type, events in a window, incomplete
// reminders due by a date. The providers keep all filtering and formatting;
// a store only reads.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

enum class EventStoreEntity { event, reminder };

// Raw authorization values of the store, as the platform numbers them.
namespace EventStoreAuthorization {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int fullAccess = 3;
inline constexpr int writeOnly = 4;
} // namespace EventStoreAuthorization

// Participation status of an attendee; declined is the one the providers use.
inline constexpr int kParticipantStatusDeclined = 3;

struct StoreParticipant {
    std::optional<std::string> name;
    bool isCurrentUser = false;
    int participantStatus = 0;
};

struct StoreEvent {
    std::optional<std::string> eventIdentifier;
    std::optional<std::string> title;
    std::optional<double> startDate;
    std::optional<double> endDate;
    std::optional<std::string> location;
    bool isAllDay = false;
    std::optional<std::string> calendarTitle; // nothing when the event has no calendar
    std::vector<StoreParticipant> attendees;
};

struct StoreReminder {
    std::string calendarItemIdentifier;
    std::optional<std::string> title;
    std::optional<double> dueDate; // nothing when it has no due date that makes an instant
    bool isCompleted = false;
    std::optional<std::string> calendarTitle;
};

class EventStore {
public:
    virtual ~EventStore() = default;
    virtual int authorizationStatus(EventStoreEntity entity) = 0;
    // Asks for full access; true when granted.
    virtual bool requestFullAccess(EventStoreEntity entity) = 0;
    // Events of every calendar that overlap [start, end], in the store's order.
    virtual std::vector<StoreEvent> events(double start, double end) = 0;
    // Incomplete reminders of every list due by `dueEnd` (and after `dueStart` when given).
    virtual std::vector<StoreReminder> incompleteReminders(std::optional<double> dueStart, double dueEnd) = 0;
};

} // namespace kestrovel

#pragma once

// The event store on Linux: iCalendar files (.ics) under ~/Library/Calendars,
// read with libical. Events (with their recurrences) and to-dos of every file
// are the calendars and reminders lists; a file that is too large or does not
// parse is skipped with a log line.

#include "sources/EventStore.h"

#include <cstdint>
#include <filesystem>

namespace kestrovel {

class IcsEventStore final : public EventStore {
public:
    static constexpr std::uintmax_t maxFileBytes = 8 * 1024 * 1024;
    // Bounds the expansion of one recurring event.
    static constexpr int maxRecurrenceSteps = 100000;
    // Bounds all expansions of one read.
    static constexpr int maxRecurrenceStepsPerRead = 1000000;

    // ~/Library/Calendars of the current user.
    IcsEventStore();
    explicit IcsEventStore(std::filesystem::path folder);

    // A readable folder is full access; an unreadable one is denied; no folder
    // at all is not determined yet.
    int authorizationStatus(EventStoreEntity entity) override;
    // Nothing to ask on this platform: granted exactly when the folder is readable.
    bool requestFullAccess(EventStoreEntity entity) override;
    std::vector<StoreEvent> events(double start, double end) override;
    std::vector<StoreReminder> incompleteReminders(std::optional<double> dueStart, double dueEnd) override;

private:
    std::filesystem::path m_folder;
};

} // namespace kestrovel

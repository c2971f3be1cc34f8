#pragma once

#include "sources/EventKitPermission.h"
#include "sources/ReminderItem.h"

#include <vector>

namespace kestrovel {

// A reader of incomplete reminders due up to a horizon (overdue ones included).
class RemindersProviding {
public:
    virtual ~RemindersProviding() = default;
    virtual std::vector<ReminderItem> listDueAndOverdue(double within) = 0;
    virtual EventKitPermission permissionStatus() = 0;
    // Asks the user for access; true when granted. Never throws.
    virtual bool requestPermission() = 0;
};

} // namespace kestrovel

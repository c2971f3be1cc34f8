#pragma once

#include "foundation/JSONCoders.h"

#include <optional>
#include <string>

namespace kestrovel {

// One due or overdue reminder as it travels to the heartbeat service.
struct ReminderItem {
    std::string id;
    std::string title;
    std::optional<std::string> dueISO;
    bool isOverdue = false;
    std::string listName;

    bool operator==(const ReminderItem&) const = default;
};

// "dueISO" is left out when absent; every other key is always written and
// required when read (JSONDecodingError otherwise).
void to_json(Json& j, const ReminderItem& r);
void from_json(const Json& j, ReminderItem& r);

} // namespace kestrovel

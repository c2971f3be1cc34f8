/*
 * Turns the fixture reminders into reminder items, all in a list named "Test". Each is due at the
 * clock's time at the call plus the record's offset, written as ISO 8601 text.
 */
#include "sources/FixtureRemindersProvider.h"

#include "foundation/JSONCoders.h"
#include "sources/FixtureSet.h"

namespace kestrovel {

std::vector<ReminderItem> FixtureRemindersProvider::listDueAndOverdue(double) {
    const double now = m_clock->now();
    std::vector<ReminderItem> items;
    for (const auto& fixture : FixtureSet::reminders()) {
        ReminderItem item;
        item.id = fixture.id;
        item.title = fixture.title;
        item.dueISO = JSONCoders::iso8601String(now + fixture.dueOffset);
        item.isOverdue = fixture.isOverdue;
        item.listName = "Test";
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace kestrovel

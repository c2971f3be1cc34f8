#include "sources/RemindersProvider.h"

#include "foundation/DateKit.h"
#include "foundation/JSONCoders.h"
#include "foundation/Text.h"
#include "sources/CalendarProvider.h"

namespace kestrovel {

RemindersProvider::RemindersProvider(Fetcher fetcher, AuthStatusReader authStatusReader,
                                     PermissionRequester permissionRequester, Now now)
    : m_fetcher(std::move(fetcher)), m_authStatusReader(std::move(authStatusReader)),
      m_permissionRequester(std::move(permissionRequester)), m_now(std::move(now)) {}

RemindersProvider::RemindersProvider(std::shared_ptr<EventStore> store)
    : RemindersProvider(makeLiveFetcher(store), makeLiveAuthStatusReader(store), makeLivePermissionRequester(store),
                        [] { return date::systemNow(); }) {}

RemindersProvider::Fetcher RemindersProvider::makeLiveFetcher(std::shared_ptr<EventStore> store) {
    // Overdue reminders matter too: the start is never passed on.
    return [store](double /*start*/, double horizon) {
        std::vector<ReminderCandidate> out;
        for (const StoreReminder& r : store->incompleteReminders(std::nullopt, horizon)) {
            out.push_back(ReminderCandidate{r.calendarItemIdentifier, r.title.value_or(""), r.dueDate, r.isCompleted,
                                            r.calendarTitle.value_or("")});
        }
        return out;
    };
}

RemindersProvider::AuthStatusReader RemindersProvider::makeLiveAuthStatusReader(std::shared_ptr<EventStore> store) {
    // Write-only access reads nothing, so it counts as denied, as for events.
    return
        [store] { return CalendarProvider::permissionFromRaw(store->authorizationStatus(EventStoreEntity::reminder)); };
}

RemindersProvider::PermissionRequester
RemindersProvider::makeLivePermissionRequester(std::shared_ptr<EventStore> store) {
    return [store] {
        try {
            return store->requestFullAccess(EventStoreEntity::reminder);
        } catch (...) {
            return false;
        }
    };
}

std::vector<ReminderItem> RemindersProvider::listDueAndOverdue(double within) {
    const double t = m_now();
    const double horizon = t + within;
    std::vector<ReminderItem> out;
    for (const ReminderCandidate& c : m_fetcher(t, horizon)) {
        if (out.size() >= maxOutboundReminders) break;
        if (c.isCompleted || !c.dueDate || *c.dueDate > horizon) continue;
        ReminderItem r;
        r.id = c.id;
        r.title = text::prefixCharacters(c.title, maxOutboundTitleChars);
        r.dueISO = JSONCoders::iso8601String(*c.dueDate);
        r.isOverdue = *c.dueDate < t;
        r.listName = text::prefixCharacters(c.listName, maxOutboundListNameChars);
        out.push_back(std::move(r));
    }
    return out;
}

EventKitPermission RemindersProvider::permissionStatus() {
    return m_authStatusReader();
}

bool RemindersProvider::requestPermission() {
    return m_permissionRequester();
}

} // namespace kestrovel

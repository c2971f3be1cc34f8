#pragma once

#include "sources/EventStore.h"
#include "sources/RemindersProviding.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

// One reminder as read from the store, before filtering.
struct ReminderCandidate {
    std::string id;
    std::string title;
    std::optional<double> dueDate;
    bool isCompleted = false;
    std::string listName;

    bool operator==(const ReminderCandidate&) const = default;
};

// Incomplete reminders due up to a horizon, overdue ones included.
class RemindersProvider final : public RemindersProviding {
public:
    using Fetcher = std::function<std::vector<ReminderCandidate>(double start, double horizon)>;
    using AuthStatusReader = std::function<EventKitPermission()>;
    using PermissionRequester = std::function<bool()>;
    using Now = std::function<double()>;

    static constexpr std::size_t maxOutboundReminders = 20;
    static constexpr std::size_t maxOutboundTitleChars = 200;
    static constexpr std::size_t maxOutboundListNameChars = 100;

    RemindersProvider(Fetcher fetcher, AuthStatusReader authStatusReader, PermissionRequester permissionRequester,
                      Now now);
    explicit RemindersProvider(std::shared_ptr<EventStore> store);

    static Fetcher makeLiveFetcher(std::shared_ptr<EventStore> store);
    static AuthStatusReader makeLiveAuthStatusReader(std::shared_ptr<EventStore> store);
    static PermissionRequester makeLivePermissionRequester(std::shared_ptr<EventStore> store);

    std::vector<ReminderItem> listDueAndOverdue(double within) override;
    EventKitPermission permissionStatus() override;
    bool requestPermission() override;

private:
    Fetcher m_fetcher;
    AuthStatusReader m_authStatusReader;
    PermissionRequester m_permissionRequester;
    Now m_now;
};

} // namespace kestrovel

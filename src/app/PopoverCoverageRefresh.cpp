/*
 * Chains three row-model refreshes and then a permission read on a worker. Each callback is tagged
 * with a generation number, so a newer start or a cancel quietly drops late callbacks. Every row
 * change and the final result reach the single observer through changed(), and sourceCoverageCheck
 * reads the combined result.
 */
#include "app/PopoverCoverageRefresh.h"

#include "settings/ChannelDescriptor.h"
#include "settings/ChannelStatusResolver.h"

namespace kestrovel {

PopoverCoverageRefresh::PopoverCoverageRefresh(Dependencies d)
    : m_readCalendarPermission(std::move(d.calendarPermission)), m_dispatch(d.dispatch),
      m_mail(std::move(d.providers.mail), d.dispatch), m_messages(std::move(d.providers.messages), d.dispatch),
      m_notifications(std::move(d.providers.notifications), d.dispatch) {
    // Row changes are forwarded to the observer. The casts let one loop hold the three row models
    // as their common base.
    for (SourceRowModel* row : {static_cast<SourceRowModel*>(&m_mail), static_cast<SourceRowModel*>(&m_messages),
                                static_cast<SourceRowModel*>(&m_notifications)})
        row->addObserver([this] { changed(); });
}

void PopoverCoverageRefresh::changed() {
    if (m_observer) m_observer();
}

void PopoverCoverageRefresh::start(bool statePartial) {
    // Bumping the generation turns every callback of an earlier chain into a no-op. The result is
    // cleared and announced before the partial test, so a state that is not partial also resets
    // it.
    const std::uint64_t generation = ++m_generation;
    m_coverageChecked = false;
    changed();
    if (!statePartial) return;
    // One probe after the other; a newer refresh or a cancel ends the chain.
    m_mail.refresh([this, generation] {
        if (generation != m_generation) return;
        m_messages.refresh([this, generation] {
            if (generation != m_generation) return;
            m_notifications.refresh([this, generation] {
                if (generation == m_generation) finish(generation);
            });
        });
    });
}

void PopoverCoverageRefresh::finish(std::uint64_t generation) {
    // The worker uses only these copies. alive lets the UI callback tell whether this object is
    // gone before it reads m_generation.
    auto read = m_readCalendarPermission;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, read, ui, alive, generation] {
        // Without a reader, the permission stays notDetermined.
        const EventKitPermission permission = read ? read() : EventKitPermission::notDetermined;
        ui([this, alive, generation, permission] {
            if (alive.expired() || generation != m_generation) return;
            m_calendarPermission = permission;
            m_coverageChecked = true;
            changed();
        });
    });
}

void PopoverCoverageRefresh::cancel() {
    // Only the generation moves, so the last result and the row states stay as they were.
    ++m_generation;
}

bool PopoverCoverageRefresh::sourceCoverageCheck() const {
    if (!m_coverageChecked) return false;
    const ChannelStatusResolver resolver{m_mail.state(), m_messages.state(), m_calendarPermission,
                                         m_notifications.state()};
    // Any free channel that is not connectedHealthy fails the check.
    for (const auto& channel : ChannelDescriptor::freeChannels())
        if (resolver.status(channel) != ChannelStatus::connectedHealthy) return false;
    return true;
}

} // namespace kestrovel

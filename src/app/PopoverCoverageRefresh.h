#pragma once

// The popover's second look at the local sources after a check with
// incomplete coverage: while the popover shows the partial state it probes
// Mail, then Messages, then notifications through their row models, then
// reads the calendar permission, all off the UI thread. Once every local
// channel reads connected the popover says the sources are back instead of
// offering to fix one.

#include "settings/SourceRowModel.h"
#include "settings/ViewDispatch.h"
#include "sources/EventKitPermission.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrovel {

class PopoverCoverageRefresh {
public:
    struct Dependencies {
        SourceProviders providers;
        // Blocking; called on a worker.
        std::function<EventKitPermission()> calendarPermission;
        ViewDispatch dispatch;
    };

    explicit PopoverCoverageRefresh(Dependencies dependencies);

    // Called on the UI thread whenever coverageChecked() or a row changes.
    void setObserver(std::function<void()> observer) { m_observer = std::move(observer); }

    // A new refresh for the popover's current state: it forgets the previous
    // result and ends any refresh still under way. Nothing is probed unless
    // the state is partial.
    void start(bool statePartial);
    // The popover left the screen: a refresh under way publishes nothing more.
    void cancel();

    bool coverageChecked() const { return m_coverageChecked; }
    // Every local channel of the catalogue reads connected (Calendar: access
    // granted), as of the last finished refresh; false before one finished.
    bool sourceCoverageCheck() const;

    const SourceRowModel& mail() const { return m_mail; }
    const SourceRowModel& messages() const { return m_messages; }
    const SourceRowModel& notifications() const { return m_notifications; }
    EventKitPermission calendarPermission() const { return m_calendarPermission; }

private:
    void changed();
    void finish(std::uint64_t generation);

    std::function<EventKitPermission()> m_readCalendarPermission;
    ViewDispatch m_dispatch;
    AppleMailRowModel m_mail;
    IMessageRowModel m_messages;
    NotificationsRowModel m_notifications;
    EventKitPermission m_calendarPermission = EventKitPermission::notDetermined;
    bool m_coverageChecked = false;
    std::uint64_t m_generation = 0;
    std::function<void()> m_observer;
    Liveness m_alive;
};

} // namespace kestrovel

#pragma once

// The Connections pane without its widgets: the four local sources with one
// status word each, the delivery destination being edited, and the actions
// that save it or hand a test delivery to the onboarding window.

#include "settings/ChannelStatusResolver.h"
#include "settings/ModelObservers.h"
#include "settings/SettingsServices.h"
#include "settings/SourceRowModel.h"
#include "settings/ViewDispatch.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrovel {

struct ChannelDescriptor;

class ConnectionsPaneModel : public ModelObservers {
public:
    using Providers = SourceProviders;
    ConnectionsPaneModel(SettingsServices& services, ViewDispatch dispatch);
    ConnectionsPaneModel(SettingsServices& services, ViewDispatch dispatch, Providers providers);

    const SourceRowModel& mail() const { return m_mail; }
    const SourceRowModel& messages() const { return m_messages; }
    const SourceRowModel& notifications() const { return m_notifications; }
    EventKitPermission calendarPermission() const { return m_calendarPermission; }

    // "Connected", "Failing", "Not connected"; Calendar reads "Optional"
    // until access is granted.
    std::string statusWord(const ChannelDescriptor& channel) const;
    ChannelStatusResolver resolver() const;

    // Mail, then Messages, then notifications, then the calendar permission;
    // each row is published as its own reading finishes. `done` after the last.
    void refreshStatuses(std::function<void()> done = {});

    const std::string& destination() const { return m_destination; }
    void setDestination(std::string text);
    bool showsInvalidDestination() const;
    bool canSaveDestination() const;
    bool canTestDelivery() const;
    bool showsDeliveryUnverified() const;
    void saveDestination();
    void testDelivery();

    static constexpr const char* invalidDestinationText = "Enter a complete email or a phone number with country code.";

private:
    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    AppleMailRowModel m_mail;
    IMessageRowModel m_messages;
    NotificationsRowModel m_notifications;
    EventKitPermission m_calendarPermission = EventKitPermission::notDetermined;
    std::string m_destination;
    // Decided once per edit: the view asks more than once per keystroke.
    bool m_destinationValid = false;
    Liveness m_alive;
    // The saved destination and its flags change from other windows too.
    ServicesSubscription m_subscription;
};

} // namespace kestrovel

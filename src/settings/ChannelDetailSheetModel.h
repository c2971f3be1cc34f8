#pragma once

// One local source's detail sheet without its widgets: whether it can be read
// now, when a run last read it, the controls that lead to the access it
// needs, and the re-check (with the Messages Automation probe on request).

#include "settings/ChannelDescriptor.h"
#include "settings/ModelObservers.h"
#include "settings/SourceRowModel.h"
#include "settings/ViewDispatch.h"
#include "sources/EventKitPermission.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class SettingsServices;

class ChannelDetailSheetModel : public ModelObservers {
public:
    using Providers = SourceProviders;

    ChannelDetailSheetModel(ChannelDescriptor descriptor, SettingsServices& services, ViewDispatch dispatch);
    ChannelDetailSheetModel(ChannelDescriptor descriptor, SettingsServices& services, ViewDispatch dispatch,
                            Providers providers);

    const ChannelDescriptor& descriptor() const { return m_descriptor; }
    const SourceRowModel& mail() const { return m_mail; }
    const SourceRowModel& messages() const { return m_messages; }
    const SourceRowModel& notifications() const { return m_notifications; }
    EventKitPermission calendarPermission() const { return m_calendarPermission; }
    bool busy() const { return m_busy > 0; }
    const std::string& automation() const { return m_automation; }
    const std::optional<std::string>& errorText() const { return m_errorText; }
    bool relaunchAsked() const { return m_relaunch; }

    std::string permissionText() const;
    // Capitalised word by word, as the sheet shows it.
    std::string shownPermissionText() const;
    std::string shownAutomation() const;
    // The end of the newest run that lists this channel among those read.
    std::optional<double> lastSuccessfulRead() const;

    bool isCalendar() const { return m_descriptor.id == "calendar"; }
    bool showsMailAccountHint() const;
    bool showsAutomation() const { return m_descriptor.id == "imessage"; }

    // Shown: the stored Automation result, then one refresh without the probe.
    void appear();
    // The three rows one after another, the calendar permission, then (only
    // on the Messages sheet and when asked) the Automation probe.
    void refresh(bool probeAutomation, std::function<void()> done = {});
    void allowCalendar();
    void askRelaunch() { m_relaunch = true, changed(); }
    void cancelRelaunch() { m_relaunch = false, changed(); }
    void confirmRelaunch();

    void openFullDiskAccess();
    void openCalendarSettings();
    void openAutomationSettings();
    void openInternetAccounts();
    void openMessages();

    static constexpr const char* note = "Unavailable sources do not stop other readable sources from being checked.";
    static constexpr const char* relaunchFailedText = "Couldn\xE2\x80\x99t relaunch. Quit and reopen Kestrovel.";
    static constexpr const char* automationDeniedText =
        "Enable Messages under Kestrovel in Automation settings, then check again.";
    static constexpr const char* automationUnknownText = "Open Messages and check your sign-in, then try again.";

private:
    void probeAutomation(std::function<void()> finish);

    ChannelDescriptor m_descriptor;
    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    AppleMailRowModel m_mail;
    IMessageRowModel m_messages;
    NotificationsRowModel m_notifications;
    EventKitPermission m_calendarPermission = EventKitPermission::notDetermined;
    int m_busy = 0;
    std::string m_automation = "unknown";
    std::optional<std::string> m_errorText;
    bool m_relaunch = false;
    Liveness m_alive;
};

} // namespace kestrovel

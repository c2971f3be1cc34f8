/*
 * Drives one channel's detail sheet. It owns the three local source rows, and any change in them
 * re-publishes this model. A refresh walks the rows one after another, reads the calendar
 * permission on the background queue and, on the Messages sheet when asked, probes Automation.
 * Each background step hops back through the UI dispatch and checks a liveness watch before
 * touching state, and a busy counter stays raised while the chain runs.
 */
#include "settings/ChannelDetailSheetModel.h"

#include "foundation/AppConfig.h"
#include "foundation/store/HeartbeatRun.h"
#include "settings/SettingsServices.h"
#include "settings/ViewText.h"
#include "sources/MessagesSender.h"

#include <algorithm>

namespace kestrovel {

ChannelDetailSheetModel::ChannelDetailSheetModel(ChannelDescriptor descriptor, SettingsServices& services,
                                                 ViewDispatch dispatch)
    : ChannelDetailSheetModel(std::move(descriptor), services, dispatch,
                              SourceProviders::forHome(services.homeDirectory())) {}

ChannelDetailSheetModel::ChannelDetailSheetModel(ChannelDescriptor descriptor, SettingsServices& services,
                                                 ViewDispatch dispatch, Providers providers)
    : m_descriptor(std::move(descriptor)), m_services(services), m_dispatch(dispatch),
      m_mail(std::move(providers.mail), dispatch), m_messages(std::move(providers.messages), dispatch),
      m_notifications(std::move(providers.notifications), dispatch) {
    // Each row's own notifications are forwarded as a change of this model, so views need observe
    // only the sheet.
    for (SourceRowModel* row : {static_cast<SourceRowModel*>(&m_mail), static_cast<SourceRowModel*>(&m_messages),
                                static_cast<SourceRowModel*>(&m_notifications)})
        row->addObserver([this] { changed(); });
}

std::string ChannelDetailSheetModel::permissionText() const {
    // Only the three row-backed ids pick a row; calendar and any other id fall through to the
    // calendar permission text.
    const SourceRowModel* row = nullptr;
    if (m_descriptor.id == "apple_mail")
        row = &m_mail;
    else if (m_descriptor.id == "imessage")
        row = &m_messages;
    else if (m_descriptor.id == "notifications")
        row = &m_notifications;
    if (row) {
        // A locked row is shown with its own fixed text rather than the row's status text.
        if (row->state().kind == SourceRowState::Kind::locked) return "Granted \xC2\xB7 temporarily busy";
        return row->statusText();
    }
    return m_calendarPermission == EventKitPermission::granted ? "Granted" : "Optional \xC2\xB7 not granted";
}

std::string ChannelDetailSheetModel::shownPermissionText() const {
    return viewtext::capitalizedWords(permissionText());
}

std::string ChannelDetailSheetModel::shownAutomation() const {
    return viewtext::capitalizedWords(m_automation);
}

std::optional<double> ChannelDetailSheetModel::lastSuccessfulRead() const {
    // Walks the runs in the order the services return them and stops at the first one listing this
    // id. Runs with no channelsRead list are skipped, and no match gives nullopt.
    for (const auto& run : m_services.recentRuns()) {
        if (!run.channelsRead) continue;
        const auto& read = *run.channelsRead;
        if (std::find(read.begin(), read.end(), m_descriptor.id) != read.end()) return run.finishedAt;
    }
    return std::nullopt;
}

bool ChannelDetailSheetModel::showsMailAccountHint() const {
    return m_descriptor.id == "apple_mail" && m_mail.state().kind == SourceRowState::Kind::notConfigured;
}

void ChannelDetailSheetModel::appear() {
    // The stored result is a settings-file read: done off the UI thread too.
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive] {
        std::string stored = services->config().automationLastKnown();
        ui([this, alive, stored] {
            if (alive.expired()) return;
            m_automation = stored;
            changed();
            refresh(false);
        });
    });
}

void ChannelDetailSheetModel::refresh(bool probe, std::function<void()> done) {
    // A counter rather than a flag: overlapping refreshes each add one, so two calls leave busy()
    // true until both finish.
    ++m_busy;
    changed();
    auto alive = m_alive.watch();
    auto finish = [this, alive, done] {
        // Once the watch has expired, neither the counter nor done is touched.
        if (alive.expired()) return;
        --m_busy;
        changed();
        if (done) done();
    };
    // The nested callbacks make the rows refresh strictly one after another.
    m_mail.refresh([this, probe, finish]() {
        m_messages.refresh([this, probe, finish]() {
            m_notifications.refresh([this, probe, finish]() {
                SettingsServices* services = &m_services;
                auto ui = m_dispatch.ui;
                auto alive = m_alive.watch();
                m_dispatch.background([this, services, ui, alive, probe, finish] {
                    const auto permission = services->calendarPermission();
                    ui([this, alive, permission, probe, finish] {
                        if (alive.expired()) return;
                        m_calendarPermission = permission;
                        changed();
                        // Without probe, or on any sheet but Messages, the chain ends here.
                        if (!probe || m_descriptor.id != "imessage") {
                            finish();
                            return;
                        }
                        probeAutomation(finish);
                    });
                });
            });
        });
    });
}

void ChannelDetailSheetModel::probeAutomation(std::function<void()> finish) {
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive, finish] {
        // Stays "granted" only when the request returns without throwing; that path also clears
        // any earlier error text.
        std::string automation = "granted";
        std::optional<std::string> error;
        try {
            services->requestAutomationGrant();
        } catch (const MessagesSenderError& e) {
            // A permission-denied sender error maps to "denied"; any other sender error, or any
            // other exception, maps to "unknown".
            const bool denied = e.errorKind() == MessagesSenderError::Kind::permissionDenied;
            automation = denied ? "denied" : "unknown";
            error = denied ? automationDeniedText : automationUnknownText;
        } catch (...) {
            automation = "unknown";
            error = automationUnknownText;
        }
        ui([this, alive, automation, error, finish] {
            if (alive.expired()) return;
            m_automation = automation;
            m_errorText = error;
            // There is no changed() call here: finish publishes the new values when it lowers the
            // busy count.
            finish();
        });
    });
}

void ChannelDetailSheetModel::allowCalendar() {
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive] {
        // Its answer is ignored; the refresh that follows reads the permission back instead.
        services->requestCalendarPermission();
        ui([this, alive] {
            if (!alive.expired()) refresh(false);
        });
    });
}

void ChannelDetailSheetModel::confirmRelaunch() {
    // Cleared first, so the confirmation closes whether or not the relaunch starts.
    m_relaunch = false;
    auto alive = m_alive.watch();
    try {
        // A failure found once the opener has run arrives here later, while
        // the sheet is still open.
        m_services.relaunchApp([this, alive] {
            if (alive.expired()) return;
            m_errorText = relaunchFailedText;
            changed();
        });
    } catch (...) {
        // A thrown failure, including a missing relaunch hook, shows the same text as a later one;
        // the changed() below publishes either outcome.
        m_errorText = relaunchFailedText;
    }
    changed();
}

void ChannelDetailSheetModel::openFullDiskAccess() {
    // Each opener passes its fixed anchor or address to the services unchanged.
    m_services.openPrivacySettings("Privacy_AllFiles");
}

void ChannelDetailSheetModel::openCalendarSettings() {
    m_services.openPrivacySettings("Privacy_Calendars");
}

void ChannelDetailSheetModel::openAutomationSettings() {
    m_services.openPrivacySettings("Privacy_Automation");
}

void ChannelDetailSheetModel::openInternetAccounts() {
    m_services.openURL("x-apple.systempreferences:com.apple.preferences.internetaccounts");
}

void ChannelDetailSheetModel::openMessages() {
    m_services.openURL("messages://");
}

} // namespace kestrovel

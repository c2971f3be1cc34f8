#pragma once

// The Diagnostics pane without its widgets (debug and pro builds only): test
// mode, the scheduler's lines, the contact-name cache, the crash-report test
// event, the onboarding reset and the fixture listing.

#include "settings/ModelObservers.h"
#include "settings/SettingsServices.h"
#include "settings/ViewDispatch.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class DiagnosticsPaneModel : public ModelObservers {
public:
    struct FixtureRow {
        std::string id;
        std::string channel;
        std::optional<std::string> sender;
        std::string summary;
        std::string expectedBehavior;
    };
    struct FixtureGroup {
        std::string heading; // "Mail (20)"
        std::vector<FixtureRow> rows;
    };
    // Formats a date for the scheduler and names lines (short date, medium
    // time, the user's locale and zone); the view supplies it.
    using DateFormat = std::function<std::string(double)>;

    DiagnosticsPaneModel(SettingsServices& services, ViewDispatch dispatch, DateFormat format);

    bool showsAnything() const;
    bool testMode() const;
    void setTestMode(bool on);

    // Scheduler section.
    std::string schedulerStatusText() const { return m_services.schedulerAgentStatusName(); }
    bool schedulerHealthy() const { return m_services.schedulerAgentIsHealthy(); }
    std::string scheduleLine() const { return m_services.activeScheduleDescription(); }
    static constexpr const char* activePlistLine = "Active plist: app.kestrovel.mac.scheduler.plist";
    static constexpr const char* inactivePlistLine = "Inactive plist: app.kestrovel.mac.scheduler.test.plist";
    // "Last helper fire: <date> · <outcome>", then " · stopped" for a pass
    // that stopped before it finished, then " · <the fire's error text>"
    // when it has one; or "… none recorded".
    std::string lastFireLine() const;
    bool hasFire() const;
    std::optional<std::string> selectedSlotLine() const;
    std::optional<std::string> lastCompletedSlotLine() const;
    std::optional<std::string> warningLine() const { return m_services.schedulerStatusWarning(); }
    void retryRegistration();
    void runHelperNow();

    // iMessage names section; the Contacts status is read on a worker.
    void refreshContactsAuthorization();
    std::string contactsAccessLine() const;
    bool contactsAuthorized() const { return m_contacts == ContactsAuthorization::authorized; }
    std::string cachedNamesLine() const;
    std::optional<std::string> lastResolvedLine() const;
    void refreshNames();

    // Crash reporting section.
    bool canSendTestEvent() const { return m_services.crashReportingStarted(); }
    // "Sentry test event from <version> at 2026-12-13 21:30:00 +0000"
    static std::string testEventText(const std::string& version, double now);
    void sendTestEvent(double now);

    bool showsResetOnboarding() const;
    void resetOnboardingAndQuit();

    static const std::vector<FixtureGroup>& fixtureGroups();

private:
    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    DateFormat m_format;
    ContactsAuthorization m_contacts = ContactsAuthorization::notDetermined;
    Liveness m_alive;
};

} // namespace kestrovel

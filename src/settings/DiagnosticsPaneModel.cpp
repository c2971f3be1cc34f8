/*
 * Turns the services' scheduler, contacts, crash-reporting and onboarding state into the
 * Diagnostics pane's lines and actions. Lines are built on demand from services reads, formatting
 * dates through the view-supplied DateFormat. Contacts authorization is the only state cached
 * here. It is read on a background worker and stored on the UI dispatch only while the liveness
 * token holds, then changed() notifies observers. Actions either run at once on the caller's
 * thread, such as registration retry, or go to the background with no reply, such as the helper
 * run.
 */
#include "settings/DiagnosticsPaneModel.h"

#include "foundation/AppConfig.h"
#include "foundation/store/ContactNameCacheEntry.h"
#include "foundation/store/HeartbeatRun.h"
#include "foundation/store/SchedulerFireRecord.h"
#include "sources/FixtureSet.h"

#include <cmath>
#include <ctime>

namespace kestrovel {

DiagnosticsPaneModel::DiagnosticsPaneModel(SettingsServices& services, ViewDispatch dispatch, DateFormat format)
    : m_services(services), m_dispatch(std::move(dispatch)), m_format(std::move(format)) {}

bool DiagnosticsPaneModel::showsAnything() const {
    // Only shipped builds hide the pane; debug and pro builds both show it.
    return m_services.buildMode() != BuildMode::shipped;
}

bool DiagnosticsPaneModel::testMode() const {
    return m_services.config().testMode();
}

void DiagnosticsPaneModel::setTestMode(bool on) {
    m_services.config().setTestMode(on);
    // Notifies only after the config has stored the new value, so observers read the updated mode.
    changed();
}

bool DiagnosticsPaneModel::hasFire() const {
    return m_services.lastSchedulerFire().has_value();
}

std::string DiagnosticsPaneModel::lastFireLine() const {
    const auto& fire = m_services.lastSchedulerFire();
    if (!fire) return "Last helper fire: none recorded";
    // For example, a fire formatted as "3/4/25, 8:00:00 AM" with outcome scan_started becomes
    // "Last helper fire: 3/4/25, 8:00:00 AM", then the separator, then "scan_started".
    std::string line =
        "Last helper fire: " + m_format(fire->firedAt) + " \xC2\xB7 " + std::string(rawValue(fire->outcome));
    // A stopped pass leaves its fire at `scan_started` for good; only a pass
    // still holding the scan lock is running.
    if (fire->outcome == SchedulerFireOutcome::scanStarted && m_services.stoppedSchedulerFireID() == fire->id)
        line += " \xC2\xB7 stopped";
    // A pass can stop at a stage that has no word for why (a locked keyring
    // leaves it `launched`); the fire's text says it, so "Run scheduler
    // helper now" never reads as a pass that ran.
    if (fire->errorMessage && !fire->errorMessage->empty()) line += " \xC2\xB7 " + *fire->errorMessage;
    return line;
}

std::optional<std::string> DiagnosticsPaneModel::selectedSlotLine() const {
    const auto& fire = m_services.lastSchedulerFire();
    // Returns nothing both when no fire is recorded and when the fire chose no slot.
    if (!fire || !fire->selectedSlotAt) return std::nullopt;
    std::string line = "Selected slot: " + m_format(*fire->selectedSlotAt);
    if (fire->coalesced) line += " \xC2\xB7 coalesced";
    return line;
}

std::optional<std::string> DiagnosticsPaneModel::lastCompletedSlotLine() const {
    const auto& run = m_services.lastCompletedScheduledRun();
    if (!run || !run->scheduledSlotAt) return std::nullopt;
    // Joins the slot date and the run's finish date with an arrow separator. It returns nothing
    // when the run has no scheduled slot.
    return "Last completed slot: " + m_format(*run->scheduledSlotAt) + " \xE2\x86\x92 " + m_format(run->finishedAt);
}

void DiagnosticsPaneModel::retryRegistration() {
    // Registration only talks to the user's service manager; it stays on the
    // caller's thread as the pane expects its status at once.
    m_services.reconcileSchedulerAgent();
    changed();
}

void DiagnosticsPaneModel::runHelperNow() {
    SettingsServices* services = &m_services;
    // Fire and forget: no UI callback and no changed(). The pane learns the outcome only when the
    // services publish a new fire.
    m_dispatch.background([services] { services->runSchedulerHelperOnce(); });
}

void DiagnosticsPaneModel::refreshContactsAuthorization() {
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    // A result that arrives after the model is destroyed is dropped instead of being written to a
    // dead object.
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive] {
        const auto status = services->contactsAuthorization();
        ui([this, alive, status] {
            if (alive.expired()) return;
            m_contacts = status;
            changed();
        });
    });
}

std::string DiagnosticsPaneModel::contactsAccessLine() const {
    // "Unknown" covers the unknown case and any value outside the listed enumerators.
    const char* word = "Unknown";
    switch (m_contacts) {
    case ContactsAuthorization::notDetermined:
        word = "Not requested";
        break;
    case ContactsAuthorization::restricted:
        word = "Restricted";
        break;
    case ContactsAuthorization::denied:
        word = "Denied";
        break;
    case ContactsAuthorization::authorized:
        word = "Allowed";
        break;
    case ContactsAuthorization::unknown:
        break;
    }
    return std::string("Contacts access: ") + word;
}

std::string DiagnosticsPaneModel::cachedNamesLine() const {
    return "Cached names: " + std::to_string(m_services.contactNameCacheStats().count);
}

std::optional<std::string> DiagnosticsPaneModel::lastResolvedLine() const {
    const auto stats = m_services.contactNameCacheStats();
    if (!stats.mostRecentResolvedAt) return std::nullopt;
    return "Last resolved: " + m_format(*stats.mostRecentResolvedAt);
}

void DiagnosticsPaneModel::refreshNames() {
    SettingsServices* services = &m_services;
    auto ui = m_dispatch.ui;
    auto alive = m_alive.watch();
    m_dispatch.background([this, services, ui, alive] {
        // The permission request comes before the runs refresh, both on the worker. Back on the UI
        // dispatch, the authorization is re-read through a second background hop so the line
        // reflects the request's answer.
        services->requestContactsPermission();
        services->refreshRuns();
        ui([this, alive] {
            if (!alive.expired()) refreshContactsAuthorization();
        });
    });
}

std::string DiagnosticsPaneModel::testEventText(const std::string& version, double now) {
    // Cut to whole seconds: 1.9 becomes 1. gmtime_r gives UTC whatever the local zone is, which is
    // why "+0000" can be written literally.
    const auto seconds = static_cast<std::time_t>(std::floor(now));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The formatted stamp is 25 characters, well inside 40 bytes.
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return "Sentry test event from " + version + " at " + stamp;
}

void DiagnosticsPaneModel::sendTestEvent(double now) {
    // Does nothing when crash reporting has not started, matching canSendTestEvent.
    if (!m_services.crashReportingStarted()) return;
    m_services.captureCrashReportMessage(testEventText(m_services.appVersion(), now));
}

bool DiagnosticsPaneModel::showsResetOnboarding() const {
    return m_services.config().onboardingComplete();
}

void DiagnosticsPaneModel::resetOnboardingAndQuit() {
    // Verify-only mode is cleared and onboarding is reset to the welcome step before the app
    // terminates, so the next launch opens onboarding from the start.
    m_services.setVerifyingDeliveryOnly(false);
    m_services.config().setOnboardingComplete(false);
    m_services.config().setOnboardingStep(OnboardingStep::welcome);
    m_services.terminateApp();
}

const std::vector<DiagnosticsPaneModel::FixtureGroup>& DiagnosticsPaneModel::fixtureGroups() {
    // Built once on first call and shared afterwards; C++ makes the initialization of a
    // function-local static happen once even across threads.
    static const std::vector<FixtureGroup> groups = [] {
        // The group indices 0 to 3 must match the order of `labels` below.
        std::vector<FixtureGroup> out(4);
        for (const auto& m : FixtureSet::mailItems())
            out[0].rows.push_back({m.id, "apple_mail", m.sender, m.subject, m.expectedBehavior});
        for (const auto& m : FixtureSet::iMessageItems())
            out[1].rows.push_back({m.id, "imessage", m.sender, m.body, m.expectedBehavior});
        for (const auto& n : FixtureSet::notificationItems())
            out[2].rows.push_back({n.id, "notifications", n.app, n.title, n.expectedBehavior});
        for (const auto& c : FixtureSet::calendarEvents())
            out[3].rows.push_back({c.id, "calendar", std::nullopt, c.title, c.expectedBehavior});
        const char* labels[] = {"Mail", "iMessage", "Notifications", "Calendar"};
        for (int i = 0; i < 4; ++i)
            out[i].heading = std::string(labels[i]) + " (" + std::to_string(out[i].rows.size()) + ")";
        return out;
    }();
    return groups;
}

} // namespace kestrovel

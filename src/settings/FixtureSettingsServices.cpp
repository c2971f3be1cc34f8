/*
 * Builds the settings services over a real AppConfig stored in a plist under the given home. Any
 * config change is republished to this object's own change observers, and the remaining operations
 * answer from the public fields or their hooks.
 */
#include "settings/FixtureSettingsServices.h"

#include "platform/UserDefaults.h"

namespace kestrovel {

FixtureSettingsServices::FixtureSettingsServices(const std::filesystem::path& home, BuildMode mode,
                                                 std::shared_ptr<Clock> clock)
    : m_home(home), m_buildMode(mode) {
    // Preferences live in home/Library/Preferences under the app's domain. The error callback
    // discards every report.
    auto defaults = std::make_shared<PlistFileUserDefaults>("app.kestrovel.mac", home / "Library" / "Preferences",
                                                            [](const std::string&) {});
    AppConfig::Environment env;
    env.buildMode = mode;
    env.clock = std::move(clock);
    // Every plist lookup answers nothing, so no bundled value overrides the stored settings.
    env.plistLookup = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    m_config = std::make_shared<AppConfig>(defaults, env);
    // The settings are this object's own and end with it.
    m_config->addDidChangeObserver([this](AppConfig::Property) { publish(); });
}

EventKitPermission FixtureSettingsServices::calendarPermission() {
    // m_mutex guards only the calendar fields, which are read and written from a worker.
    std::lock_guard lock(m_mutex);
    return calendar;
}

bool FixtureSettingsServices::requestCalendarPermission() {
    std::lock_guard lock(m_mutex);
    ++calendarRequests;
    calendar = calendarAfterRequest;
    // Reports success only when the configured after-request state is granted.
    return calendar == EventKitPermission::granted;
}

void FixtureSettingsServices::requestAutomationGrant() {
    ++automationProbes;
    if (automationProbe) automationProbe();
}

void FixtureSettingsServices::signOut() {
    ++signOuts;
}

void FixtureSettingsServices::deleteAccount() {
    ++deletions;
    if (accountDeletion) accountDeletion();
}

long long FixtureSettingsServices::deleteAllLocalRuns() {
    // Reports zero deleted runs when no hook is set. Anything the hook throws reaches the caller.
    return runDeletion ? runDeletion() : 0;
}

void FixtureSettingsServices::relaunchApp(std::function<void()> failed) {
    // With no hook set, nothing happens and `failed` is dropped without being called.
    if (relaunch) relaunch(std::move(failed));
}

HeartbeatRun settingsRun(std::string id, double finishedAt, std::optional<std::vector<std::string>> channelsRead,
                         HeartbeatRun::Status status) {
    // The run is dated to start 30 seconds before `finishedAt`, with a manual trigger and only the
    // id, times, status, summary and channels set.
    return HeartbeatRun(std::move(id), finishedAt - 30, finishedAt, status, "Summary", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt,
                        HeartbeatTriggerSource::manual, false, std::nullopt, std::move(channelsRead), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt);
}

} // namespace kestrovel

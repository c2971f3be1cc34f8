/*
 * Adapts the application container to the settings window's interface. Reads go straight to the
 * container, except the last scheduler fire, which is cached and refreshed from the container's
 * change notifications. Every container or config change fans out to the settings' own observers
 * through publish. Blocking operations stay on the caller's thread: they post the container's
 * callback-style operation to the UI executor, wait on a promise until its completion fires, and
 * carry results and errors back by reference.
 */
#include "settings/AppServicesSettings.h"

#include "foundation/AppConfig.h"
#include "sources/CalendarProviding.h"
#include "sources/MessagesSender.h"

#include <future>

namespace kestrovel {

AppServicesSettings::AppServicesSettings(std::shared_ptr<AppServices> services, std::shared_ptr<UiExecutor> ui,
                                         ShellHooks hooks)
    : m_services(std::move(services)), m_ui(std::move(ui)), m_hooks(std::move(hooks)) {
    // Seeded here so lastSchedulerFire has a value before the first notification; afterwards only
    // a recentSchedulerFires change updates it.
    m_lastFire = m_services->lastSchedulerFire();
    m_subscription = m_services->observe([this](AppServices::Property property) {
        if (property == AppServices::Property::recentSchedulerFires) m_lastFire = m_services->lastSchedulerFire();
        // Every container property change reaches the settings observers, not only scheduler
        // fires.
        publish();
    });
    // The settings live as long as the container and offer no way to stop
    // observing: the flag keeps a later change from reaching this object
    // once it is gone.
    std::weak_ptr<bool> alive = m_alive;
    m_services->config()->addDidChangeObserver([this, alive](AppConfig::Property) {
        if (alive.lock()) publish();
    });
}

void AppServicesSettings::publish() {
    // Iterates a copy, so an observer that adds or removes observers during the call does not
    // invalidate the loop; one removed mid-pass still runs this time.
    auto observers = m_observers;
    for (auto& o : observers)
        o.second();
}

AppConfig& AppServicesSettings::config() {
    return *m_services->config();
}

int AppServicesSettings::addChangeObserver(std::function<void()> observer) {
    // Ids start at 1 and rise by one per call, so a later removal by id matches only this entry.
    m_observers.emplace_back(++m_nextObserver, std::move(observer));
    return m_nextObserver;
}

void AppServicesSettings::removeChangeObserver(int id) {
    // An unknown or already removed id leaves the list unchanged.
    std::erase_if(m_observers, [id](const auto& o) { return o.first == id; });
}

const std::optional<SchedulerFireRecord>& AppServicesSettings::lastSchedulerFire() const {
    return m_lastFire;
}

std::string AppServicesSettings::schedulerAgentStatusName() const {
    return std::string(displayName(m_services->schedulerAgentStatus()));
}

bool AppServicesSettings::schedulerAgentIsHealthy() const {
    return isHealthy(m_services->schedulerAgentStatus());
}

void AppServicesSettings::onUiAndWait(const std::function<void(std::function<void()> finished)>& start) {
    // The promise is shared by the posted task and the completion. The completion must run exactly
    // once: a second set_value throws, and none leaves the wait below blocked.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    m_ui->post([start, done] { start([done] { done->set_value(); }); });
    finished.wait();
}

EventKitPermission AppServicesSettings::calendarPermission() {
    const auto& provider = m_services->environment().calendarProvider;
    // Without a calendar provider the permission reads as not yet determined rather than denied.
    return provider ? provider->permissionStatus() : EventKitPermission::notDetermined;
}

bool AppServicesSettings::requestCalendarPermission() {
    const auto& provider = m_services->environment().calendarProvider;
    // A missing provider answers false without asking.
    return provider && provider->requestPermission();
}

void AppServicesSettings::requestAutomationGrant() {
    const auto& sender = m_services->environment().sender;
    if (!sender) throw MessagesSenderError::scriptFailed(-1, "Messages is not available");
    sender->requestAutomationGrant();
}

void AppServicesSettings::signOut() {
    onUiAndWait([this](std::function<void()> finished) { m_services->signOut(std::move(finished)); });
}

void AppServicesSettings::signInWithGoogle() {
    onUiAndWait([this](std::function<void()> finished) { m_services->signInWithGoogle(std::move(finished)); });
}

void AppServicesSettings::unlockKeyring() {
    onUiAndWait([this](std::function<void()> finished) { m_services->unlockKeyring(std::move(finished)); });
}

void AppServicesSettings::deleteAccount() {
    std::exception_ptr failure;
    // failure is captured by reference; it stays valid because onUiAndWait returns only after
    // finished runs.
    onUiAndWait([this, &failure](std::function<void()> finished) {
        m_services->deleteAccount([&failure, finished](std::exception_ptr error) {
            failure = error;
            finished();
        });
    });
    // The error recorded on the UI thread is rethrown here, on the calling thread.
    if (failure) std::rethrow_exception(failure);
}

long long AppServicesSettings::deleteAllLocalRuns() {
    std::exception_ptr failure;
    long long removed = 0;
    onUiAndWait([this, &failure, &removed](std::function<void()> finished) {
        // The count is stored even when an error arrives, but the rethrow below then discards it.
        m_services->deleteAllLocalRuns([&failure, &removed, finished](int count, std::exception_ptr error) {
            removed = count;
            failure = error;
            finished();
        });
    });
    if (failure) std::rethrow_exception(failure);
    return removed;
}

void AppServicesSettings::runSchedulerHelperOnce() {
    onUiAndWait([this](std::function<void()> finished) { m_services->runSchedulerHelperOnce(std::move(finished)); });
}

bool AppServicesSettings::requestContactsPermission() {
    bool granted = false;
    onUiAndWait([this, &granted](std::function<void()> finished) {
        m_services->requestContactsPermission([&granted, finished](bool ok) {
            granted = ok;
            finished();
        });
    });
    return granted;
}

void AppServicesSettings::refreshRuns() {
    onUiAndWait([this](std::function<void()> finished) { m_services->refreshRuns(std::move(finished)); });
}

ContactsAuthorization AppServicesSettings::contactsAuthorization() {
    // This system has no contacts store to grant access to.
    return ContactsAuthorization::denied;
}

void AppServicesSettings::relaunchApp(std::function<void()> failed) {
    // An absent hook throws here, so the caller sees the same immediate failure as a hook that
    // cannot relaunch at once.
    if (!m_hooks.relaunchApp) throw std::runtime_error("relaunch unavailable");
    m_hooks.relaunchApp(std::move(failed));
}

} // namespace kestrovel

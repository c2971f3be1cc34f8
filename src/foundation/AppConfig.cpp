/*
 * Holds the app's user settings, loading them from UserDefaults once in the constructor and
 * caching them in fields. Construction also migrates old data: it drops the obsolete server key,
 * moves legacy instructions into the alert key and backfills consent. Every cached setter goes
 * through assign, which notifies will-change observers, updates the field, persists it, then
 * notifies did-change observers, in that order. Some setters cascade: a new handle marks delivery
 * unverified and clears the pending test destination, and an instruction edit stamps its update
 * time from the clock. The pending test destination and the automation status are read straight
 * from the defaults, not cached.
 */
#include "foundation/AppConfig.h"

#include "foundation/IMessageConsent.h"
#include "foundation/Text.h"
#include "platform/Clock.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"

#include <algorithm>

namespace kestrovel {

namespace {
namespace Keys {
// Removed on every construction and never read.
constexpr const char* obsoleteServerURL = "appConfig.serverURL";
constexpr const char* isPaused = "appConfig.isPaused";
constexpr const char* handle = "appConfig.userIMessageHandle";
constexpr const char* legacyInstructions = "appConfig.userInstructions";
constexpr const char* alert = "appConfig.userInstructions.alert";
constexpr const char* dontAlert = "appConfig.userInstructions.dontAlert";
constexpr const char* updatedAt = "appConfig.userInstructionsUpdatedAt";
constexpr const char* testMode = "appConfig.testMode";
constexpr const char* onboardingComplete = "appConfig.onboarding.complete";
constexpr const char* onboardingStep = "appConfig.onboarding.step";
constexpr const char* deliveryUnverified = "appConfig.iMessageDeliveryUnverified";
constexpr const char* consent = "appConfig.imessageDeliveryConsentAccepted";
constexpr const char* legalVersion = "appConfig.legalAcceptedVersion";
constexpr const char* pendingTestDestination = "appConfig.pendingTestDestination";
constexpr const char* automationLastKnown = AppConfig::automationLastKnownKey;
} // namespace Keys
} // namespace

AppConfig::PlistLookup AppConfig::defaultPlistLookup() {
    return [](const std::string& key) { return platform::MainBundle::infoString(key); };
}

BuildMode AppConfig::buildMode() {
    // Read once per process from the running bundle's own plist.
    static const BuildMode mode = resolveBuildMode(defaultPlistLookup()(buildModeKey));
    return mode;
}

std::string AppConfig::oauthRedirectURL(const std::optional<PlistValue>& info) {
    std::string scheme = fallbackURLScheme;
    if (info && info->asDictionary() && !info->asDictionary()->empty()) {
        // Each list must hold only entries of its kind; a malformed list is
        // ignored as a whole, not searched for a usable entry.
        const auto allOf = [](const PlistValue::Array& list, auto isKind) {
            // An empty list counts as malformed, so front() below is never called on an empty
            // list.
            return !list.empty() && std::all_of(list.begin(), list.end(), isKind);
        };
        const PlistValue* types = info->find("CFBundleURLTypes");
        const auto* list = types ? types->asArray() : nullptr;
        if (list && allOf(*list, [](const PlistValue& v) { return v.asDictionary() != nullptr; })) {
            const PlistValue* schemes = list->front().find("CFBundleURLSchemes");
            const auto* names = schemes ? schemes->asArray() : nullptr;
            if (names && allOf(*names, [](const PlistValue& v) { return v.asString() != nullptr; }))
                scheme = *names->front().asString();
        }
    }
    return scheme + "://auth-callback";
}

const std::string& AppConfig::oauthRedirectURL() {
    // Computed from the bundle once and then reused.
    static const std::string url = oauthRedirectURL(platform::MainBundle::infoDictionary());
    return url;
}

AppConfig::Environment AppConfig::liveEnvironment() {
    return Environment{buildMode(), defaultPlistLookup(), SystemClock::shared()};
}

AppConfig::AppConfig(std::shared_ptr<UserDefaults> defaults) : AppConfig(std::move(defaults), liveEnvironment()) {}

AppConfig::AppConfig(std::shared_ptr<UserDefaults> defaults, Environment env)
    : m_defaults(std::move(defaults)), m_clock(env.clock ? env.clock : SystemClock::shared()) {
    UserDefaults& d = *m_defaults;
    d.removeObject(Keys::obsoleteServerURL);

    std::string server;
    // Outside shipped builds a defaults value outranks the plist. A blank value falls back to the
    // plist, and if neither supplies one the URL is an empty string.
    if (env.buildMode != BuildMode::shipped)
        if (auto v = d.string(serverURLKey)) server = text::trimmed(*v);
    if (server.empty() && env.plistLookup)
        if (auto v = env.plistLookup(serverURLKey)) server = text::trimmed(*v);
    m_serverURL = std::move(server);

    m_userIMessageHandle = d.string(Keys::handle).value_or(std::string());

    // Older versions kept one instructions text; it becomes the alert text
    // unless the newer keys already exist.
    const std::string legacy = d.string(Keys::legacyInstructions).value_or(std::string());
    const auto alert = d.string(Keys::alert);
    const auto dontAlert = d.string(Keys::dontAlert);
    // The migration runs only when neither newer key exists. For example, legacy "call me" becomes
    // alert "call me" and dontAlert "", and the legacy key is deleted. If either newer key exists,
    // the legacy text is ignored and left in place.
    if (!legacy.empty() && !d.hasValue(Keys::alert) && !d.hasValue(Keys::dontAlert)) {
        m_userInstructionsAlert = legacy;
        m_userInstructionsDontAlert.clear();
        d.setString(Keys::alert, legacy);
        d.removeObject(Keys::legacyInstructions);
    } else {
        m_userInstructionsAlert = alert.value_or(std::string());
        m_userInstructionsDontAlert = dontAlert.value_or(std::string());
    }

    m_userInstructionsUpdatedAt = d.date(Keys::updatedAt);
    m_isPaused = d.boolValue(Keys::isPaused);
    m_testMode = d.boolValue(Keys::testMode);
    m_onboardingComplete = d.boolValue(Keys::onboardingComplete);
    // An absent step is passed to the migration as an empty string.
    m_onboardingStep = OnboardingStepMigration::migrated(d.string(Keys::onboardingStep).value_or(std::string()));
    m_iMessageDeliveryUnverified = d.boolValue(Keys::deliveryUnverified);

    const bool consent = IMessageConsent::resolve(d);
    // Users who finished onboarding before consent existed keep delivery.
    if (!d.hasValue(Keys::consent) && consent) d.setBool(Keys::consent, true);
    m_imessageDeliveryConsentAccepted = consent;

    m_legalAcceptedVersion = d.string(Keys::legalVersion).value_or(std::string());
}

void AppConfig::addWillChangeObserver(Observer observer) {
    m_willChange.push_back(std::move(observer));
}
void AppConfig::addDidChangeObserver(Observer observer) {
    m_didChange.push_back(std::move(observer));
}

void AppConfig::notify(const std::vector<Observer>& observers, Property p) {
    // Null observers are skipped.
    for (const auto& o : observers)
        if (o) o(p);
}

// There is no equality check, so observers fire even when the value does not change. The write
// runs before did-change, so those observers see the value already persisted.
template <class T, class W> void AppConfig::assign(Property p, T& field, const T& value, W&& write) {
    notify(m_willChange, p);
    field = value;
    write();
    notify(m_didChange, p);
}

void AppConfig::setIsPaused(bool v) {
    assign(Property::isPaused, m_isPaused, v, [&] { m_defaults->setBool(Keys::isPaused, v); });
}

void AppConfig::setUserIMessageHandle(const std::string& v) {
    // changed is computed before assign, which overwrites the field. Setting the same handle again
    // skips the cascade.
    const bool changed = v != m_userIMessageHandle;
    assign(Property::userIMessageHandle, m_userIMessageHandle, v, [&] { m_defaults->setString(Keys::handle, v); });
    if (changed) {
        // A new destination has not been proven to receive messages yet.
        setIMessageDeliveryUnverified(true);
        m_defaults->removeObject(Keys::pendingTestDestination);
    }
}

void AppConfig::setUserInstructionsAlert(const std::string& v) {
    assign(Property::userInstructionsAlert, m_userInstructionsAlert, v, [&] { m_defaults->setString(Keys::alert, v); });
    // Each text edit also stamps updatedAt, which fires its own will/did notifications after the
    // text's.
    markInstructionsUpdated();
}

void AppConfig::setUserInstructionsDontAlert(const std::string& v) {
    assign(Property::userInstructionsDontAlert, m_userInstructionsDontAlert, v,
           [&] { m_defaults->setString(Keys::dontAlert, v); });
    markInstructionsUpdated();
}

void AppConfig::setUserInstructionsUpdatedAt(std::optional<double> v) {
    // This changes memory only, because the write step does nothing; the value is not persisted.
    assign(Property::userInstructionsUpdatedAt, m_userInstructionsUpdatedAt, v, [] {});
}

void AppConfig::markInstructionsUpdated() {
    // now is read once, so the field and the stored date agree.
    const double now = m_clock->now();
    assign(Property::userInstructionsUpdatedAt, m_userInstructionsUpdatedAt, std::optional<double>(now),
           [&] { m_defaults->setDate(Keys::updatedAt, now); });
}

void AppConfig::setTestMode(bool v) {
    assign(Property::testMode, m_testMode, v, [&] { m_defaults->setBool(Keys::testMode, v); });
}

void AppConfig::setOnboardingComplete(bool v) {
    assign(Property::onboardingComplete, m_onboardingComplete, v,
           [&] { m_defaults->setBool(Keys::onboardingComplete, v); });
}

void AppConfig::setOnboardingStep(OnboardingStep v) {
    assign(Property::onboardingStep, m_onboardingStep, v,
           [&] { m_defaults->setString(Keys::onboardingStep, std::string(rawValue(v))); });
}

void AppConfig::setIMessageDeliveryUnverified(bool v) {
    assign(Property::iMessageDeliveryUnverified, m_iMessageDeliveryUnverified, v,
           [&] { m_defaults->setBool(Keys::deliveryUnverified, v); });
}

void AppConfig::setImessageDeliveryConsentAccepted(bool v) {
    assign(Property::imessageDeliveryConsentAccepted, m_imessageDeliveryConsentAccepted, v,
           [&] { m_defaults->setBool(Keys::consent, v); });
}

void AppConfig::setLegalAcceptedVersion(const std::string& v) {
    assign(Property::legalAcceptedVersion, m_legalAcceptedVersion, v,
           [&] { m_defaults->setString(Keys::legalVersion, v); });
}

std::optional<std::string> AppConfig::pendingTestDestination() const {
    // Read from the defaults on each call rather than cached.
    return m_defaults->string(Keys::pendingTestDestination);
}

void AppConfig::setPendingTestDestination(const std::optional<std::string>& value) {
    // nullopt removes the key instead of storing an empty string.
    if (value)
        m_defaults->setString(Keys::pendingTestDestination, *value);
    else
        m_defaults->removeObject(Keys::pendingTestDestination);
}

std::string AppConfig::automationLastKnown() const {
    // Returns "unknown" when the key was never written.
    return m_defaults->string(Keys::automationLastKnown).value_or("unknown");
}

void AppConfig::acceptLegalDisclosure() {
    // Consent is set before the version, and each setter notifies separately.
    setImessageDeliveryConsentAccepted(true);
    setLegalAcceptedVersion(currentLegalVersion);
}

} // namespace kestrovel

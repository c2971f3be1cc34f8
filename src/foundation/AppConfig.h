#pragma once

// The application's settings. Each persisted value is loaded once at
// creation and written back to the user defaults at every assignment, under
// keys beginning with "appConfig."; the helper reads some of the same keys
// through HeartbeatRuntimeConfig.

#include "foundation/BuildMode.h"
#include "foundation/OnboardingStep.h"
#include "platform/PropertyList.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class Clock;
class UserDefaults;

class AppConfig {
public:
    // The published properties, in declared order.
    enum class Property {
        isPaused,
        userIMessageHandle,
        userInstructionsAlert,
        userInstructionsDontAlert,
        userInstructionsUpdatedAt,
        testMode,
        onboardingComplete,
        onboardingStep,
        iMessageDeliveryUnverified,
        imessageDeliveryConsentAccepted,
        legalAcceptedVersion,
    };
    // Called before a published value changes (also when it is assigned its
    // current value), and after the change.
    using Observer = std::function<void(Property)>;

    using PlistLookup = std::function<std::optional<std::string>(const std::string& key)>;

    static constexpr const char* serverURLKey = "KV_SERVER_URL";
    static constexpr const char* buildModeKey = "BUILD_MODE";
    static constexpr const char* currentLegalVersion = "2026-09-19";
    static constexpr const char* fallbackURLScheme = "kestrovel-mac";
    // Written by the Messages sender in either program: "granted" or "denied".
    static constexpr const char* automationLastKnownKey = "appConfig.automationLastKnown";

    // The application's own Info.plist, text values only.
    static PlistLookup defaultPlistLookup();
    // Once per process.
    static BuildMode buildMode();
    static const std::string& oauthRedirectURL();
    // The return URL for an Info.plist dictionary: the first scheme of the
    // first URL type, else the fallback scheme, then "://auth-callback".
    static std::string oauthRedirectURL(const std::optional<PlistValue>& infoDictionary);

    // What creation consults besides the store; tests give their own.
    struct Environment {
        BuildMode buildMode = BuildMode::shipped;
        PlistLookup plistLookup;
        std::shared_ptr<Clock> clock;
    };
    static Environment liveEnvironment();

    explicit AppConfig(std::shared_ptr<UserDefaults> defaults);
    AppConfig(std::shared_ptr<UserDefaults> defaults, Environment environment);

    void addWillChangeObserver(Observer observer);
    void addDidChangeObserver(Observer observer);

    const std::shared_ptr<UserDefaults>& defaults() const { return m_defaults; }
    const std::string& serverURL() const { return m_serverURL; }

    bool isPaused() const { return m_isPaused; }
    void setIsPaused(bool value);
    const std::string& userIMessageHandle() const { return m_userIMessageHandle; }
    void setUserIMessageHandle(const std::string& value);
    const std::string& userInstructionsAlert() const { return m_userInstructionsAlert; }
    void setUserInstructionsAlert(const std::string& value);
    const std::string& userInstructionsDontAlert() const { return m_userInstructionsDontAlert; }
    void setUserInstructionsDontAlert(const std::string& value);
    std::optional<double> userInstructionsUpdatedAt() const { return m_userInstructionsUpdatedAt; }
    // Changes only this object; nothing is written.
    void setUserInstructionsUpdatedAt(std::optional<double> value);
    bool testMode() const { return m_testMode; }
    void setTestMode(bool value);
    bool onboardingComplete() const { return m_onboardingComplete; }
    void setOnboardingComplete(bool value);
    OnboardingStep onboardingStep() const { return m_onboardingStep; }
    void setOnboardingStep(OnboardingStep value);
    bool iMessageDeliveryUnverified() const { return m_iMessageDeliveryUnverified; }
    void setIMessageDeliveryUnverified(bool value);
    bool imessageDeliveryConsentAccepted() const { return m_imessageDeliveryConsentAccepted; }
    void setImessageDeliveryConsentAccepted(bool value);
    const std::string& legalAcceptedVersion() const { return m_legalAcceptedVersion; }
    void setLegalAcceptedVersion(const std::string& value);

    // Read from the store at every access, so writes by other components show.
    std::optional<std::string> pendingTestDestination() const;
    void setPendingTestDestination(const std::optional<std::string>& value);
    std::string automationLastKnown() const;

    bool hasServerURL() const { return !m_serverURL.empty(); }
    bool hasIMessageHandle() const { return !m_userIMessageHandle.empty(); }
    bool isFullyConfigured() const { return hasServerURL() && hasIMessageHandle(); }

    // Consent, then the accepted legal version.
    void acceptLegalDisclosure();
    // Stamps the instructions' edit time now and stores it.
    void markInstructionsUpdated();

private:
    template <class T, class W> void assign(Property p, T& field, const T& value, W&& write);
    void notify(const std::vector<Observer>& observers, Property p);

    std::shared_ptr<UserDefaults> m_defaults;
    std::shared_ptr<Clock> m_clock;
    std::string m_serverURL;
    bool m_isPaused = false;
    std::string m_userIMessageHandle;
    std::string m_userInstructionsAlert;
    std::string m_userInstructionsDontAlert;
    std::optional<double> m_userInstructionsUpdatedAt;
    bool m_testMode = false;
    bool m_onboardingComplete = false;
    OnboardingStep m_onboardingStep = OnboardingStep::welcome;
    bool m_iMessageDeliveryUnverified = false;
    bool m_imessageDeliveryConsentAccepted = false;
    std::string m_legalAcceptedVersion;

    std::vector<Observer> m_willChange;
    std::vector<Observer> m_didChange;
};

} // namespace kestrovel

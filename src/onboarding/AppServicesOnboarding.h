#pragma once

// The wizard's, the optional-context sheet's and the feedback pane's seam
// bound to the application's service container. The container lives on the
// UI thread: a worker that needs one of its operations posts the call there
// and waits for its completion; a container that is gone ends the wait with
// the operation's "nothing happened" result.

#include "onboarding/FeedbackClient.h"
#include "onboarding/OnboardingServices.h"

#include <functional>
#include <memory>

namespace kestrovel {

class AppServices;
class CalendarProviding;
class MessagesSender;
class UiExecutor;

class AppServicesOnboarding final : public OnboardingServices {
public:
    // `readSources` reads Mail, Messages and notifications through the
    // source row models (worker); `showSettings` brings the settings window
    // forward once a pane was requested.
    AppServicesOnboarding(std::shared_ptr<AppServices> services, std::shared_ptr<UiExecutor> ui,
                          std::function<std::vector<SourceReadability>()> readSources,
                          std::function<void()> showSettings);

    ~AppServicesOnboarding() override;

    OnboardingServiceState state() const override;
    void observe(std::function<void()> changed) override;
    bool signInWithGoogle() override;
    bool refreshServerAccess() override;
    void signOut() override;
    void cancelSignIn() override;
    std::optional<std::string> runOnceNow() override;
    void setVerifyingDeliveryOnly(bool value) override;
    void openSettingsPane(const std::string& pane) override;
    std::vector<SourceReadability> refreshSources() override;
    void requestAutomationGrant() override;
    void sendOnboardingTest(const std::string& handle, std::stop_token stop) override;
    bool requestCalendarPermission() override;
    bool requestContactsPermission() override;

    // The feedback pane's send: a fresh client per report with the server
    // URL as read now, the session's token fetched at send time (none when
    // that fails), a 30-second time-out and no device signature.
    static std::function<FeedbackClient::Response(const FeedbackClient::Request&)>
    feedbackSender(const AppServices& services);
    // The version every written report carries: the short version, "+", the
    // build number, each "0" when the bundle's Info.plist lacks it.
    using InfoLookup = std::function<std::optional<std::string>(const std::string& key)>;
    static std::string feedbackAppVersion(const InfoLookup& mainBundleInfo);

private:
    template <class T> T awaitOnUi(std::function<void(AppServices&, std::function<void(T)>)> start, T gone);

    struct Observation;
    std::unique_ptr<Observation> m_observation;
    std::weak_ptr<AppServices> m_services;
    std::shared_ptr<UiExecutor> m_ui;
    std::shared_ptr<MessagesSender> m_sender;
    std::shared_ptr<CalendarProviding> m_calendar;
    std::function<std::vector<SourceReadability>()> m_readSources;
    std::function<void()> m_showSettings;
};

} // namespace kestrovel

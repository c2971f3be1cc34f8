#pragma once

// The first-run wizard without widgets: its state, its navigation between the
// persisted steps, sign-in as the wizard drives it, the permission checks, the
// delivery consent, the test delivery and completion, and every text and
// button state the wizard's screens show. All calls happen on the UI thread;
// blocking work goes through the task runner and comes back here.

#include "onboarding/IMessageTroubleshootingModel.h"
#include "onboarding/OnboardingServices.h"
#include "onboarding/OnboardingStepModel.h"
#include "uikit/SignOut.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrovel {

class AppConfig;
class Workspace;

class OnboardingWizardModel {
public:
    // The delivery disclosure, three paragraphs.
    static const std::string& deliveryDisclosure();
    static constexpr const char* pauseNotice = "Checks are temporarily paused.";
    static constexpr const char* automationDeniedHelp = "Allow Kestrovel to control Messages, then check again.";
    static constexpr const char* automationOtherHelp =
        "Open Messages and make sure you\u2019re signed in, then check again.";
    static constexpr const char* automationInstruction =
        "In System Settings \u2192 Privacy & Security \u2192 Automation, expand Kestrovel and enable Messages.";
    static constexpr const char* relaunchFailure = "Couldn\u2019t relaunch. Quit and open Kestrovel again.";

    enum class Action {
        signIn,
        acceptConsent,
        checkPermissions,
        continueToTest,
        sendTest,
        confirmReceipt,
        continueToReady,
        verifyDelivery,
        finish,
    };
    struct FooterButton {
        std::string label;
        bool enabled = true;
        bool prominent = true;
        Action action;
    };

    struct Hooks {
        std::function<void()> quit;        // terminates the application
        std::function<void()> closeWindow; // dismisses the "onboarding" window
        std::function<void()> activate;    // brings the application to the front
        // Throws when no new instance could be started at once; calls its
        // argument on the UI thread when that turns out later.
        std::function<void(std::function<void()> failed)> relaunch;
    };

    // `timing`: the desktop's double-click interval, for the sign-in press
    // that may be the second half of a double click on "Switch account".
    OnboardingWizardModel(AppConfig& config, OnboardingServices& services, UiTaskRunner& runner, Workspace& workspace,
                          Hooks hooks, SignOut::DoubleClickTiming timing = {});
    ~OnboardingWizardModel();
    OnboardingWizardModel(const OnboardingWizardModel&) = delete;
    OnboardingWizardModel& operator=(const OnboardingWizardModel&) = delete;

    // Called after every change the view should show.
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

    // The view's lifecycle. The window's content goes when the window closes:
    // its running test send is cancelled, the next showing starts from fresh
    // view state, and what work of the closed content still returns changes
    // only the settings it writes.
    void restoreOnAppear();
    void disappeared();

    OnboardingStep step() const;
    OnboardingServiceState services() const { return m_services.state(); }

    // Frame: header, notices, footer.
    struct HeaderLabel {
        std::string title;
        bool current;
    };
    std::vector<HeaderLabel> header() const;
    std::vector<std::string> notices() const;
    // "Quit" on welcome and done, else "Back".
    std::string leadingLabel() const;
    bool leadingEnabled() const;
    void leadingPressed();
    std::vector<FooterButton> footerButtons() const;
    void trigger(Action action);

    // Welcome.
    // The account lines under the welcome text. A sign-out under way stands
    // in for all of them, as in the popover and Settings → Account: the
    // session being ended is neither shown nor offered.
    struct WelcomeAccount {
        bool signingOut = false;               // SignOut::headline and SignOut::detail
        std::optional<std::string> signedInAs; // "Signed in as …", with "Switch account"
        bool signingIn = false;                // "Continue in your browser", with "Cancel sign-in"
        std::optional<std::string> authError;
    };
    WelcomeAccount welcomeAccount() const;
    // From the press of "Switch account" (or Sign out elsewhere) until the
    // sign-out has ended. Nothing is tried on the session meanwhile.
    bool signingOut() const;
    std::string welcomeButtonLabel() const;
    // Also the failure alert's "Try again": pressed while the sign-in it
    // retries has not ended yet, it starts once that one has ended, and the
    // button reads "Connecting…" meanwhile.
    void signInAndContinue();
    // The failure alert's "Try again": within a double click of "Cancel
    // sign-in" it is that click's second half, landing on the alert the
    // cancel opened, and starts nothing.
    void tryAgainPressed();
    void switchAccount();
    void cancelSignIn();
    bool signInFailureShown() const { return m_signInFailure; }
    std::string signInFailureMessage() const;
    void dismissSignInFailure();
    // Published by the container: call when its state changed.
    void servicesChanged();

    // Delivery.
    const std::string& destinationDraft() const { return m_destinationDraft.value; }
    void setDestinationDraft(const std::string& value);
    bool accepted() const { return m_accepted; }
    void setAccepted(bool value);
    bool showsDestinationHint() const;
    void acceptConsent();

    // Permissions.
    void checkPermissions();
    bool checking() const { return m_checking; }
    bool checked() const { return m_checked; }
    const std::string& automation() const { return m_automation; }
    const std::optional<std::string>& permissionError() const { return m_permissionError; }
    const std::optional<std::string>& relaunchError() const { return m_relaunchError; }
    bool needsRelaunch() const { return m_needsRelaunch; }
    bool accessChanged() const { return m_accessChanged; }
    bool isReadable(int source) const;
    bool anyReadable() const;
    // "Mail", "Messages", "Notifications" with their value words.
    std::array<std::pair<std::string, std::string>, 3> sourceRows() const;
    std::string automationValue() const;
    bool showsAutomationInstruction() const { return m_checked && m_automation == "denied"; }
    void openFullDiskAccess();
    void openAutomationSettings();
    void noteAccessChanged();
    void dismissRelaunchAlert() {
        m_needsRelaunch = false;
        changed();
    }
    void relaunch();

    // Test delivery.
    std::string handle() const;
    bool deliveryConsentAccepted() const;
    bool paused() const;
    const TestDeliveryState& delivery() const { return m_delivery; }
    IMessageTroubleshooting::Failure failure() const { return m_failure; }
    bool cancelling() const { return m_cancelling; }
    bool helpShown() const { return m_help; }
    void showDeliveryHelp();
    void dismissDeliveryHelp() {
        m_help = false;
        changed();
    }
    void helpRetry();
    void helpSkip();
    void helpEdit();
    void acceptDisclosure();
    void sendTest();
    void cancelSend();
    void confirmReceipt();
    void changeDestination();
    void restartVerification();
    void goTo(OnboardingStep step);
    std::string testTitle() const;
    std::string testBody() const;
    bool sendTestEnabled() const;

    // Ready.
    std::string readyTitle() const;
    std::string readyBody() const;
    // "Next daily check": the next slot as the abbreviated date and the short time.
    std::string nextDailyCheckText() const;
    std::string allowanceText() const;
    std::string checkNowLabel() const;
    bool checkNowEnabled() const;
    std::optional<std::string> lastCheckLine() const;
    void runReadyCheck();
    void openWhatMatters();
    bool optionalContextShown() const { return m_optionalContext; }
    void showOptionalContext() {
        m_optionalContext = true;
        changed();
    }
    void dismissOptionalContext() {
        m_optionalContext = false;
        changed();
    }
    void finish();

private:
    void changed();
    void resetTestOnHandleChange();
    void restoreTestOnStepChange(OnboardingStep step);
    void restorePendingTest();
    void restoreAutomation();
    bool verifyingDeliveryOnly() const;

    AppConfig& m_config;
    OnboardingServices& m_services;
    UiTaskRunner& m_runner;
    Workspace& m_workspace;
    Hooks m_hooks;
    std::function<void()> m_onChange;
    // Work that finishes after the model is gone must not touch it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    DeliveryDestinationDraft m_destinationDraft;
    bool m_accepted = false;
    bool m_checking = false;
    bool m_checked = false;
    std::string m_automation = "unknown";
    std::optional<std::string> m_permissionError;
    bool m_needsRelaunch = false;
    bool m_accessChanged = false;
    std::optional<std::string> m_relaunchError;
    std::array<SourceReadability, 3> m_sources{SourceReadability::checking, SourceReadability::checking,
                                               SourceReadability::checking};
    TestDeliveryState m_delivery;
    // The running test send: its stop source and its number.
    std::optional<std::stop_source> m_sendStop;
    std::uint64_t m_sendTask = 0;
    std::uint64_t m_cancelledTask = 0;
    // The send whose outcome has not come back yet; 0 for none.
    std::uint64_t m_runningTask = 0;
    IMessageTroubleshooting::Failure m_failure = IMessageTroubleshooting::Failure::other;
    bool m_help = false;
    bool m_optionalContext = false;
    bool m_connecting = false;
    // "Try again" pressed while the wizard's sign-in task had not ended yet.
    bool m_signInKept = false;
    // The wizard's own sign-out, until the container has taken it up and ended it.
    bool m_signingOut = false;
    SignOut::PressGuard m_presses;
    bool m_cancelling = false;
    bool m_signInFailure = false;
    std::optional<std::string> m_lastAuthError;
    ReadyCheckResult m_readyResult;
    // Which showing of the window's content work belongs to.
    std::uint64_t m_generation = 0;
    std::string m_lastHandle;
    OnboardingStep m_lastStep = OnboardingStep::welcome;
};

} // namespace kestrovel

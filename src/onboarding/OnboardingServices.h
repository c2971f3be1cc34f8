#pragma once

// What the wizard, the optional-context sheet and the feedback pane use of the
// application's service container, as one narrow seam: the container's
// published state as a snapshot, and its operations. Operations marked
// "worker" block and are called off the UI thread; the rest are UI-thread
// calls.

#include "foundation/store/HeartbeatRun.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrovel {

// Readability of one local source as its row model last saw it.
enum class SourceReadability { checking, connected, locked, notConfigured, permissionDenied, error };

struct OnboardingServiceState {
    bool isSignedIn = false;
    std::optional<std::string> signedInEmail;
    bool signingIn = false;
    // From the press of Sign out, in any window, until the sign-out has ended.
    bool signingOut = false;
    std::optional<std::string> authErrorMessage;
    // The access state's popover message, when it has one.
    std::optional<std::string> accessNotice;
    bool accessAllowed = true;
    // Whether the kill switch lets heartbeats run; nothing before it was fetched.
    std::optional<bool> heartbeatsEnabled;
    int manualPullsRemaining = 0;
    bool isHeartbeatInFlight = false;
    bool helperInFlight = false;
    bool verifyingDeliveryOnly = false;
    double nextScanAt = 0;
    std::optional<HeartbeatRun> lastRun;
};

class OnboardingServices {
public:
    virtual ~OnboardingServices() = default;

    virtual OnboardingServiceState state() const = 0;
    // `changed` is called on the UI thread whenever the published state
    // changes; one observer at a time.
    virtual void observe(std::function<void()> changed) { (void)changed; }

    // Whether the user is signed in once it ends.
    virtual bool signInWithGoogle() = 0;    // worker
    virtual bool refreshServerAccess() = 0; // worker
    virtual void signOut() = 0;             // worker
    virtual void cancelSignIn() = 0;
    // The refusal's name, or nothing when the check ran.
    virtual std::optional<std::string> runOnceNow() = 0; // worker
    virtual void setVerifyingDeliveryOnly(bool value) = 0;
    // Asks the settings window for one pane ("whatMatters") and shows it.
    virtual void openSettingsPane(const std::string& pane) = 0;

    // Mail, Messages and notifications, refreshed in that order.
    virtual std::vector<SourceReadability> refreshSources() = 0; // worker
    // The Messages Automation probe; throws what the sender throws.
    virtual void requestAutomationGrant() = 0; // worker
    // The onboarding test message; throws what the sender throws.
    virtual void sendOnboardingTest(const std::string& handle, std::stop_token stop) = 0; // worker

    virtual bool requestCalendarPermission() = 0; // worker
    virtual bool requestContactsPermission() = 0; // worker
};

// Runs blocking work off the UI thread and its continuation back on it.
class UiTaskRunner {
public:
    virtual ~UiTaskRunner() = default;
    virtual void run(std::function<void()> work, std::function<void()> then) = 0;
};

} // namespace kestrovel

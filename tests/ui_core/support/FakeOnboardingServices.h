#pragma once

#include "onboarding/OnboardingServices.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrovel::test {

// The container as the wizard sees it: state the test sets, operations that
// record their calls and do what the test scripted.
class FakeOnboardingServices final : public OnboardingServices {
public:
    OnboardingServiceState current;
    // Sign-in: whether it ends signed in, with which address or error.
    bool signInSucceeds = true;
    std::optional<std::string> signInError;
    bool serverAccess = true;
    std::vector<SourceReadability> sources{SourceReadability::notConfigured, SourceReadability::connected,
                                           SourceReadability::permissionDenied};
    // Automation probe and test send: thrown when set; the send also sees its stop request.
    std::exception_ptr automationError;
    std::exception_ptr sendError;
    std::function<void(const std::string&, std::stop_token)> sendHook;
    std::optional<std::string> refusal;
    std::optional<HeartbeatRun> runProduced;
    bool calendarGrant = false, contactsGrant = false;

    std::vector<std::string> calls;
    std::vector<std::string> sentTo;

    OnboardingServiceState state() const override { return current; }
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
};

// Holds work until the test lets it run, so outcomes can arrive late.
class ManualTaskRunner final : public UiTaskRunner {
public:
    void run(std::function<void()> work, std::function<void()> then) override;
    std::size_t pending() const { return m_tasks.size(); }
    // Runs the oldest task's work and continuation.
    void runNext();
    void runAll();

private:
    std::deque<std::pair<std::function<void()>, std::function<void()>>> m_tasks;
};

// Runs work and continuation at once.
class ImmediateTaskRunner final : public UiTaskRunner {
public:
    void run(std::function<void()> work, std::function<void()> then) override {
        work();
        then();
    }
};

} // namespace kestrovel::test

/*
 * Scripted implementations of the onboarding services and the UI task runner. Each service call
 * appends its name to `calls`, except `setVerifyingDeliveryOnly` and `sendOnboardingTest`, which
 * record nothing there. The calls then change `current` or throw, as the test's public fields
 * direct. `ManualTaskRunner` queues work with its continuation until the test runs them in order.
 */
#include "FakeOnboardingServices.h"

#include "foundation/CancellationError.h"

namespace kestrovel::test {

// A failed sign-in only sets the error and leaves `isSignedIn` as it was, so an earlier sign-in
// still reports true.
bool FakeOnboardingServices::signInWithGoogle() {
    calls.push_back("signIn");
    if (signInSucceeds) {
        current.isSignedIn = true;
        current.authErrorMessage.reset();
    } else {
        current.authErrorMessage = signInError;
    }
    return current.isSignedIn;
}

bool FakeOnboardingServices::refreshServerAccess() {
    calls.push_back("refreshServerAccess");
    return serverAccess;
}

void FakeOnboardingServices::signOut() {
    calls.push_back("signOut");
    current.isSignedIn = false;
    current.signedInEmail.reset();
}

void FakeOnboardingServices::cancelSignIn() {
    calls.push_back("cancelSignIn");
    current.signingIn = false;
    current.authErrorMessage = "Sign-in cancelled. Try again.";
}

// `lastRun` changes only when there is no refusal and a run was scripted; a returned `nullopt`
// means the run was accepted.
std::optional<std::string> FakeOnboardingServices::runOnceNow() {
    calls.push_back("runOnceNow");
    if (!refusal && runProduced) current.lastRun = runProduced;
    return refusal;
}

void FakeOnboardingServices::setVerifyingDeliveryOnly(bool value) {
    current.verifyingDeliveryOnly = value;
}

void FakeOnboardingServices::openSettingsPane(const std::string& pane) {
    calls.push_back("openSettingsPane " + pane);
}

std::vector<SourceReadability> FakeOnboardingServices::refreshSources() {
    calls.push_back("refreshSources");
    return sources;
}

void FakeOnboardingServices::requestAutomationGrant() {
    calls.push_back("requestAutomationGrant");
    if (automationError) std::rethrow_exception(automationError);
}

// The handle is recorded before anything can throw. A set `sendHook` takes over completely and
// skips both the stop check and `sendError`. Otherwise a stop request wins over a scripted error.
void FakeOnboardingServices::sendOnboardingTest(const std::string& handle, std::stop_token stop) {
    sentTo.push_back(handle);
    if (sendHook) return sendHook(handle, stop);
    if (stop.stop_requested()) throw CancellationError();
    if (sendError) std::rethrow_exception(sendError);
}

bool FakeOnboardingServices::requestCalendarPermission() {
    calls.push_back("calendar");
    return calendarGrant;
}

bool FakeOnboardingServices::requestContactsPermission() {
    calls.push_back("contacts");
    return contactsGrant;
}

void ManualTaskRunner::run(std::function<void()> work, std::function<void()> then) {
    m_tasks.emplace_back(std::move(work), std::move(then));
}

// The task is moved out and popped before it runs, so its work or continuation can queue new tasks
// safely; `runAll` then runs those too.
void ManualTaskRunner::runNext() {
    if (m_tasks.empty()) return;
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    task.first();
    task.second();
}

void ManualTaskRunner::runAll() {
    while (!m_tasks.empty())
        runNext();
}

} // namespace kestrovel::test

/*
 * Implements the wizard's step vocabulary as plain switches and two small guarded records. Titles
 * and Back targets come straight from the step. The delivery and permissions gates reuse the
 * shared destination rule and an exact automation string. ReadyCheckResult::record and
 * TestDeliveryState::applySendOutcome are called by the wizard model once worker tasks have
 * finished, and both return without any change unless every condition matches.
 */
#include "onboarding/OnboardingStepModel.h"
#include "settings/DeliveryDestination.h"

namespace kestrovel {

std::string_view OnboardingSteps::title(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome:
        return "Welcome";
    case OnboardingStep::delivery:
        return "Your brief";
    case OnboardingStep::permissions:
        return "Connect";
    case OnboardingStep::test:
        return "Test";
    case OnboardingStep::ready:
    case OnboardingStep::done:
        return "Ready";
    }
    // Reached only for a value outside the listed cases; the fallback is the first step's title.
    return "Welcome";
}

OnboardingStep OnboardingSteps::previous(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome:
    case OnboardingStep::delivery:
        return OnboardingStep::welcome;
    case OnboardingStep::permissions:
        return OnboardingStep::delivery;
    case OnboardingStep::test:
        return OnboardingStep::permissions;
    case OnboardingStep::ready:
    case OnboardingStep::done:
        return OnboardingStep::test;
    }
    return OnboardingStep::welcome;
}

bool OnboardingSteps::validDestination(std::string_view destination) {
    return delivery::validDestination(destination);
}

bool OnboardingSteps::canContinueDelivery(std::string_view destination, bool consent) {
    return consent && validDestination(destination);
}

bool OnboardingSteps::canContinuePermissions(bool readable, std::string_view automation) {
    return readable && automation == "granted";
}

void ReadyCheckResult::record(const std::optional<HeartbeatRun>& latestRun,
                              const std::optional<std::string>& previousRunID, bool refused) {
    if (refused || !latestRun) return;
    // Compared by id with the run that was latest before the check started, so a check that
    // produced no new run leaves the earlier result in place.
    if (previousRunID && latestRun->id == *previousRunID) return;
    // A scheduled run that happened to finish during the check is not taken as its result.
    if (latestRun->triggerSource != HeartbeatTriggerSource::manual) return;
    run = latestRun;
}

void TestDeliveryState::applySendOutcome(const std::string& attemptID, const std::string& toDestination,
                                         Phase newPhase) {
    if (!attempt || *attempt != attemptID || destination != toDestination || phase != Phase::sending) return;
    phase = newPhase;
}

} // namespace kestrovel

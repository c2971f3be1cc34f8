/*
 * Maps wizard steps to and from their stored texts, and turns any stored text, retired step names
 * included, into a current step.
 */
#include "foundation/OnboardingStep.h"

namespace kestrovel {

std::string_view rawValue(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome:
        return "welcome";
    case OnboardingStep::delivery:
        return "delivery";
    case OnboardingStep::permissions:
        return "permissions";
    case OnboardingStep::test:
        return "test";
    case OnboardingStep::ready:
        return "ready";
    case OnboardingStep::done:
        return "done";
    }
    // Reached only for a value outside the enumerators; falls back to the first step.
    return "welcome";
}

std::optional<OnboardingStep> onboardingStepFromRaw(std::string_view raw) {
    // Searches through rawValue, so the two directions of the mapping cannot disagree.
    for (auto step : allOnboardingSteps)
        if (rawValue(step) == raw) return step;
    return std::nullopt;
}

OnboardingStep OnboardingStepMigration::migrated(std::string_view stored) {
    // Earlier wizards had one step per screen; they fold into today's steps.
    if (stored == "signIn") return OnboardingStep::welcome;
    if (stored == "iMessageHandle" || stored == "iMessageConsent") return OnboardingStep::delivery;
    if (stored == "fda" || stored == "eventKit" || stored == "messagesAutomation") return OnboardingStep::permissions;
    if (stored == "testReport") return OnboardingStep::test;
    // Current names pass through unchanged, e.g. "ready" stays ready; an unknown text such as
    // "foo" restarts at welcome.
    return onboardingStepFromRaw(stored).value_or(OnboardingStep::welcome);
}

} // namespace kestrovel

#include "onboarding/OnboardingStepModel.h"

#include "foundation/Text.h"

#include <unicode/uchar.h>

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

namespace {

// A character is numeric when its first scalar has a Unicode numeric type:
// digits of every script and other numerals alike.
bool isNumericCharacter(const std::string& character) {
    const std::u32string scalars = text::toUtf32(character);
    return !scalars.empty() &&
           u_getIntPropertyValue(static_cast<UChar32>(scalars.front()), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool validPhoneNumber(const std::string& trimmed) {
    const auto chars = text::characters(trimmed);
    if (chars.empty() || chars.front() != "+") return false;
    std::size_t digits = 0;
    for (std::size_t i = 1; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (isNumericCharacter(c))
            ++digits;
        else if (c != " " && c != "(" && c != ")" && c != "-")
            return false;
    }
    return digits >= 7 && digits <= 15;
}

} // namespace

bool OnboardingSteps::validDestination(std::string_view destination) {
    const std::string trimmed = text::trimmed(destination);
    if (trimmed.find('@') != std::string::npos) {
        static const auto email = text::Regex::compile(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
        return email && email->matches(trimmed);
    }
    return validPhoneNumber(trimmed);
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
    if (previousRunID && latestRun->id == *previousRunID) return;
    if (latestRun->triggerSource != HeartbeatTriggerSource::manual) return;
    run = latestRun;
}

void TestDeliveryState::applySendOutcome(const std::string& attemptID, const std::string& toDestination,
                                         Phase newPhase) {
    if (!attempt || *attempt != attemptID || destination != toDestination || phase != Phase::sending) return;
    phase = newPhase;
}

} // namespace kestrovel

#pragma once

// Steps of the first-run wizard; the raw texts are what the settings store.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

enum class OnboardingStep { welcome, delivery, permissions, test, ready, done };

inline constexpr std::array<OnboardingStep, 6> allOnboardingSteps{OnboardingStep::welcome,     OnboardingStep::delivery,
                                                                  OnboardingStep::permissions, OnboardingStep::test,
                                                                  OnboardingStep::ready,       OnboardingStep::done};

std::string_view rawValue(OnboardingStep step);
// Exact match of a raw text.
std::optional<OnboardingStep> onboardingStepFromRaw(std::string_view raw);

namespace OnboardingStepMigration {
// A stored step text (including the names older versions wrote) to a step;
// anything unknown starts the wizard over.
OnboardingStep migrated(std::string_view stored);
} // namespace OnboardingStepMigration

} // namespace kestrovel

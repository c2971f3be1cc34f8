#pragma once

// The first-run wizard's vocabulary beyond the stored step itself: titles and
// back-navigation, the gates of the delivery and permissions steps, the
// validation of a delivery destination, and the small records the wizard
// keeps (the destination being typed, the ready check, the test delivery).

#include "foundation/OnboardingStep.h"
#include "foundation/store/HeartbeatRun.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrovel {

namespace OnboardingSteps {

// "Welcome", "Your brief", "Connect", "Test", "Ready" (done shares "Ready").
std::string_view title(OnboardingStep step);
// Where Back leads: done goes back to test, welcome stays.
OnboardingStep previous(OnboardingStep step);

// An e-mail address (anything with "@", judged by the e-mail rule alone) or a
// phone number: "+", then digits of any script with spaces, parentheses and
// hyphens, 7 to 15 digits in all. Blanks around it do not count.
bool validDestination(std::string_view destination);
bool canContinueDelivery(std::string_view destination, bool consent);
// `automation` must be exactly "granted".
bool canContinuePermissions(bool readable, std::string_view automation);

} // namespace OnboardingSteps

struct DeliveryDestinationDraft {
    std::string value;
};

struct ReadyCheckResult {
    std::optional<HeartbeatRun> run;

    // Keeps a new manual run as the check's result; a refused check, no run,
    // the run that was already the latest, or a scheduled run change nothing.
    void record(const std::optional<HeartbeatRun>& latestRun, const std::optional<std::string>& previousRunID,
                bool refused);
};

struct TestDeliveryState {
    enum class Phase { idle, sending, awaitingReceipt, unknown, failed, confirmed };

    Phase phase = Phase::idle;
    std::optional<std::string> attempt;
    std::string destination;

    bool operator==(const TestDeliveryState&) const = default;

    // Takes `newPhase` only while this state is still sending this attempt to
    // this destination, so an outcome that arrives late changes nothing.
    void applySendOutcome(const std::string& attemptID, const std::string& toDestination, Phase newPhase);
};

} // namespace kestrovel

/*
 * Falls back to the onboarding flag only when no consent value is stored at all.
 */
#include "foundation/IMessageConsent.h"

#include "platform/UserDefaults.h"

namespace kestrovel {

bool IMessageConsent::resolve(const UserDefaults& defaults) {
    if (defaults.hasValue(consentKey)) return defaults.boolValue(consentKey);
    return defaults.boolValue(onboardingCompleteKey);
}

} // namespace kestrovel

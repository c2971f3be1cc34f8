#pragma once

// Whether the user agreed to delivery by iMessage, resolved the same way by
// the settings object and by every scan.

namespace kestrovel {

class UserDefaults;

class IMessageConsent {
public:
    static constexpr const char* consentKey = "appConfig.imessageDeliveryConsentAccepted";
    static constexpr const char* onboardingCompleteKey = "appConfig.onboarding.complete";

    // The stored consent when the key exists (a stored false stays false);
    // otherwise users who finished onboarding before consent existed count as
    // having agreed. Never writes.
    static bool resolve(const UserDefaults& defaults);

    IMessageConsent() = delete;
};

} // namespace kestrovel

/*
 * Builds the activity window's plain view models: the sign-in screen's button text and state, the
 * delivery-help screen's form and resend state, and which screen a route selects. Each function
 * reads only its arguments and returns a fresh value.
 */
#include "app/ActivityWindowModel.h"

#include "app/PopoverState.h"

namespace kestrovel {

SignInScreenModel SignInScreenModel::make(bool signingIn, const std::optional<std::string>& authErrorMessage) {
    SignInScreenModel m;
    m.showsContinueNote = signingIn;
    m.errorText = authErrorMessage;
    // Signing in takes precedence over an error: signingIn with a message still reads "Signing
    // in…", and only when not signing in does a message turn the button into "Try again".
    m.primaryTitle = signingIn ? "Signing in…" : authErrorMessage ? "Try again" : "Sign in with Google";
    m.primaryEnabled = !signingIn;
    return m;
}

DeliveryHelpModel DeliveryHelpModel::make(const std::string& runID, const std::vector<HeartbeatRun>& recentRuns,
                                          bool resending, bool isPaused,
                                          const std::optional<std::string>& resendError) {
    DeliveryHelpModel m;
    // Only the first run whose id matches decides the form; with no match, unconfirmed stays false
    // and the troubleshooting form shows.
    for (const auto& run : recentRuns) {
        if (run.id != runID) continue;
        m.unconfirmed = run.summary == RunSummaries::deliveryUnconfirmed;
        break;
    }
    // resendEnabled and retrying are always opposites.
    m.resendEnabled = !(resending || isPaused);
    m.retrying = resending || isPaused;
    m.showsPausedNote = isPaused;
    m.errorText = resendError;
    return m;
}

namespace ActivityWindowModel {

ActivityScreen screenFor(const std::optional<ActivityRoute>& route) {
    if (!route) return ActivityScreen::closeHint;
    switch (route->kind) {
    case ActivityRoute::Kind::signIn:
        return ActivityScreen::signIn;
    case ActivityRoute::Kind::deliveryHelp:
        return ActivityScreen::deliveryHelp;
    case ActivityRoute::Kind::runHistory:
        return ActivityScreen::runHistory;
    case ActivityRoute::Kind::runDetail:
        return ActivityScreen::runDetail;
    }
    // Reached only for a kind value outside the enum's named cases.
    return ActivityScreen::closeHint;
}

} // namespace ActivityWindowModel

} // namespace kestrovel

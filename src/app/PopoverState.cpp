/*
 * Maps the popover's inputs to exactly one PopoverState by a fixed priority, and gives each state
 * its headline, detail and name. resolve checks the session states first, then the two pauses,
 * then a check in flight, then delivery readiness and outcomes, then the allowance, and only then
 * the newest run's status. Failed runs are split further by their summary and error message.
 */
#include "app/PopoverState.h"

#include "foundation/Text.h"
#include "uikit/SignOut.h"

namespace kestrovel::PopoverStates {

namespace {

// Absent and empty text are treated alike.
bool nonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

PopoverState failedRunState(const HeartbeatRun& run) {
    // Source problems come first. A run whose providers all failed, or that lists any failed
    // channel, reads as sourceAccess, even if its error mentions the network.
    if (run.summary == RunSummaries::allProvidersFailed) return PopoverState::sourceAccess;
    if (run.failedChannelIDs && !run.failedChannelIDs->empty()) return PopoverState::sourceAccess;
    // A failed sort, or an error naming the network or the server in any letter case, reads as
    // offline. For example, "Server timeout" is lowercased and then matches.
    if (run.summary == RunSummaries::sortFailed) return PopoverState::offline;
    const std::string folded = text::lowercased(run.errorMessage.value_or(""));
    if (folded.find("network") != std::string::npos || folded.find("server") != std::string::npos)
        return PopoverState::offline;
    // Any other failure, including one without an error message, is checkFailed.
    return PopoverState::checkFailed;
}

} // namespace

PopoverState resolve(bool isSignedIn, bool keyringLocked, bool restoring, bool signingOut, bool serviceBlocked,
                     bool checkInFlight, bool deliveryNotReady, long long manualPullsRemaining,
                     const std::optional<HeartbeatRun>& latestRun, bool isPaused) {
    // Signing out outranks everything, so it stays on screen while the session still exists.
    if (signingOut) return PopoverState::signingOut;
    // Restoring only shows while not yet signed in. Once a session exists, the restore flag is
    // ignored.
    if (restoring && !isSignedIn) return PopoverState::restoring;
    // A locked keyring outranks signed out, so a locked user is asked to unlock rather than to
    // sign in.
    if (keyringLocked) return PopoverState::keyringLocked;
    if (!isSignedIn) return PopoverState::signedOut;
    // The user's pause comes before the service block, so a paused user gets the Resume row rather
    // than the empty row of the service pause.
    if (isPaused) return PopoverState::userPaused;
    if (serviceBlocked) return PopoverState::paused;
    // A check in flight hides every run result until it ends.
    if (checkInFlight) return PopoverState::checking;
    // Unverified delivery, consent not accepted, or a run stopped for consent all lead to
    // unverified, ahead of any run outcome.
    if (deliveryNotReady || (latestRun && latestRun->summary == RunSummaries::deliveryConsentRequired))
        return PopoverState::unverified;
    // A failed delivery only counts as a delivery problem when report text is left. Without it,
    // the run goes on down the list and can end up in failedRunState.
    if (latestRun && latestRun->status == HeartbeatRun::Status::failed &&
        latestRun->summary == RunSummaries::deliveryFailed && nonEmpty(latestRun->reportText))
        return PopoverState::deliveryProblem;
    // An unconfirmed delivery is checked whatever the run status, and before the allowance.
    if (latestRun && latestRun->summary == RunSummaries::deliveryUnconfirmed) return PopoverState::deliveryUnknown;
    // Zero or fewer remaining pulls win over every run status and over firstCheck. For example, 0
    // remaining with a delivered run reads allowanceUsed.
    if (manualPullsRemaining <= 0) return PopoverState::allowanceUsed;
    if (!latestRun) return PopoverState::firstCheck;
    switch (latestRun->status) {
    case HeartbeatRun::Status::success:
        // A success with non-empty report text means a brief went out, and empty or absent text
        // means quiet.
        return nonEmpty(latestRun->reportText) ? PopoverState::delivered : PopoverState::quiet;
    case HeartbeatRun::Status::partial:
        return PopoverState::partial;
    case HeartbeatRun::Status::skipped:
        return PopoverState::skipped;
    case HeartbeatRun::Status::failed:
        return failedRunState(*latestRun);
    }
    return PopoverState::checkFailed;
}

// offline and checkFailed share a headline and differ only in their detail. signingOut takes its
// wording from SignOut.
std::string_view headline(PopoverState state) {
    switch (state) {
    case PopoverState::sourceAccess:
        return "Sources couldn’t be read.";
    case PopoverState::checkFailed:
        return "Couldn’t finish this check.";
    case PopoverState::deliveryUnknown:
        return "We couldn't confirm your brief was sent";
    case PopoverState::userPaused:
        return "Kestrovel is paused";
    case PopoverState::skipped:
        return "Last check was skipped";
    case PopoverState::firstCheck:
        return "Ready for your first check.";
    case PopoverState::quiet:
        return "Nothing to flag.";
    case PopoverState::delivered:
        return "Your brief is in Messages.";
    case PopoverState::checking:
        return "Checking…";
    case PopoverState::partial:
        return "The last check had incomplete coverage.";
    case PopoverState::deliveryProblem:
        return "Your brief wasn’t sent.";
    case PopoverState::unverified:
        return "Delivery still needs checking";
    case PopoverState::offline:
        return "Couldn’t finish this check.";
    case PopoverState::allowanceUsed:
        return "Today’s manual briefs are used.";
    case PopoverState::paused:
        return "Checks are temporarily paused.";
    case PopoverState::signedOut:
        return "Sign in to continue.";
    case PopoverState::keyringLocked:
        return "Your keyring is locked.";
    case PopoverState::restoring:
        return "Restoring your sign-in…";
    case PopoverState::signingOut:
        return SignOut::headline;
    }
    return "";
}

std::string_view detail(PopoverState state) {
    switch (state) {
    case PopoverState::sourceAccess:
        return "Review source permissions in Connections.";
    case PopoverState::checkFailed:
        return "Try again. If this continues, contact support.";
    case PopoverState::deliveryUnknown:
        return "Check Messages before resending — a resend could deliver a second brief.";
    case PopoverState::userPaused:
        return "Nothing is read or sent until you resume.";
    case PopoverState::skipped:
        // An empty detail hides the line. For skipped, the model's skip explanation and history
        // line stand in for it.
        return "";
    case PopoverState::firstCheck:
        return "No completed checks yet.";
    case PopoverState::quiet:
        return "The check finished. No brief was sent.";
    case PopoverState::delivered:
        return "A brief was sent through Messages.";
    case PopoverState::checking:
        return "Reading available sources. You can close this panel.";
    case PopoverState::partial:
        return "Available sources can still run.";
    case PopoverState::deliveryProblem:
        return "The check finished, but Messages could not send the brief.";
    case PopoverState::unverified:
        return "Confirm a test arrived before running a manual check.";
    case PopoverState::offline:
        return "Check your connection and try again.";
    case PopoverState::allowanceUsed:
        return "Available again at midnight.";
    case PopoverState::paused:
        return "Service unavailable. Previous results are not a fresh check.";
    case PopoverState::signedOut:
        return "Checks are stopped until you reconnect your account.";
    case PopoverState::keyringLocked:
        return "Unlock it so Kestrovel can read your sign-in.";
    case PopoverState::restoring:
        return "Kestrovel is reading your sign-in. You can close this panel.";
    case PopoverState::signingOut:
        return SignOut::detail;
    }
    return "";
}

// Each state's enumerator spelled as text.
std::string_view name(PopoverState state) {
    switch (state) {
    case PopoverState::sourceAccess:
        return "sourceAccess";
    case PopoverState::checkFailed:
        return "checkFailed";
    case PopoverState::deliveryUnknown:
        return "deliveryUnknown";
    case PopoverState::userPaused:
        return "userPaused";
    case PopoverState::skipped:
        return "skipped";
    case PopoverState::firstCheck:
        return "firstCheck";
    case PopoverState::quiet:
        return "quiet";
    case PopoverState::delivered:
        return "delivered";
    case PopoverState::checking:
        return "checking";
    case PopoverState::partial:
        return "partial";
    case PopoverState::deliveryProblem:
        return "deliveryProblem";
    case PopoverState::unverified:
        return "unverified";
    case PopoverState::offline:
        return "offline";
    case PopoverState::allowanceUsed:
        return "allowanceUsed";
    case PopoverState::paused:
        return "paused";
    case PopoverState::signedOut:
        return "signedOut";
    case PopoverState::keyringLocked:
        return "keyringLocked";
    case PopoverState::restoring:
        return "restoring";
    case PopoverState::signingOut:
        return "signingOut";
    }
    return "";
}

} // namespace kestrovel::PopoverStates

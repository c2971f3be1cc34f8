/*
 * Turns one set of published inputs into the popover's model. stateFor folds the inputs into a
 * single PopoverState through PopoverStates::resolve. make then derives every child from that
 * state, the newest run, the channel naming and the locale, and actionRowFor maps the state to its
 * buttons. The MenuBarPopover text helpers and PopoverBanners::choose supply the wording, so make
 * only decides which pieces appear and which wording they get.
 */
#include "app/MenuBarPopoverModel.h"

#include "app/MenuBarPopoverText.h"
#include "uikit/RunDateText.h"

#include <algorithm>

namespace kestrovel {

PopoverState MenuBarPopoverModel::stateFor(const MenuBarPopoverInputs& in) {
    // The service counts as blocked when access is anything other than allowed, or when a
    // kill-switch reading exists with heartbeats disabled. No reading at all means not blocked.
    const bool serviceBlocked =
        !(in.accessState == ServerAccessState::allowed()) || (in.killSwitch && !in.killSwitch->heartbeatsEnabled);
    // recentRuns is newest first, so its front is the latest run. An empty list gives no run, and
    // resolve then ends at firstCheck, or at an earlier state if one applies.
    const std::optional<HeartbeatRun> latest =
        in.recentRuns.empty() ? std::nullopt : std::optional<HeartbeatRun>(in.recentRuns.front());
    // A helper in flight counts as a check in flight, and consent not yet accepted counts like
    // unverified delivery. Either one settles the state as checking or unverified before any run
    // result is looked at.
    return PopoverStates::resolve(in.isSignedIn, in.keyringLocked, in.restoringSession, in.signingOut, serviceBlocked,
                                  in.isHeartbeatInFlight || in.helperInFlight,
                                  in.iMessageDeliveryUnverified || !in.imessageDeliveryConsentAccepted,
                                  in.manualPullsRemaining, latest, in.isPaused);
}

std::vector<PopoverControl> MenuBarPopoverModel::actionRowFor(PopoverState state) {
    switch (state) {
    case PopoverState::deliveryUnknown:
        // Both controls are enabled. The resend control is link-styled, and neither control fills
        // the width.
        return {{PopoverAction::openMessages, "Open Messages"},
                {PopoverAction::resendAnyway, "Resend anyway", true, true}};
    case PopoverState::userPaused:
        // Check now is shown but disabled while the user has paused checks.
        return {{PopoverAction::resume, "Resume"}, {PopoverAction::checkNow, "Check now", false}};
    case PopoverState::deliveryProblem:
        return {{PopoverAction::resolveDelivery, "Resolve delivery"}};
    case PopoverState::unverified:
        return {{PopoverAction::verifyDelivery, "Verify delivery"}, {PopoverAction::checkNow, "Check now", false}};
    case PopoverState::paused:
        // A pause imposed by the service offers no action at all.
        return {};
    case PopoverState::signedOut:
        return {{PopoverAction::signIn, "Sign in"}};
    case PopoverState::keyringLocked:
        return {{PopoverAction::unlockKeyring, "Unlock\u2026"}};
    default:
        break;
    }
    // Every other state gets a single enabled, full-width Check now button. Its title is then
    // changed for checking, allowanceUsed and offline.
    PopoverControl control{PopoverAction::checkNow, "Check now", true, false, true};
    if (state == PopoverState::checking) control.title = "Checking…";
    if (state == PopoverState::allowanceUsed) control.title = "Check now · unavailable";
    if (state == PopoverState::offline) control.title = "Try again";
    // A check now would find nobody signed in yet, or a session being ended.
    control.enabled = state != PopoverState::checking && state != PopoverState::allowanceUsed &&
                      state != PopoverState::restoring && state != PopoverState::signingOut;
    return {control};
}

MenuBarPopoverModel MenuBarPopoverModel::make(const MenuBarPopoverInputs& in, const ChannelNaming& naming,
                                              const QLocale& locale) {
    MenuBarPopoverModel m;
    const PopoverState state = stateFor(in);
    // The same newest-run pick as stateFor, kept for the children below that describe the run
    // itself.
    const std::optional<HeartbeatRun> lastRun =
        in.recentRuns.empty() ? std::nullopt : std::optional<HeartbeatRun>(in.recentRuns.front());
    m.state = state;
    m.banner = PopoverBanners::choose(in.accessState, in.killSwitch);

    std::optional<std::string> headline;
    // sourceAccess names the failed sources, but only when a run exists. Other states try the
    // coverage headline, which exists only for partial with failed channels, e.g. "The last check
    // ran with 2 sources unavailable." Any miss falls back to the state's fixed headline.
    if (state == PopoverState::sourceAccess) {
        if (lastRun) headline = MenuBarPopover::failedSourcesText(*lastRun, locale);
    } else {
        headline = MenuBarPopover::coverageHeadline(state == PopoverState::partial, lastRun);
    }
    m.headline = headline ? *headline : std::string(PopoverStates::headline(state));
    // A partial state always caps the detail at two lines. It switches to the recovered text once
    // the coverage refresh found every local source connected.
    m.detail = state == PopoverState::partial && in.sourceCoverageCheck ? MenuBarPopover::coverageRecoveredDetail
                                                                        : std::string(PopoverStates::detail(state));
    m.detailMaxLines = state == PopoverState::partial ? 2 : 0;
    m.showsProgress =
        state == PopoverState::checking || state == PopoverState::restoring || state == PopoverState::signingOut;

    if (state == PopoverState::skipped && lastRun) {
        m.skipExplanation = MenuBarPopover::skipReasonText(*lastRun);
        m.historyLine = MenuBarPopover::historyLine(in.recentRuns, locale);
    }
    // resolve only chooses delivered when the report text is non-empty, so the preview is set
    // whenever this branch runs.
    if (state == PopoverState::delivered && lastRun) {
        if (lastRun->reportText) m.briefPreview = *lastRun->reportText;
        m.showsWasThisRight = true;
    }
    // The last-check line follows any run, whatever state won, even signed out.
    if (lastRun) m.lastCheckLine = "Last check: " + RunDateText::abbreviated(lastRun->finishedAt, locale);
    m.schedulerWarning = in.schedulerStatusWarning;
    // Without a session it can use (none, one the locked keyring keeps, even
    // while it is held, one still being restored, or one being ended), no
    // check is due and no allowance applies.
    const bool noUsableSession = state == PopoverState::signedOut || state == PopoverState::keyringLocked ||
                                 state == PopoverState::restoring || state == PopoverState::signingOut;
    // Example: signed out, with nextScanAt set, still leaves both nextDailyCheck and allowanceLine
    // empty.
    if (!noUsableSession) m.nextDailyCheck = RunDateText::abbreviated(in.nextScanAt, locale);

    // One source row per local channel, in the naming's order. A row is marked failed when its id
    // is in the newest run's failed list; with no run or no list, no row is marked failed.
    for (const auto& channel : naming.localChannels) {
        const bool failed = lastRun && lastRun->failedChannelIDs &&
                            std::find(lastRun->failedChannelIDs->begin(), lastRun->failedChannelIDs->end(),
                                      channel.id) != lastRun->failedChannelIDs->end();
        m.sources.push_back({channel.shortName, failed});
    }
    m.recentActivity = RecentReportsListModel::make(in.recentRuns, recentActivityLimit, locale);
    m.showsTestModeBanner = in.testMode;

    // The partial fix button names the first failed source, or "source" when none is listed, and
    // it is dropped once coverage has recovered. sourceAccess always gets the generic button.
    if (state == PopoverState::partial && !in.sourceCoverageCheck)
        m.fixControl =
            PopoverControl{PopoverAction::fixAccess,
                           "Fix " + MenuBarPopover::failedSourceName(lastRun, naming) + " access", true, true};
    if (state == PopoverState::sourceAccess)
        m.fixControl = PopoverControl{PopoverAction::fixAccess, "Fix access", true, true};

    // The row's titles and enablement depend only on the state, while the refusal text is passed
    // through unchanged.
    m.actionRow = actionRowFor(state);
    m.refusalText = in.manualCheckRefusalMessage;
    if (!noUsableSession) m.allowanceLine = MenuBarPopover::allowanceLine(in.manualPullsRemaining);
    m.showsPausedText = in.isPaused;
    return m;
}

} // namespace kestrovel

/*
 * Checks how MenuBarPopoverModel::make turns one MenuBarPopoverInputs snapshot into the popover's
 * state, texts, action row, source list and optional lines. It also checks how
 * PopoverBanners::choose picks a banner. Every build uses US English and the standard channel
 * catalogue. The tests show which input wins when several apply: a sign-out or session restore
 * over a locked keyring, a locked keyring over the signed-in and signed-out states, and otherwise
 * the user pause, the service pause or the last run's status.
 */
#include "app/MenuBarPopoverModel.h"
#include "app/PopoverBanners.h"
#include "ui_core/support/RunFixtures.h"

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::makeRun;
using test::RunFields;
using S = HeartbeatRun::Status;

// A fixed locale keeps the formatted texts stable across machines.
const QLocale english(QLocale::English, QLocale::UnitedStates);

MenuBarPopoverInputs signedIn() {
    MenuBarPopoverInputs in;
    in.isSignedIn = true;
    return in;
}

MenuBarPopoverModel build(const MenuBarPopoverInputs& in) {
    return MenuBarPopoverModel::make(in, ChannelNaming::catalogue(), english);
}

// The suffix marks disabled controls, so one string comparison checks both the title and the
// enabled flag.
std::vector<std::string> titles(const std::vector<PopoverControl>& controls) {
    std::vector<std::string> out;
    for (const auto& c : controls)
        out.push_back(c.title + (c.enabled ? "" : " [disabled]"));
    return out;
}

TEST(MenuBarPopoverModelTest, ActionRowByState) {
    using V = std::vector<std::string>;
    // The row depends on the state alone. Paused has no controls, the busy states show a disabled
    // Check now, and running out of allowance disables the control with an unavailable note.
    const std::pair<PopoverState, V> cases[] = {
        {PopoverState::deliveryUnknown, V{"Open Messages", "Resend anyway"}},
        {PopoverState::userPaused, V{"Resume", "Check now [disabled]"}},
        {PopoverState::deliveryProblem, V{"Resolve delivery"}},
        {PopoverState::unverified, V{"Verify delivery", "Check now [disabled]"}},
        {PopoverState::paused, V{}},
        {PopoverState::signedOut, V{"Sign in"}},
        {PopoverState::keyringLocked, V{"Unlock\u2026"}},
        {PopoverState::restoring, V{"Check now [disabled]"}},
        {PopoverState::signingOut, V{"Check now [disabled]"}},
        {PopoverState::checking, V{"Checking\u2026 [disabled]"}},
        {PopoverState::allowanceUsed, V{"Check now \u00b7 unavailable [disabled]"}},
        {PopoverState::offline, V{"Try again"}},
        {PopoverState::delivered, V{"Check now"}},
        {PopoverState::firstCheck, V{"Check now"}},
    };
    for (const auto& [state, expected] : cases)
        EXPECT_EQ(titles(MenuBarPopoverModel::actionRowFor(state)), expected) << PopoverStates::name(state);
    // Offline's single control fills the width, and delivery-unknown's last control is
    // link-styled.
    EXPECT_TRUE(MenuBarPopoverModel::actionRowFor(PopoverState::offline).front().fillsWidth);
    EXPECT_TRUE(MenuBarPopoverModel::actionRowFor(PopoverState::deliveryUnknown).back().linkStyle);
}

TEST(MenuBarPopoverModelTest, NoRunsShowsTheStatesOwnTexts) {
    auto m = build(signedIn());
    // A signed-in user with no runs is in the first-check state.
    EXPECT_EQ(m.state, PopoverState::firstCheck);
    EXPECT_EQ(m.headline, "Ready for your first check.");
    EXPECT_FALSE(m.skipExplanation || m.briefPreview || m.showsWasThisRight || m.lastCheckLine);
    EXPECT_TRUE(m.recentActivity.showsEmptyNote);
    // No manual allowance is set on these inputs, so the line shows 2 briefs.
    EXPECT_EQ(m.allowanceLine, "2 manual briefs left today");
}

TEST(MenuBarPopoverModelTest, SignedOutHasNoScheduleOrAllowance) {
    MenuBarPopoverInputs in;
    // Default inputs are signed out.
    auto m = build(in);
    EXPECT_EQ(m.state, PopoverState::signedOut);
    EXPECT_FALSE(m.nextDailyCheck);
    EXPECT_FALSE(m.allowanceLine);
}

// The locked keyring keeps the session, whether nobody is signed in because
// it could not be read or the held session cannot be renewed without it: the
// popover asks to unlock it, not to sign in again or to check, and, as signed
// out, shows no schedule or allowance. The local history stays.
TEST(MenuBarPopoverModelTest, KeyringLockedOffersOnlyUnlock) {
    for (const bool sessionHeld : {false, true}) {
        MenuBarPopoverInputs in;
        in.isSignedIn = sessionHeld;
        in.keyringLocked = true;
        // The run keeps the last-check line and its activity row visible while the keyring is
        // locked.
        in.recentRuns = {makeRun(RunFields{})};
        auto m = build(in);
        SCOPED_TRACE(sessionHeld ? "session held" : "nobody signed in");
        EXPECT_EQ(m.state, PopoverState::keyringLocked);
        EXPECT_EQ(m.headline, "Your keyring is locked.");
        EXPECT_EQ(m.detail, "Unlock it so Kestrovel can read your sign-in.");
        ASSERT_EQ(m.actionRow.size(), 1u);
        EXPECT_EQ(m.actionRow.front().action, PopoverAction::unlockKeyring);
        EXPECT_EQ(m.actionRow.front().title, "Unlock\u2026");
        EXPECT_FALSE(m.nextDailyCheck);
        EXPECT_FALSE(m.allowanceLine);
        EXPECT_TRUE(m.lastCheckLine);
        EXPECT_EQ(m.recentActivity.rows.size(), 1u);

        // Unlocked: the usual state and its rows.
        in.keyringLocked = false;
        m = build(in);
        // Once unlocked, a held session with a run shows the quiet state with schedule and
        // allowance; nobody signed in shows signed out without them.
        EXPECT_EQ(m.state, sessionHeld ? PopoverState::quiet : PopoverState::signedOut);
        EXPECT_EQ(m.nextDailyCheck.has_value(), sessionHeld);
        EXPECT_EQ(m.allowanceLine.has_value(), sessionHeld);
    }
}

// The keyring opened and the session being read (the auth service may take
// its time to renew it), or Sign out pressed: the ordinary busy look, never
// "locked" or "Sign in", and nothing to press and no check due until it ends.
// Sign out shows over a restore and a locked keyring alike.
TEST(MenuBarPopoverModelTest, RestoringAndSigningOutShowTheBusyState) {
    struct Case {
        const char* name;
        bool signedIn;
        bool signingOut;
        PopoverState state;
        const char* headline;
        const char* detail;
    };
    for (const Case c : {Case{"restoring", false, false, PopoverState::restoring, "Restoring your sign-in\u2026",
                              "Kestrovel is reading your sign-in. You can close this panel."},
                         Case{"signing out", true, true, PopoverState::signingOut, "Signing out\u2026",
                              "Kestrovel is ending your session. Nothing is read or sent meanwhile."}}) {
        SCOPED_TRACE(c.name);
        auto in = c.signedIn ? signedIn() : MenuBarPopoverInputs{};
        in.signingOut = c.signingOut;
        in.keyringLocked = true; // what the last read found
        in.restoringSession = true;
        in.recentRuns = {makeRun(RunFields{})};
        auto m = build(in);
        EXPECT_EQ(m.state, c.state);
        EXPECT_EQ(m.headline, c.headline);
        EXPECT_EQ(m.detail, c.detail);
        EXPECT_TRUE(m.showsProgress);
        EXPECT_EQ(titles(m.actionRow), std::vector<std::string>{"Check now [disabled]"});
        EXPECT_FALSE(m.nextDailyCheck);
        EXPECT_FALSE(m.allowanceLine);
        EXPECT_TRUE(m.lastCheckLine);

        // With every busy flag cleared and a session held, the state is quiet and the progress
        // indicator goes away.
        in.signingOut = false;
        in.keyringLocked = false;
        in.restoringSession = false;
        in.isSignedIn = true;
        m = build(in);
        EXPECT_EQ(m.state, PopoverState::quiet);
        EXPECT_FALSE(m.showsProgress);
    }
}

TEST(MenuBarPopoverModelTest, ServicePauseKeepsScheduleAndAllowance) {
    auto in = signedIn();
    // A kill switch with heartbeats turned off is the service pause. It removes every action but
    // keeps the schedule, the allowance and a paused banner.
    in.killSwitch = KillSwitchState{};
    in.killSwitch->heartbeatsEnabled = false;
    in.manualPullsRemaining = 1;
    auto m = build(in);
    EXPECT_EQ(m.state, PopoverState::paused);
    EXPECT_TRUE(m.actionRow.empty());
    EXPECT_TRUE(m.nextDailyCheck);
    // An allowance of one switches the line to the singular brief.
    EXPECT_EQ(m.allowanceLine, "1 manual brief left today");
    ASSERT_TRUE(m.banner);
    EXPECT_EQ(m.banner->text, "Heartbeats paused");
}

TEST(MenuBarPopoverModelTest, PartialCoverageHeadlineAndFixButton) {
    auto in = signedIn();
    RunFields fields;
    fields.status = S::partial;
    // Failed IDs mark sources in catalogue order, so the first and third sources are marked failed
    // here. The fix button is named after the first ID in the list.
    fields.failedChannelIDs = std::vector<std::string>{"apple_mail", "calendar"};
    in.recentRuns = {makeRun(fields)};
    auto m = build(in);
    EXPECT_EQ(m.headline, "The last check ran with 2 sources unavailable.");
    EXPECT_EQ(m.detail, "Available sources can still run.");
    EXPECT_EQ(m.detailMaxLines, 2);
    ASSERT_TRUE(m.fixControl);
    EXPECT_EQ(m.fixControl->title, "Fix Mail access");
    ASSERT_EQ(m.sources.size(), 4u);
    EXPECT_EQ(m.sources[1].shortName, "iMessage");
    EXPECT_TRUE(m.sources[0].failed);
    EXPECT_FALSE(m.sources[1].failed);
    EXPECT_TRUE(m.sources[2].failed);

    // The coverage check means the sources are connected again. The fix button goes, and the
    // detail warns that the last results may be incomplete.
    in.sourceCoverageCheck = true;
    m = build(in);
    EXPECT_FALSE(m.fixControl);
    EXPECT_EQ(m.detail, "All sources are connected now. The last check\u2019s results may be incomplete.");

    in.sourceCoverageCheck = false;
    in.recentRuns.front().failedChannelIDs = std::vector<std::string>{"slack_hosted"};
    // An ID that the name lookup does not know is shown as it stands in the fix title.
    EXPECT_EQ(build(in).fixControl->title, "Fix slack_hosted access");
    EXPECT_EQ(build(in).headline, "The last check ran with 1 source unavailable.");
    // The whole catalogue names the channel, hosted ones included.
    in.recentRuns.front().failedChannelIDs = std::vector<std::string>{"slack", "apple_mail"};
    EXPECT_EQ(build(in).fixControl->title, "Fix Slack access");
    // Without a failed-ID list, the fix title falls back to generic text and the headline speaks
    // of incomplete coverage.
    in.recentRuns.front().failedChannelIDs.reset();
    EXPECT_EQ(build(in).fixControl->title, "Fix source access");
    EXPECT_EQ(build(in).headline, "The last check had incomplete coverage.");
}

TEST(MenuBarPopoverModelTest, SourceAccessNamesTheFailedSources) {
    auto in = signedIn();
    RunFields fields;
    fields.status = S::failed;
    fields.summary = "All providers failed";
    fields.failedChannelIDs = std::vector<std::string>{"imessage"};
    in.recentRuns = {makeRun(fields)};
    // A failed run with one failed channel gets a headline naming that channel and a generic fix
    // title.
    auto m = build(in);
    EXPECT_EQ(m.headline, "Messages couldn\u2019t be read.");
    ASSERT_TRUE(m.fixControl);
    EXPECT_EQ(m.fixControl->title, "Fix access");
}

TEST(MenuBarPopoverModelTest, DeliveredShowsPreviewAndFeedbackLink) {
    auto in = signedIn();
    RunFields fields;
    fields.reportText = "1. Reply to Dana about the lease";
    // Five runs, but the activity list shows only three rows and a more link.
    in.recentRuns = test::makeRuns(5, fields);
    auto m = build(in);
    EXPECT_EQ(m.state, PopoverState::delivered);
    EXPECT_EQ(m.briefPreview, fields.reportText);
    EXPECT_TRUE(m.showsWasThisRight);
    ASSERT_TRUE(m.lastCheckLine);
    EXPECT_EQ(m.lastCheckLine->rfind("Last check: ", 0), 0u);
    EXPECT_EQ(m.recentActivity.rows.size(), 3u);
    EXPECT_TRUE(m.recentActivity.showsMore);
}

TEST(MenuBarPopoverModelTest, SkippedExplainsWithHistory) {
    auto in = signedIn();
    RunFields skipped;
    skipped.status = S::skipped;
    skipped.summary = "Skipped: kill switch active";
    RunFields ok;
    ok.reportText = "b";
    in.recentRuns = {makeRun(skipped), makeRun(ok)};
    // A skipped latest run leaves detail empty. Its reason goes into skipExplanation, and the
    // history line describes the run before it.
    auto m = build(in);
    EXPECT_EQ(m.detail, "");
    EXPECT_EQ(m.skipExplanation, "Checks are temporarily paused by the service.");
    ASSERT_TRUE(m.historyLine);
    EXPECT_EQ(m.historyLine->rfind("Before that: a brief was sent (", 0), 0u);
}

TEST(MenuBarPopoverModelTest, UserPauseShowsPausedTextAndRefusal) {
    auto in = signedIn();
    in.isPaused = true;
    in.manualCheckRefusalMessage = "Resume Kestrovel before checking.";
    in.testMode = true;
    // The refusal text is passed through as given, and test mode adds its banner.
    auto m = build(in);
    EXPECT_EQ(m.state, PopoverState::userPaused);
    EXPECT_TRUE(m.showsPausedText);
    EXPECT_EQ(m.refusalText, "Resume Kestrovel before checking.");
    EXPECT_TRUE(m.showsTestModeBanner);
}

TEST(PopoverBannersTest, ChoiceAndKillSwitchText) {
    KillSwitchState off;
    off.heartbeatsEnabled = false;
    off.killSwitchReason = "   ";
    // A reason that is only blanks gives the plain paused text.
    EXPECT_EQ(PopoverBanners::choose(ServerAccessState::allowed(), off)->text, "Heartbeats paused");
    off.killSwitchReason = std::string(200, 'r');
    // A 200-character reason is cut to 119 characters plus an ellipsis.
    EXPECT_EQ(PopoverBanners::choose(ServerAccessState::allowed(), off)->text,
              "Heartbeats paused: " + std::string(119, 'r') + "\u2026");
    off.killSwitchReason = "maintenance";
    EXPECT_EQ(PopoverBanners::choose(ServerAccessState::allowed(), off)->text, "Heartbeats paused: maintenance");

    // A denied account during a service pause: only the access banner.
    auto denied = PopoverBanners::choose(ServerAccessState::notAllowlisted(), off);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->kind, PopoverBanner::Kind::accessDenied);
    // A blank service message falls back to the fixed paused text.
    auto paused = PopoverBanners::choose(ServerAccessState::paused("  "), std::nullopt);
    ASSERT_TRUE(paused);
    // The fallback text is not empty.
    EXPECT_FALSE(paused->text.empty());

    // No banner when access is allowed and the kill switch is either default or absent.
    EXPECT_FALSE(PopoverBanners::choose(ServerAccessState::allowed(), KillSwitchState{}));
    EXPECT_FALSE(PopoverBanners::choose(ServerAccessState::allowed(), std::nullopt));
}

} // namespace
} // namespace kestrovel

/*
 * Checks how the menu-bar popover picks its state and words it, and how run dates are formatted.
 * `PopoverStates::resolve` is driven by a table of flag and run combinations; each row pins down
 * which state wins when several conditions hold at once. `PopoverStates` texts and
 * `MenuBarPopover` helpers are then held to exact strings built from runs made by the shared
 * fixtures. `RunDateText` is checked with the process time zone forced to UTC, so the expected
 * clock times do not depend on the host.
 */
#include "app/MenuBarPopoverText.h"
#include "app/PopoverState.h"
#include "ui_core/support/RunFixtures.h"
#include "uikit/RunDateText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace kestrovel {
namespace {

using test::makeRun;
using test::RunFields;
using S = HeartbeatRun::Status;

// One row of the resolve table. Rows are brace-initialised by position, so the field order here
// decides which value lands where; `keyringLocked`, `restoring` and `signingOut` come after
// `expected` so that most rows can leave them out.
struct ResolveCase {
    const char* name;
    bool signedIn = true, blocked = false, inFlight = false, notReady = false;
    // The remaining manual-pull allowance. The rows show that 0 and -1 both give `allowanceUsed`
    // once no higher rule holds, and 1 or more lets later rules decide.
    long long pulls = 2;
    // When empty, no latest run is passed to `resolve`, as before any check has finished.
    std::optional<RunFields> run;
    bool paused = false;
    PopoverState expected;
    bool keyringLocked = false;
    bool restoring = false;
    bool signingOut = false;
};

// Builds the fields of a run from the values the state and text rules read. Passing `{}` for an
// optional argument leaves that field empty, as the failed-sources cases do.
RunFields run(S status, std::string summary, std::optional<std::string> report = std::nullopt,
              std::optional<std::string> error = std::nullopt,
              std::optional<std::vector<std::string>> failed = std::nullopt) {
    // Only these five fields are set; every other field keeps its `RunFields` default.
    RunFields s;
    s.status = status;
    s.summary = std::move(summary);
    s.reportText = std::move(report);
    s.errorMessage = std::move(error);
    s.failedChannelIDs = std::move(failed);
    return s;
}

// The rows together give the order of the rules. A sign-out under way comes first. A restore comes
// next, but only while signed out. Then come the locked keyring, the signed-out state, own pause,
// service block, a check in flight, missing consent, failed delivery, an unconfirmed summary, no
// allowance, no run yet, and finally the run's own outcome.
TEST(PopoverStateResolve, FirstRuleThatHoldsDecides) {
    // Several rows set every other flag to true, so that the expected state must beat all of them,
    // not just the defaults.
    const ResolveCase cases[] = {
        {"signed out beats everything", false, true, true, true, 0, run(S::failed, "Delivery unconfirmed"), true,
         PopoverState::signedOut},
        {"a locked keyring is no sign-out", false, true, true, true, 0, run(S::failed, "Delivery unconfirmed"), true,
         PopoverState::keyringLocked, true},
        // A held session whose renewal needs the locked keyring: no check can
        // go on, whatever else holds.
        {"a held session the keyring keeps", true, false, false, false, 1, std::nullopt, false,
         PopoverState::keyringLocked, true},
        {"the keyring keeps a held session over a delivered brief", true, false, false, false, 1,
         run(S::success, "ok", "brief"), false, PopoverState::keyringLocked, true},
        {"the keyring keeps a held session over pauses and a check", true, true, true, true, 0,
         run(S::success, "Delivery unconfirmed"), true, PopoverState::keyringLocked, true},
        // The session being read from the opened keyring: not signed out, and
        // no longer locked, whatever the last read found.
        {"a restore under way is no sign-out", false, false, false, false, 2, std::nullopt, false,
         PopoverState::restoring, false, true},
        {"a restore from the opened keyring is no longer locked", false, false, false, false, 2,
         run(S::success, "ok", "brief"), false, PopoverState::restoring, true, true},
        {"a restore comes before pauses and a check", false, true, true, true, 0,
         run(S::failed, "Delivery unconfirmed"), true, PopoverState::restoring, false, true},
        // Sign out pressed: shown first, whatever else holds until it ends.
        {"a sign-out under way beats everything", true, true, true, true, 0, run(S::failed, "Delivery unconfirmed"),
         true, PopoverState::signingOut, true, true, true},
        {"a sign-out under way beats a restore and the locked keyring", false, false, false, false, 2, std::nullopt,
         false, PopoverState::signingOut, true, true, true},
        {"a session held is no restore", true, false, false, false, 1, std::nullopt, false, PopoverState::firstCheck,
         false, true},
        {"own pause beats service pause", true, true, false, false, 2, std::nullopt, true, PopoverState::userPaused},
        {"service blocked", true, true, true, false, 2, std::nullopt, false, PopoverState::paused},
        {"check in flight beats unconfirmed", true, false, true, false, 2, run(S::success, "Delivery unconfirmed"),
         false, PopoverState::checking},
        {"consent missing beats delivered", true, false, false, true, 2, run(S::success, "ok", "brief"), false,
         PopoverState::unverified},
        {"consent summary", true, false, false, false, 2, run(S::skipped, "Delivery consent required"), false,
         PopoverState::unverified},
        {"delivery failed with brief", true, false, false, false, 0, run(S::failed, "Delivery failed", "brief"), false,
         PopoverState::deliveryProblem},
        {"delivery failed without brief", true, false, false, false, 2, run(S::failed, "Delivery failed", ""), false,
         PopoverState::checkFailed},
        {"unconfirmed on a success", true, false, false, false, 0, run(S::success, "Delivery unconfirmed"), false,
         PopoverState::deliveryUnknown},
        {"allowance before first check", true, false, false, false, 0, std::nullopt, false,
         PopoverState::allowanceUsed},
        {"negative allowance", true, false, false, false, -1, run(S::success, "ok", "brief"), false,
         PopoverState::allowanceUsed},
        {"first check", true, false, false, false, 1, std::nullopt, false, PopoverState::firstCheck},
        {"delivered", true, false, false, false, 1, run(S::success, "ok", "brief"), false, PopoverState::delivered},
        {"empty report is quiet", true, false, false, false, 1, run(S::success, "ok", ""), false, PopoverState::quiet},
        {"partial", true, false, false, false, 1, run(S::partial, "x"), false, PopoverState::partial},
        {"skipped", true, false, false, false, 1, run(S::skipped, "Skipped: x"), false, PopoverState::skipped},
        {"all providers failed with network error", true, false, false, false, 1,
         run(S::failed, "All providers failed", std::nullopt, "network down"), false, PopoverState::sourceAccess},
        {"failed channels", true, false, false, false, 1,
         run(S::failed, "x", std::nullopt, "server", std::vector<std::string>{"imessage"}), false,
         PopoverState::sourceAccess},
        {"empty failed channels fall through", true, false, false, false, 1,
         run(S::failed, "x", std::nullopt, std::nullopt, std::vector<std::string>{}), false, PopoverState::checkFailed},
        {"sort failed", true, false, false, false, 1, run(S::failed, "Sort failed"), false, PopoverState::offline},
        {"SERVER in capitals", true, false, false, false, 1, run(S::failed, "x", std::nullopt, "Bad SERVER reply"),
         false, PopoverState::offline},
        {"Network capitalised", true, false, false, false, 1, run(S::failed, "x", std::nullopt, "Network is down"),
         false, PopoverState::offline},
        {"neither word", true, false, false, false, 1, run(S::failed, "x", std::nullopt, "disk full"), false,
         PopoverState::checkFailed},
        {"summary compared exactly", true, false, false, false, 1, run(S::success, "delivery unconfirmed", "b"), false,
         PopoverState::delivered},
    };
    // A failing row is reported by its name, because `<< c.name` is streamed into each
    // expectation.
    for (const auto& c : cases) {
        std::optional<HeartbeatRun> latest;
        // `makeRun` turns the plain fields into a `HeartbeatRun`. Rows without a run leave
        // `latest` empty.
        if (c.run) latest = makeRun(*c.run);
        // `resolve` takes its flags in a different order from the struct fields. Here the keyring,
        // restore and sign-out flags come second to fourth, so a reordering of its parameters must
        // be matched here.
        EXPECT_EQ(PopoverStates::resolve(c.signedIn, c.keyringLocked, c.restoring, c.signingOut, c.blocked, c.inFlight,
                                         c.notReady, c.pulls, latest, c.paused),
                  c.expected)
            << c.name;
    }
}

TEST(PopoverStateTexts, ExactWording) {
    EXPECT_EQ(PopoverStates::headline(PopoverState::deliveryUnknown), "We couldn't confirm your brief was sent");
    EXPECT_EQ(PopoverStates::headline(PopoverState::checking), "Checking\u2026");
    // `offline` shares its headline with `checkFailed`, so the two states read the same to the
    // user.
    EXPECT_EQ(PopoverStates::headline(PopoverState::offline), PopoverStates::headline(PopoverState::checkFailed));
    EXPECT_EQ(PopoverStates::headline(PopoverState::checkFailed), "Couldn\u2019t finish this check.");
    // An empty detail is allowed; only headlines and names are required to be non-empty, by the
    // loop at the end.
    EXPECT_EQ(PopoverStates::detail(PopoverState::skipped), "");
    EXPECT_EQ(PopoverStates::detail(PopoverState::deliveryUnknown),
              "Check Messages before resending \u2014 a resend could deliver a second brief.");
    EXPECT_EQ(PopoverStates::headline(PopoverState::allowanceUsed), "Today\u2019s manual briefs are used.");
    EXPECT_EQ(PopoverStates::headline(PopoverState::keyringLocked), "Your keyring is locked.");
    EXPECT_EQ(PopoverStates::detail(PopoverState::keyringLocked), "Unlock it so Kestrovel can read your sign-in.");
    EXPECT_EQ(PopoverStates::name(PopoverState::keyringLocked), "keyringLocked");
    EXPECT_EQ(PopoverStates::headline(PopoverState::restoring), "Restoring your sign-in\u2026");
    EXPECT_EQ(PopoverStates::detail(PopoverState::restoring),
              "Kestrovel is reading your sign-in. You can close this panel.");
    EXPECT_EQ(PopoverStates::name(PopoverState::restoring), "restoring");
    EXPECT_EQ(PopoverStates::headline(PopoverState::signingOut), "Signing out\u2026");
    EXPECT_EQ(PopoverStates::detail(PopoverState::signingOut),
              "Kestrovel is ending your session. Nothing is read or sent meanwhile.");
    EXPECT_EQ(PopoverStates::name(PopoverState::signingOut), "signingOut");
    // Comparing the `std::find` result with `end` proves the state is a member of `allCases`.
    // Without that, the loop below would never check its headline and name.
    EXPECT_NE(
        std::find(std::begin(PopoverStates::allCases), std::end(PopoverStates::allCases), PopoverState::restoring),
        std::end(PopoverStates::allCases));
    EXPECT_NE(
        std::find(std::begin(PopoverStates::allCases), std::end(PopoverStates::allCases), PopoverState::signingOut),
        std::end(PopoverStates::allCases));
    EXPECT_NE(
        std::find(std::begin(PopoverStates::allCases), std::end(PopoverStates::allCases), PopoverState::keyringLocked),
        std::end(PopoverStates::allCases));
    // Runs over every listed state, so any state added to `allCases` must get a non-empty headline
    // and name.
    for (auto state : PopoverStates::allCases) {
        EXPECT_FALSE(PopoverStates::headline(state).empty()) << PopoverStates::name(state);
        EXPECT_FALSE(PopoverStates::name(state).empty());
    }
}

// A fixed US English locale shared by the text tests, so the output does not follow the host's
// settings.
const QLocale english(QLocale::English, QLocale::UnitedStates);

// An absent list and an empty list both give the generic plural sentence. Unknown ids each become
// "A source", duplicates are kept, and three or more names are joined with a serial comma before
// "and".
TEST(PopoverTexts, FailedSourcesAreNamedAndJoined) {
    struct Case {
        std::optional<std::vector<std::string>> ids;
        const char* expected;
    } cases[] = {
        {std::nullopt, "Sources couldn\u2019t be read."},
        {std::vector<std::string>{}, "Sources couldn\u2019t be read."},
        {std::vector<std::string>{"apple_mail", "imessage"}, "Mail and Messages couldn\u2019t be read."},
        {std::vector<std::string>{"slack"}, "A source couldn\u2019t be read."},
        {std::vector<std::string>{"notifications", "calendar", "x", "x"},
         "Notifications, Calendar, A source, and A source couldn\u2019t be read."},
    };
    // The two `{}` arguments leave the report and error empty, so only the failed-channel list
    // varies between rows.
    for (const auto& c : cases)
        EXPECT_EQ(MenuBarPopover::failedSourcesText(makeRun(run(S::failed, "x", {}, {}, c.ids)), english), c.expected);
}

// Each summary maps to one sentence. "EXHAUSTED" and "Consent" show that matching ignores case.
// "claimed while paused" yields the slot-claimed sentence, so the claim fragment is tested before
// the pause fragment. A summary with no known fragment gets the generic review sentence.
TEST(PopoverTexts, SkipReasonFragmentsInOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {"Skipped: slot already claimed by another device", "Another check already ran for this time slot."},
        {"Skipped: daily brief cap reached", "The brief allowance for this period is used."},
        {"Skipped: allowance EXHAUSTED", "The brief allowance for this period is used."},
        {"Skipped: missing serverURL", "Finish setting up your account and delivery destination."},
        {"Skipped: no config", "Finish setting up your account and delivery destination."},
        {"Skipped: kill switch active", "Checks are temporarily paused by the service."},
        {"Skipped: account paused", "Kestrovel was paused."},
        {"Skipped: claimed while paused", "Another check already ran for this time slot."},
        {"Skipped: Consent", "Delivery consent is required."},
        {"Skipped: invite-only", "The check did not run. Review its details in Recent activity."},
    };
    for (const auto& [summary, expected] : cases)
        EXPECT_EQ(MenuBarPopover::skipReasonText(makeRun(run(S::skipped, summary))), expected) << summary;
}

// `historyLine` needs the list to start with at least one skipped run. It then describes the first
// run that was not skipped. It returns empty for an empty list, an all-skipped list, or a list
// whose first run was not skipped.
TEST(PopoverTexts, HistoryLineRecallsTheRunBeforeTheSkips) {
    auto skipped = run(S::skipped, "Skipped: x");
    auto partial = run(S::partial, "p");
    // The finish time of the recalled run is printed in parentheses in its abbreviated date form.
    partial.finishedAt = 1781400000;
    auto runs = std::vector<HeartbeatRun>{makeRun(skipped), makeRun(skipped), makeRun(partial)};
    EXPECT_EQ(MenuBarPopover::historyLine(runs, english),
              "Before that: the check was incomplete (" + RunDateText::abbreviated(1781400000, english) + ").");
    EXPECT_EQ(MenuBarPopover::historyLine({makeRun(skipped), makeRun(skipped)}, english), std::nullopt);
    EXPECT_EQ(MenuBarPopover::historyLine({makeRun(partial), makeRun(skipped)}, english), std::nullopt);
    EXPECT_EQ(MenuBarPopover::historyLine({}, english), std::nullopt);
    const std::pair<RunFields, const char*> phrases[] = {
        {run(S::success, "ok", "brief"), "a brief was sent"},
        {run(S::success, "ok", ""), "nothing to flag"},
        {run(S::failed, "x"), "the check failed"},
    };
    // Only the phrase for each kind of run is checked. The date in parentheses follows from the
    // default finish time of the fixture.
    for (const auto& [shape, phrase] : phrases) {
        auto line = MenuBarPopover::historyLine({makeRun(skipped), makeRun(shape)}, english);
        ASSERT_TRUE(line);
        // `rfind` with start position 0 can only match at the beginning, so a result of 0 makes
        // this a prefix test.
        EXPECT_EQ(line->rfind(std::string("Before that: ") + phrase + " (", 0), 0u) << *line;
    }
}

TEST(RunDateTextTest, EnglishForms) {
    // Forces UTC and calls `tzset` so the C library rereads `TZ`; without that, the expected hour
    // would shift with the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(RunDateText::abbreviated(1781510462, english), "Jun 15, 2026 at 8:01 AM");
    EXPECT_EQ(RunDateText::numeric(1781510462, english), "6/15/26, 8:01 AM");
    // Nonsense times still print a date instead of nothing.
    EXPECT_FALSE(RunDateText::numeric(std::numeric_limits<double>::quiet_NaN(), english).empty());
}

// With no locale configured (LANG unset, C or POSIX) the texts are written for
// US English, so times read as they do there instead of as raw ISO-like forms.
TEST(RunDateTextTest, NoLocaleReadsAsUsEnglish) {
    setenv("TZ", "UTC", 1);
    tzset();
    // Three ways of building a C or POSIX locale all have to give the same US English output as
    // the explicit locale.
    for (const QLocale& none : {QLocale::c(), QLocale(QStringLiteral("POSIX")), QLocale(QStringLiteral("C"))}) {
        EXPECT_EQ(RunDateText::abbreviated(1781510462, none), "Jun 15, 2026 at 8:01 AM");
        EXPECT_EQ(RunDateText::numeric(1781510462, none), "6/15/26, 8:01 AM");
    }
}

} // namespace
} // namespace kestrovel

// The pane list and selection, the Account, Privacy, Diagnostics and About
// panes' logic, and the one-time legacy web-data cleanup.

#include "support/SettingsTestKit.h"

#include "app/PopoverState.h"
#include "foundation/store/HeartbeatStateStore.h"
#include "platform/UserDefaults.h"
#include "server/AccountDeletionClient.h"
#include "server/KillSwitchState.h"
#include "settings/AboutPaneModel.h"
#include "settings/AccountPaneModel.h"
#include "settings/DiagnosticsPaneModel.h"
#include "settings/PrivacyPaneModel.h"
#include "settings/SettingsPane.h"
#include "uikit/ProductConstants.h"
#include "uikit/SignOut.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <future>

using namespace kestrovel;
using namespace kestrovel::test;

TEST(SettingsPane, ListTitlesRawValuesAndVisibility) {
    std::vector<std::string> titles;
    for (auto pane : visibleSettingsPanes(BuildMode::shipped))
        titles.emplace_back(title(pane));
    EXPECT_EQ(titles, (std::vector<std::string>{"Connections", "What matters", "Privacy & data", "Account", "Feedback",
                                                "About"}));
    EXPECT_EQ(visibleSettingsPanes(BuildMode::debug).size(), 7u);
    EXPECT_EQ(visibleSettingsPanes(BuildMode::pro)[4], SettingsPane::diagnostics);
    EXPECT_EQ(settingsPane("whatMatters"), SettingsPane::whatMatters);
    EXPECT_EQ(settingsPane("What matters"), std::nullopt);
    EXPECT_EQ(settingsPane(""), std::nullopt);

    SettingsSelection selection;
    EXPECT_EQ(selection.shownPane(), SettingsPane::connections);
    std::optional<SettingsPane> request;
    selection.takeRequest(request);
    EXPECT_EQ(selection.shownPane(), SettingsPane::connections);
    request = SettingsPane::whatMatters;
    selection.takeRequest(request);
    EXPECT_EQ(selection.shownPane(), SettingsPane::whatMatters);
    EXPECT_FALSE(request);
    request = SettingsPane::whatMatters;
    selection.takeRequest(request);
    EXPECT_EQ(selection.shownPane(), SettingsPane::whatMatters);
    EXPECT_FALSE(request);
    selection.select(std::nullopt);
    EXPECT_EQ(selection.shownPane(), SettingsPane::connections);
}

TEST(ProductConstants, CoreTextsUseTheSameSupportAddress) {
    EXPECT_EQ(std::string_view(kestrovelSupportEmail), product::supportEmail);
    EXPECT_EQ(AboutPaneModel::supportLinkLabel(), "Support (support@kestrovel.app)");
    EXPECT_EQ(AboutPaneModel::versionLine("1.4", "212"), "1.4 (build 212)");
    EXPECT_EQ(AboutPaneModel::versionLine("1.4", ""), "1.4 (build 0)");
    EXPECT_TRUE(AboutPaneModel::showsUpdateButton(BuildMode::shipped, true));
    EXPECT_FALSE(AboutPaneModel::showsUpdateButton(BuildMode::shipped, false));
    EXPECT_FALSE(AboutPaneModel::showsUpdateButton(BuildMode::debug, true));
}

namespace {

struct Fixture {
    TempHome home;
    FakeSettingsServices services{home.path()};
    ManualDispatch dispatch;
};

} // namespace

TEST(AccountPaneModel, ContentFollowsSignInAndEmptyTextsShowNothing) {
    Fixture f;
    AccountPaneModel model(f.services, f.dispatch.dispatch());
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::signedOut);
    f.services.signedIn = true;
    EXPECT_FALSE(model.showsSignedInContent());
    f.services.email = "";
    EXPECT_FALSE(model.showsSignedInContent());
    f.services.email = "ana@example.com";
    EXPECT_TRUE(model.showsSignedInContent());
    f.services.authError = "";
    EXPECT_FALSE(model.visibleAuthError());
    f.services.authError = "Sign-in was cancelled.";
    EXPECT_EQ(model.visibleAuthError(), "Sign-in was cancelled.");

    model.openConnections();
    EXPECT_EQ(f.services.requestedPane, SettingsPane::connections);
    model.signInWithGoogle();
    model.signOut();
    EXPECT_EQ(f.services.signOuts, 1);
    EXPECT_EQ(f.services.signIns, 1);
}

// A sign-out that ends at once puts "Sign in with Google" where "Sign out"
// was, under the pointer of a double click's second press. A sign-in press
// within the desktop's double-click interval of a Sign out press is that
// second press and starts nothing; a press after it signs in.
TEST(AccountPaneModel, ASignInPressWithinADoubleClickOfSignOutStartsNothing) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::milliseconds interval, sincePress;
        int signIns;
    };
    const Case cases[] = {
        {"the second press of a double click", 500ms, 50ms, 0},
        {"the last moment of the interval", 500ms, 499ms, 0},
        {"the interval has passed", 500ms, 500ms, 1},
        {"the desktop's longer interval", 900ms, 600ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.services.signedIn = true;
        f.services.email = "ana@example.com";
        std::chrono::steady_clock::time_point now{};
        SignOut::DoubleClickTiming timing{[&now] { return now; }, [&c] { return c.interval; }};
        AccountPaneModel model(f.services, f.dispatch.dispatch(), timing);
        model.signOut();
        f.dispatch.drainUi();
        f.services.signedIn = false;
        f.services.publish();
        ASSERT_EQ(model.content(), AccountPaneModel::Content::signedOut);

        now += c.sincePress;
        model.signInWithGoogle();
        EXPECT_EQ(f.services.signOuts, 1);
        EXPECT_EQ(f.services.signIns, c.signIns);
    }
}

// The session waits in a locked keyring: the pane offers "Unlock…", whose
// prompt may wait on the person for as long as they like, so it runs where
// the dispatch sends background work and never on the calling thread.
TEST(AccountPaneModel, ALockedKeyringAsksToUnlockOffTheUiThread) {
    Fixture f;
    std::vector<ViewDispatch::Task> background;
    ViewDispatch dispatch{[&](ViewDispatch::Task task) { background.push_back(std::move(task)); },
                          [](ViewDispatch::Task task) { task(); }};
    AccountPaneModel model(f.services, dispatch);
    f.services.keyringIsLocked = true;
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::keyringLocked);
    EXPECT_TRUE(model.showsKeyringLockedContent());
    EXPECT_EQ(std::string(AccountPaneModel::keyringLockedTitle), "Your keyring is locked.");
    EXPECT_EQ(std::string(AccountPaneModel::keyringLockedDetail), "Unlock it so Kestrovel can read your sign-in.");
    // A deletion's question and progress still come first.
    model.beginDelete();
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::confirming);
    model.cancelDelete();

    model.unlockKeyring();
    EXPECT_EQ(f.services.unlocks, 0);
    ASSERT_EQ(background.size(), 1u);
    background.front()();
    EXPECT_EQ(f.services.unlocks, 1);
    EXPECT_EQ(f.services.signIns, 0);

    // The keyring unlocked and the session read: the signed-in content.
    f.services.keyringIsLocked = false;
    f.services.signedIn = true;
    f.services.email = "ana@example.com";
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::signedInIdle);
    EXPECT_FALSE(model.showsKeyringLockedContent());
    // Signed out on purpose: nothing waits for the keyring.
    f.services.signedIn = false;
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::signedOut);
}

// A held session whose renewal needs the locked keyring: the pane shows the
// keyring-locked content, not "Signed in", until the keyring is unlocked. A
// deletion already asked about or under way keeps its own content.
TEST(AccountPaneModel, AHeldSessionTheKeyringKeepsShowsTheKeyringLockedContent) {
    Fixture f;
    AccountPaneModel model(f.services, f.dispatch.dispatch());
    f.services.signedIn = true;
    f.services.email = "ana@example.com";
    f.services.keyringIsLocked = true;
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::keyringLocked);
    EXPECT_TRUE(model.showsKeyringLockedContent());

    model.beginDelete();
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::confirming);
    EXPECT_FALSE(model.showsKeyringLockedContent());
    model.cancelDelete();
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::keyringLocked);
    EXPECT_TRUE(model.showsKeyringLockedContent());

    model.beginDelete();
    model.confirmDelete();
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::deleting);
    EXPECT_FALSE(model.showsKeyringLockedContent());
    f.dispatch.drainUi();
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::keyringLocked);

    f.services.keyringIsLocked = false;
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::signedInIdle);
    EXPECT_FALSE(model.showsKeyringLockedContent());
}

// Which content the pane shows: a restore from the opened keyring is
// neither signed out nor locked, and a sign-out under way (from this pane or
// another window) takes the place of every content, as in the popover: the
// session it ends is never shown as signed in, locked away or restoring.
TEST(AccountPaneModel, PhaseAndContentByState) {
    using P = AccountPaneModel::Phase;
    using C = AccountPaneModel::Content;
    struct Case {
        const char* name;
        bool signedIn, locked, restoring, signingOut;
        P phase;
        C content;
    };
    const Case cases[] = {
        {"signed out", false, false, false, false, P::signedOut, C::signedOut},
        {"signed in", true, false, false, false, P::signedInIdle, C::signedIn},
        {"keyring locked", false, true, false, false, P::keyringLocked, C::keyringLocked},
        {"held session the keyring keeps", true, true, false, false, P::keyringLocked, C::keyringLocked},
        {"restoring", false, false, true, false, P::restoring, C::restoring},
        {"restoring after a locked read", false, true, true, false, P::restoring, C::restoring},
        {"restoring with a session held", true, false, true, false, P::signedInIdle, C::signedIn},
        {"signing out", true, false, false, true, P::signingOut, C::signingOut},
        {"signing out while locked", false, true, false, true, P::signingOut, C::signingOut},
        {"signing out a held session the keyring keeps", true, true, false, true, P::signingOut, C::signingOut},
        {"signing out, signed out here", false, false, false, true, P::signingOut, C::signingOut},
        {"signing out while a restore runs", false, false, true, true, P::signingOut, C::signingOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        AccountPaneModel model(f.services, f.dispatch.dispatch());
        f.services.signedIn = c.signedIn;
        f.services.email = "ana@example.com";
        f.services.keyringIsLocked = c.locked;
        f.services.restoring = c.restoring;
        f.services.signOutUnderWay = c.signingOut;
        EXPECT_EQ(model.phase(), c.phase);
        EXPECT_EQ(model.content(), c.content);
        EXPECT_EQ(model.isSigningOut(), c.signingOut);
    }
}

// "Sign out" shows the sign-out under way from the press until the call has
// returned, and a second press meanwhile starts nothing.
TEST(AccountPaneModel, SignOutIsUnderWayUntilTheCallReturns) {
    Fixture f;
    std::vector<ViewDispatch::Task> background;
    ViewDispatch dispatch{[&](ViewDispatch::Task task) { background.push_back(std::move(task)); },
                          f.dispatch.dispatch().ui};
    AccountPaneModel model(f.services, dispatch);
    f.services.keyringIsLocked = true;
    int changes = 0;
    model.addObserver([&] { ++changes; });

    model.signOut();
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::signingOut);
    EXPECT_EQ(model.content(), AccountPaneModel::Content::signingOut);
    EXPECT_EQ(changes, 1);
    model.signOut();
    ASSERT_EQ(background.size(), 1u);
    background.front()();
    EXPECT_EQ(f.services.signOuts, 1);
    EXPECT_TRUE(model.isSigningOut()) << "the result is not back on the UI thread yet";
    f.dispatch.drainUi();
    EXPECT_FALSE(model.isSigningOut());
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::keyringLocked);
}

// A deletion the locked keyring stopped: its words show in the content on
// screen (the keyring-locked one), not in the hidden deletion block, and go
// once that content gives way, whichever way.
TEST(AccountPaneModel, ADeletionFailureShowsWhereThePersonLooksAndGoesWithIt) {
    struct Case {
        const char* name;
        std::function<void(FakeSettingsServices&)> change;
        AccountPaneModel::Content after;
    };
    const Case cases[] = {
        {"unlocked: signed in again", [](FakeSettingsServices& s) { s.keyringIsLocked = false; },
         AccountPaneModel::Content::signedIn},
        {"signed out",
         [](FakeSettingsServices& s) {
             s.keyringIsLocked = false;
             s.signedIn = false;
         },
         AccountPaneModel::Content::signedOut},
    };
    const std::string locked = "Your keyring is locked. Unlock it and try again.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.services.signedIn = true;
        f.services.email = "ana@example.com";
        // The deletion asks to unlock; the prompt dismissed, the container
        // has published the locked keyring by the time the call fails.
        f.services.accountDeletion = [&f, locked] {
            f.services.keyringIsLocked = true;
            throw std::runtime_error(locked);
        };
        AccountPaneModel model(f.services, f.dispatch.dispatch());
        model.beginDelete();
        model.confirmDelete();
        f.dispatch.drainUi();
        EXPECT_EQ(model.content(), AccountPaneModel::Content::keyringLocked);
        EXPECT_EQ(model.shownDeleteError(), locked);

        // A publication that changes nothing on screen keeps the words.
        f.services.publish();
        EXPECT_EQ(model.shownDeleteError(), locked);

        c.change(f.services);
        f.services.publish();
        EXPECT_EQ(model.content(), c.after);
        EXPECT_EQ(model.shownDeleteError(), std::nullopt);
        EXPECT_EQ(model.visibleDeleteError(), std::nullopt);
        // Locked again later: the old words do not come back.
        f.services.signedIn = true;
        f.services.keyringIsLocked = true;
        f.services.publish();
        EXPECT_EQ(model.shownDeleteError(), std::nullopt);
    }
}

// From the press of "Sign out" in this pane until the call returns, the
// signed-in content (with its deletion block) gives way to the sign-out, and
// a deletion failure shown with it goes then: it spoke of a session that is
// being ended. A refused sign-out brings the signed-in content back without
// it.
TEST(AccountPaneModel, SigningOutHidesTheSignedInContentFromThePress) {
    Fixture f;
    std::vector<ViewDispatch::Task> background;
    ViewDispatch dispatch{[&](ViewDispatch::Task task) { background.push_back(std::move(task)); },
                          f.dispatch.dispatch().ui};
    AccountPaneModel model(f.services, dispatch);
    f.services.signedIn = true;
    f.services.email = "ana@example.com";
    f.services.accountDeletion = [] { throw AccountDeletionError::serverError(500); };
    model.beginDelete();
    model.confirmDelete();
    ASSERT_EQ(background.size(), 1u);
    background.front()();
    background.clear();
    f.dispatch.drainUi();
    ASSERT_EQ(model.content(), AccountPaneModel::Content::signedIn);
    ASSERT_TRUE(model.shownDeleteError());

    model.signOut();
    EXPECT_EQ(model.content(), AccountPaneModel::Content::signingOut);
    EXPECT_EQ(model.shownDeleteError(), std::nullopt);
    ASSERT_EQ(background.size(), 1u);
    background.front()();
    f.dispatch.drainUi();
    EXPECT_EQ(f.services.signOuts, 1);
    // The fake leaves the session held, as a refused sign-out would.
    EXPECT_EQ(model.content(), AccountPaneModel::Content::signedIn);
    EXPECT_EQ(model.shownDeleteError(), std::nullopt);
    EXPECT_EQ(model.visibleDeleteError(), std::nullopt);

    // The pane says what the popover says meanwhile.
    EXPECT_EQ(AccountPaneModel::signingOutText, PopoverStates::headline(PopoverState::signingOut));
    EXPECT_EQ(AccountPaneModel::signingOutDetail, PopoverStates::detail(PopoverState::signingOut));
}

TEST(AccountPaneModel, DeletionStatesAndFailureTexts) {
    Fixture f;
    f.services.signedIn = true;
    f.services.email = "ana@example.com";
    ManualDispatch threads(ManualDispatch::Background::threads);
    AccountPaneModel model(f.services, threads.dispatch());

    struct Case {
        std::function<void()> fail;
        std::string text;
    };
    const std::vector<Case> cases{
        {[] { throw AccountDeletionError::serverError(500); },
         "The server couldn't delete your account (error 500). Nothing was deleted \xE2\x80\x94 try again, or email "
         "support@kestrovel.app."},
        {[] { throw AccountDeletionError::transport("timed out"); },
         "Couldn't reach the server: timed out. Nothing was deleted."},
        {[] { throw AccountDeletionError::unauthorized(); }, "Your session expired. Sign in again, then retry."},
        {[] { throw AccountDeletionError::notConfigured("no server"); },
         "Kestrovel isn't connected to the server. Sign in and try again."},
        {[] { throw std::runtime_error("disk full"); }, "disk full"},
    };
    for (const auto& c : cases) {
        std::promise<void> release;
        auto gate = release.get_future().share();
        f.services.accountDeletion = [gate, fail = c.fail] {
            gate.wait();
            fail();
        };
        model.beginDelete();
        EXPECT_EQ(model.phase(), AccountPaneModel::Phase::confirming);
        EXPECT_FALSE(model.visibleDeleteError());
        model.confirmDelete();
        // The call runs on a worker: the pane shows progress meanwhile.
        EXPECT_EQ(model.phase(), AccountPaneModel::Phase::deleting);
        EXPECT_TRUE(model.isDeleting());
        model.confirmDelete(); // the disabled button: no second deletion
        release.set_value();
        ASSERT_TRUE(threads.drainUntil([&] { return !model.isDeleting(); }));
        EXPECT_EQ(model.visibleDeleteError(), c.text);
        EXPECT_EQ(model.phase(), AccountPaneModel::Phase::signedInIdle);
    }
    EXPECT_EQ(f.services.deletions, static_cast<int>(cases.size()));

    // Opening the question clears the old failure even when cancelled.
    model.beginDelete();
    model.cancelDelete();
    EXPECT_FALSE(model.visibleDeleteError());

    // Success: the container signs out, the pane shows the signed-out content.
    f.services.accountDeletion = [&] { f.services.signedIn = false; };
    model.beginDelete();
    model.confirmDelete();
    ASSERT_TRUE(threads.drainUntil([&] { return !model.isDeleting(); }));
    EXPECT_EQ(model.phase(), AccountPaneModel::Phase::signedOut);
    EXPECT_FALSE(model.visibleDeleteError());
}

TEST(PrivacyPaneModel, DeleteOutcomesOverTheRealStore) {
    Fixture f;
    const auto dbFile = f.home.path() / "heartbeat.sqlite";
    HeartbeatStateStore store([&] {
        return std::make_unique<SQLite::Database>(dbFile.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    });
    f.services.runDeletion = [&] {
        long long count = 0;
        try {
            count = static_cast<long long>(store.recentRuns(HeartbeatStateStore::runHistoryLimit).size());
        } catch (...) {
        }
        store.deleteAllRuns();
        return count;
    };
    PrivacyPaneModel model(f.services, f.dispatch.dispatch());
    EXPECT_EQ(
        PrivacyPaneModel::historySentence(),
        "Kestrovel keeps the last 50 reports on this Mac (up to 14 days) so you can see what was sent. This local "
        "copy stays here and is never uploaded. Delete it at any time.");

    auto confirm = [&] {
        model.askDelete();
        EXPECT_TRUE(model.confirmingDelete());
        model.confirmDelete();
        EXPECT_FALSE(model.confirmingDelete());
        f.dispatch.drainUi();
        return model.outcomeText().value_or("");
    };
    EXPECT_EQ(confirm(), "Removed 0 records");
    store.recordRun(settingsRun("A0000000-0000-0000-0000-000000000001", 1767225600, std::nullopt));
    EXPECT_EQ(confirm(), "Removed 1 record");
    for (int i = 2; i <= 4; ++i)
        store.recordRun(
            settingsRun("A0000000-0000-0000-0000-00000000000" + std::to_string(i), 1767225600 + i, std::nullopt));
    // Asking again keeps the old label until the new delete ends; cancel keeps it.
    model.askDelete();
    model.cancelDelete();
    EXPECT_EQ(model.outcomeText(), "Removed 1 record");
    EXPECT_EQ(confirm(), "Removed 3 records");
    EXPECT_TRUE(model.lastDeleteOutcome()->success);

    // A store that refuses the delete: the failure's words, history kept.
    store.recordRun(settingsRun("A0000000-0000-0000-0000-000000000009", 1767225700, std::nullopt));
    {
        SQLite::Database raw(dbFile.string(), SQLite::OPEN_READWRITE);
        raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON heartbeat_run BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    const std::string failure = confirm();
    EXPECT_FALSE(model.lastDeleteOutcome()->success);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(store.recentRuns(50).size(), 1u);

    EXPECT_EQ(model.consentText(), "Delivery is paused \xE2\x80\x94 you haven't acknowledged iMessage-delivery yet.");
    f.services.config().setImessageDeliveryConsentAccepted(true);
    EXPECT_EQ(model.consentText(), "You acknowledged iMessage-delivery during onboarding.");
}

// "Run scheduler helper now" over a locked keyring: the helper's pass stops
// at its launch and must not read as one that ran; a fire without a reason
// keeps its line as it was.
TEST(DiagnosticsPaneModel, TheFireLineSaysWhyAPassWentNoFurther) {
    Fixture f;
    auto format = [](double t) { return "T" + std::to_string(static_cast<long long>(t)); };
    DiagnosticsPaneModel model(f.services, f.dispatch.dispatch(), format);
    struct Case {
        SchedulerFireOutcome outcome;
        std::optional<std::string> errorMessage;
        std::string line;
    };
    const Case cases[] = {
        {SchedulerFireOutcome::launched, "skipped: keyring locked",
         "Last helper fire: T100 \xC2\xB7 launched \xC2\xB7 skipped: keyring locked"},
        {SchedulerFireOutcome::launched, std::nullopt, "Last helper fire: T100 \xC2\xB7 launched"},
        {SchedulerFireOutcome::scanFinished, std::nullopt, "Last helper fire: T100 \xC2\xB7 scan_finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        f.services.fire = SchedulerFireRecord{
            "F", 100, HeartbeatScheduleKind::production, "p", 90, c.outcome, false, c.errorMessage, 160};
        EXPECT_EQ(model.lastFireLine(), c.line);
        EXPECT_EQ(model.selectedSlotLine(), "Selected slot: T90");
    }
}

// A pass stopped before it finished leaves its fire at `scan_started` for
// good; the line says it stopped, while a pass still running reads as before.
TEST(DiagnosticsPaneModel, AStoppedPassReadsStoppedAndARunningOneStarted) {
    Fixture f;
    auto format = [](double t) { return "T" + std::to_string(static_cast<long long>(t)); };
    DiagnosticsPaneModel model(f.services, f.dispatch.dispatch(), format);
    struct Case {
        const char* name;
        SchedulerFireOutcome outcome;
        std::optional<std::string> stoppedFireID;
        std::string line;
    };
    const Case cases[] = {
        {"stopped", SchedulerFireOutcome::scanStarted, "F",
         "Last helper fire: T100 \xC2\xB7 scan_started \xC2\xB7 stopped"},
        {"still running", SchedulerFireOutcome::scanStarted, std::nullopt,
         "Last helper fire: T100 \xC2\xB7 scan_started"},
        {"another fire stopped", SchedulerFireOutcome::scanStarted, "E",
         "Last helper fire: T100 \xC2\xB7 scan_started"},
        {"finished", SchedulerFireOutcome::scanFinished, "F", "Last helper fire: T100 \xC2\xB7 scan_finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.services.fire = SchedulerFireRecord{
            "F", 100, HeartbeatScheduleKind::production, "p", 90, c.outcome, false, std::nullopt, std::nullopt};
        f.services.stoppedFireID = c.stoppedFireID;
        EXPECT_EQ(model.lastFireLine(), c.line);
    }
}

TEST(DiagnosticsPaneModel, SchedulerNamesCrashReportAndResetLines) {
    Fixture f;
    auto format = [](double t) { return "T" + std::to_string(static_cast<long long>(t)); };
    DiagnosticsPaneModel model(f.services, f.dispatch.dispatch(), format);
    EXPECT_TRUE(model.showsAnything());
    EXPECT_EQ(model.lastFireLine(), "Last helper fire: none recorded");
    EXPECT_FALSE(model.selectedSlotLine());
    EXPECT_FALSE(model.lastCompletedSlotLine());

    f.services.fire = SchedulerFireRecord{"F",  100,          HeartbeatScheduleKind::production,
                                          "p",  90,           SchedulerFireOutcome::lockHeld,
                                          true, std::nullopt, std::nullopt};
    EXPECT_EQ(model.lastFireLine(), "Last helper fire: T100 \xC2\xB7 lock_held");
    EXPECT_EQ(model.selectedSlotLine(), "Selected slot: T90 \xC2\xB7 coalesced");
    f.services.fire->coalesced = false;
    EXPECT_EQ(model.selectedSlotLine(), "Selected slot: T90");
    f.services.fire->selectedSlotAt.reset();
    EXPECT_FALSE(model.selectedSlotLine());

    f.services.completedRun = settingsRun("R", 500, std::nullopt);
    EXPECT_FALSE(model.lastCompletedSlotLine());
    f.services.completedRun->scheduledSlotAt = 480;
    EXPECT_EQ(model.lastCompletedSlotLine(), "Last completed slot: T480 \xE2\x86\x92 T500");

    EXPECT_EQ(model.cachedNamesLine(), "Cached names: 0");
    EXPECT_FALSE(model.lastResolvedLine());
    f.services.cacheStats = {12, 700};
    EXPECT_EQ(model.cachedNamesLine(), "Cached names: 12");
    EXPECT_EQ(model.lastResolvedLine(), "Last resolved: T700");

    const std::vector<std::pair<ContactsAuthorization, std::string>> contacts{
        {ContactsAuthorization::notDetermined, "Contacts access: Not requested"},
        {ContactsAuthorization::restricted, "Contacts access: Restricted"},
        {ContactsAuthorization::denied, "Contacts access: Denied"},
        {ContactsAuthorization::authorized, "Contacts access: Allowed"},
        {ContactsAuthorization::unknown, "Contacts access: Unknown"},
    };
    for (const auto& [status, line] : contacts) {
        f.services.contacts = status;
        model.refreshContactsAuthorization();
        f.dispatch.drainUi();
        EXPECT_EQ(model.contactsAccessLine(), line);
    }
    model.refreshNames();
    f.dispatch.drainUi();
    EXPECT_EQ(f.services.contactsRequests, 1);
    EXPECT_EQ(f.services.runRefreshes, 1);

    EXPECT_EQ(DiagnosticsPaneModel::testEventText("1.4", 1765661400),
              "Sentry test event from 1.4 at 2025-12-13 21:30:00 +0000");
    model.sendTestEvent(1765661400);
    EXPECT_TRUE(f.services.crashMessages.empty());
    f.services.crashStarted = true;
    model.sendTestEvent(1765661400);
    EXPECT_EQ(f.services.crashMessages.size(), 1u);

    auto& config = f.services.config();
    config.setUserIMessageHandle("me@example.com");
    EXPECT_FALSE(model.showsResetOnboarding());
    config.setOnboardingComplete(true);
    config.setOnboardingStep(OnboardingStep::done);
    f.services.verifyingDeliveryOnly = true;
    EXPECT_TRUE(model.showsResetOnboarding());
    model.resetOnboardingAndQuit();
    EXPECT_FALSE(config.onboardingComplete());
    EXPECT_EQ(config.onboardingStep(), OnboardingStep::welcome);
    EXPECT_FALSE(f.services.verifyingDeliveryOnly);
    EXPECT_EQ(f.services.terminations, 1);
    EXPECT_EQ(config.userIMessageHandle(), "me@example.com");
    PlistFileUserDefaults file("app.kestrovel.mac", f.home.library() / "Preferences", [](const std::string&) {});
    EXPECT_EQ(file.string("appConfig.onboarding.step"), "welcome");

    const auto& groups = DiagnosticsPaneModel::fixtureGroups();
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].heading, "Mail (20)");
    EXPECT_EQ(groups[1].heading, "iMessage (11)");
    EXPECT_EQ(groups[2].heading, "Notifications (10)");
    EXPECT_EQ(groups[3].heading, "Calendar (1)");
    EXPECT_FALSE(groups[3].rows[0].sender);

    FakeSettingsServices shipped(f.home.path(), BuildMode::shipped);
    EXPECT_FALSE(DiagnosticsPaneModel(shipped, f.dispatch.dispatch(), format).showsAnything());
}

/*
 * Tests the app's Qt views without a display, using GoogleTest. A global environment creates one
 * QApplication, switching to the offscreen platform when none is chosen, and destroys it at
 * teardown. Each test builds a popover, run-detail or activity-window model, finds child widgets
 * by object name, drives them with clicks, key presses or split mouse press/release pairs, and
 * observes the results through QSignalSpy. Several tests republish a model between a press and its
 * release to check that controls survive under the pointer. Another test compares a view updated
 * through many states against a freshly built one, using a text dump of its visible widgets.
 */
#include "app/views/ActivityWindow.h"
#include "app/views/AppShell.h"
#include "app/views/BriefFeedbackControlsView.h"
#include "app/views/MenuBarPopoverView.h"
#include "app/views/RunDetailView.h"
#include "ui_core/support/RunFixtures.h"
#include "uikit/views/ElidedLabel.h"
#include "uikit/views/ViewStyle.h"
#include "uikit/views/Wordmark.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kestrovel {
namespace {

using test::makeRun;
using test::makeRuns;
using test::RunFields;

// One application for the whole run, torn down before static destruction:
// Qt's input devices must not outlive it.
class QtEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test. argc and argv are static because QApplication keeps
    // references to them for its whole lifetime, so they must outlive this call.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ui_TestAppViews";
        static char* argv[] = {name, nullptr};
        // No display in tests: draw offscreen unless told otherwise.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Built after the platform variable is settled, because QApplication picks its platform
        // plugin while it is being constructed.
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    // Destroys the application inside GoogleTest's environment teardown, before static destructors
    // run.
    void TearDown() override { m_app.reset(); }

private:
    // Null before SetUp and after TearDown; the qApp check in AppViews::SetUp relies on it being
    // set in between.
    std::unique_ptr<QApplication> m_app;
};
// GoogleTest takes ownership of the environment. Registering it during static initialisation puts
// it in place before the tests run; the pointer is kept only so the call has somewhere to go.
[[maybe_unused]] auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class AppViews : public ::testing::Test {
protected:
    // ASSERT in SetUp skips the test body when no application exists, instead of letting widget
    // construction fail.
    void SetUp() override { ASSERT_TRUE(qApp); }
};

// findChild searches all descendants and returns the first match, or nullptr. Call sites that
// dereference the result directly depend on the named child existing.
template <typename T> T* named(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

// Lists every push button with this object name, in findChildren order, adding " [disabled]" to
// disabled ones. One comparison then checks labels, count, order and enabled state; a paused
// popover gives {"Resume", "Check now [disabled]"}.
QStringList buttonTitles(QWidget* root, const char* name) {
    QStringList out;
    for (auto* b : root->findChildren<QPushButton*>(QString::fromLatin1(name)))
        out << b->text() + (b->isEnabled() ? "" : " [disabled]");
    return out;
}

// Only isSignedIn is set. A default-constructed MenuBarPopoverInputs is the signed-out baseline
// used elsewhere.
MenuBarPopoverInputs signedIn() {
    MenuBarPopoverInputs in;
    in.isSignedIn = true;
    return in;
}

TEST_F(AppViews, PopoverDeliveredStateWiresItsLinks) {
    auto in = signedIn();
    RunFields fields;
    // 600 characters are far more than two preview lines hold, so the preview has to elide. The
    // trailing tags check that markup in the report is not interpreted.
    fields.reportText = std::string(600, 'w') + " <b>not bold</b>";
    fields.summary = "<i>markup-looking</i> summary";
    in.recentRuns = makeRuns(5, fields);
    MenuBarPopoverView view;
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    view.show();
    // Lets show and layout events settle, so sizes, elision and visibility are read from a
    // laid-out view.
    QApplication::processEvents();

    auto* wordmark = view.findChild<Wordmark*>();
    ASSERT_TRUE(wordmark);
    EXPECT_EQ(wordmark->size(), 16);
    EXPECT_TRUE(wordmark->isVisible());
    EXPECT_EQ(named<QLabel>(&view, "statusHeadline")->text(), "Your brief is in Messages.");
    auto* preview = named<ElidedLabel>(&view, "briefPreview");
    ASSERT_TRUE(preview);
    EXPECT_LE(preview->shownText().count('\n'), 1); // at most two lines
    EXPECT_TRUE(preview->shownText().endsWith(QChar(0x2026)));
    EXPECT_EQ(buttonTitles(&view, "action"), QStringList{"Check now"});

    // The spy connects before the click, so it counts only the emission this click causes.
    QSignalSpy wasRight(&view, &MenuBarPopoverView::wasThisRightClicked);
    named<QPushButton>(&view, "wasThisRight")->click();
    EXPECT_EQ(wasRight.count(), 1);

    // Five runs are supplied but three rows are expected once the section expands, so the list is
    // limited to three.
    named<QToolButton>(&view, "recentActivityToggle")->click();
    QApplication::processEvents();
    auto rows = view.findChildren<QAbstractButton*>("runRow");
    ASSERT_EQ(rows.size(), 3);
    auto* summary = rows[0]->findChild<QLabel*>("runSummary");
    // The summary text looks like markup; plain-text format makes it show literally.
    EXPECT_EQ(summary->textFormat(), Qt::PlainText);
    QSignalSpy opened(&view, &MenuBarPopoverView::runClicked);
    // A click between the texts and the chevron opens the run too.
    QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(rows[1]->width() - 30, rows[1]->height() / 2));
    ASSERT_EQ(opened.count(), 1);
    // The signal's first argument is the run id. It must match the second run because the click
    // hit the second row.
    EXPECT_EQ(opened.at(0).at(0).toString().toStdString(), in.recentRuns[1].id);
    QSignalSpy more(&view, &MenuBarPopoverView::showMoreClicked);
    named<QPushButton>(&view, "showMore")->click();
    EXPECT_EQ(more.count(), 1);
}

TEST_F(AppViews, PopoverPausedAndSignedOutStates) {
    auto in = signedIn();
    in.isPaused = true;
    MenuBarPopoverView view;
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    // Paused inputs give two action buttons: Resume first, with Check now still present but
    // disabled.
    EXPECT_EQ(buttonTitles(&view, "action"), (QStringList{"Resume", "Check now [disabled]"}));
    EXPECT_TRUE(named<QLabel>(&view, "pausedText"));
    EXPECT_FALSE(named<QPushButton>(&view, "pause"));
    QSignalSpy action(&view, &MenuBarPopoverView::actionTriggered);
    // front() is the first button in findChildren order, which the check above shows is "Resume".
    view.findChildren<QPushButton*>("action").front()->click();
    ASSERT_EQ(action.count(), 1);
    EXPECT_EQ(action.at(0).at(0).value<PopoverAction>(), PopoverAction::resume);

    // The same view is reused with signed-out inputs, so this checks that setModel removes labels
    // the previous state created, not just adds new ones.
    view.setModel(MenuBarPopoverModel::make(MenuBarPopoverInputs{}, ChannelNaming::catalogue()));
    EXPECT_EQ(buttonTitles(&view, "action"), QStringList{"Sign in"});
    EXPECT_FALSE(named<QLabel>(&view, "allowance"));
    EXPECT_FALSE(named<QLabel>(&view, "nextDailyCheck"));
}

// A held session whose renewal needs the locked keyring: the popover says
// so and offers "Unlock…", never "Ready" with "Check now".
TEST_F(AppViews, PopoverShowsAHeldSessionTheKeyringKeepsAsLocked) {
    auto in = signedIn();
    in.keyringLocked = true;
    MenuBarPopoverView view;
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    EXPECT_EQ(named<QLabel>(&view, "statusHeadline")->text(), "Your keyring is locked.");
    EXPECT_EQ(buttonTitles(&view, "action"), QStringList{QString::fromUtf8("Unlock\u2026")});
    EXPECT_FALSE(named<QLabel>(&view, "allowance"));
    EXPECT_FALSE(named<QLabel>(&view, "nextDailyCheck"));
    QSignalSpy action(&view, &MenuBarPopoverView::actionTriggered);
    view.findChildren<QPushButton*>("action").front()->click();
    ASSERT_EQ(action.count(), 1);
    // The single action reports unlockKeyring, not checkNow.
    EXPECT_EQ(action.at(0).at(0).value<PopoverAction>(), PopoverAction::unlockKeyring);
}

// The stored-state reload publishes every 2 s whether or not anything
// changed: a press that spans such a publication must still land, and
// opening "Recent activity" must not throw away the toggle being pressed.
TEST_F(AppViews, PopoverKeepsWhatTheUserTouchesAcrossUnchangedPublications) {
    auto in = signedIn();
    in.recentRuns = makeRuns(2);
    const auto model = MenuBarPopoverModel::make(in, ChannelNaming::catalogue());
    // Each control gets its own view, so the state one iteration leaves behind cannot affect the
    // next.
    for (const char* name : {"pause", "recentActivityToggle"}) {
        SCOPED_TRACE(name);
        MenuBarPopoverView view;
        view.setModel(model);
        view.show();
        QApplication::processEvents();
        QSignalSpy pause(&view, &MenuBarPopoverView::pauseClicked);
        // QPointer becomes null if the widget is deleted. That is how a rebuild under the press is
        // detected.
        QPointer<QAbstractButton> button = named<QAbstractButton>(&view, name);
        ASSERT_TRUE(button);
        const QPoint centre = button->rect().center();
        // A press with no release leaves the button down. The release later only triggers it if
        // the same widget still exists.
        QTest::mousePress(button, Qt::LeftButton, {}, centre);
        // A model made from identical inputs is the unchanged publication the view has to absorb
        // without rebuilding.
        view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
        QApplication::processEvents();
        ASSERT_TRUE(button) << "the pressed button was rebuilt under the press";
        QTest::mouseRelease(button, Qt::LeftButton, {}, centre);
        QApplication::processEvents();
        if (QString(name) == "pause") {
            EXPECT_EQ(pause.count(), 1);
        } else {
            // For the toggle, the release expands the section, showing both runs. A second click
            // must collapse it again.
            EXPECT_TRUE(view.recentActivityExpanded());
            ASSERT_TRUE(button);
            EXPECT_EQ(view.findChildren<QAbstractButton*>("runRow").size(), 2);
            button->click();
            QApplication::processEvents();
            ASSERT_TRUE(button);
            EXPECT_FALSE(view.recentActivityExpanded());
            // Collapsing may either delete the rows or just hide them; both count as collapsed.
            EXPECT_TRUE(view.findChildren<QAbstractButton*>("runRow").isEmpty() ||
                        !view.findChildren<QAbstractButton*>("runRow").front()->isVisibleTo(&view));
        }
    }
    // A publication that changes what the popover shows does show it.
    MenuBarPopoverView view;
    // After the loop, a publication that really changes the inputs must still reach the screen, so
    // the unchanged-publication path cannot swallow real changes.
    view.setModel(model);
    auto paused = in;
    paused.isPaused = true;
    view.setModel(MenuBarPopoverModel::make(paused, ChannelNaming::catalogue()));
    EXPECT_TRUE(named<QLabel>(&view, "pausedText"));
}

// A check records runs and changes counts while the user clicks: a press
// that spans a publication which changes the popover elsewhere must land on
// the control it started on.
TEST_F(AppViews, PopoverPressesSpanPublicationsThatChangeIt) {
    // before shapes the initial inputs, change builds the publication that arrives mid-press,
    // expanded sets the recent-activity section, control finds the pressed widget, and check
    // receives the spy chosen from the case name.
    struct Case {
        const char* name;
        std::function<void(MenuBarPopoverInputs&)> before;
        std::function<void(MenuBarPopoverInputs&)> change;
        bool expanded;
        std::function<QAbstractButton*(MenuBarPopoverView&)> control;
        // What the release must have done, and what shows the change arrived.
        std::function<void(MenuBarPopoverView&, QSignalSpy& spy)> check;
    };
    // Inserts a new run at the front, finishing 600 later than the fixture default. Every existing
    // row therefore moves one place down in the list.
    const auto recordRun = [](MenuBarPopoverInputs& in) {
        RunFields fields;
        fields.id = "00000000-0000-4000-8000-000000000099";
        fields.summary = "Nothing to flag";
        fields.finishedAt += 600;
        in.recentRuns.insert(in.recentRuns.begin(), makeRun(fields));
    };
    // Builds a finder for the action button whose text equals title exactly. It returns nullptr
    // when no button matches.
    const auto action = [](const char* title) {
        return [title](MenuBarPopoverView& view) -> QAbstractButton* {
            for (auto* b : view.findChildren<QPushButton*>("action"))
                if (b->text() == title) return b;
            return nullptr;
        };
    };
    // Sorts rows by y, because findChildren order need not match on-screen order. It picks the
    // i-th row from the top, or nullptr past the end.
    const auto row = [](int i) {
        return [i](MenuBarPopoverView& view) -> QAbstractButton* {
            auto rows = view.findChildren<QAbstractButton*>("runRow");
            std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
            return i < rows.size() ? rows[i] : nullptr;
        };
    };
    // Converts each recorded runClicked emission into its first argument, the run id, in emission
    // order.
    const auto runIDs = [](const QSignalSpy& spy) {
        QStringList out;
        for (const auto& args : spy)
            out << args.at(0).toString();
        return out;
    };
    const std::vector<Case> cases{
        {"Resume while a run is recorded", [](auto& in) { in.isPaused = true; }, recordRun, false, action("Resume"),
         [](MenuBarPopoverView& view, QSignalSpy& s) {
             ASSERT_EQ(s.count(), 1);
             EXPECT_EQ(s.at(0).at(0).value<PopoverAction>(), PopoverAction::resume);
             // Two runs from makeRuns plus the one recordRun inserted gives 3 rows, which shows
             // the change arrived.
             EXPECT_EQ(view.model().recentActivity.rows.size(), 3u);
         }},
        {"Check now while the allowance drops", [](auto&) {}, [](auto& in) { in.manualPullsRemaining = 1; }, false,
         action("Check now"),
         [](MenuBarPopoverView& view, QSignalSpy& s) {
             ASSERT_EQ(s.count(), 1);
             EXPECT_EQ(s.at(0).at(0).value<PopoverAction>(), PopoverAction::checkNow);
             EXPECT_EQ(named<QLabel>(&view, "allowance")->text(), "1 manual brief left today");
         }},
        {"Pause while a run is recorded", [](auto&) {}, recordRun, false,
         [](MenuBarPopoverView& view) { return named<QAbstractButton>(&view, "pause"); },
         [](MenuBarPopoverView&, QSignalSpy& s) { EXPECT_EQ(s.count(), 1); }},
        {"Recent activity while a run is recorded", [](auto&) {}, recordRun, false,
         [](MenuBarPopoverView& view) { return named<QAbstractButton>(&view, "recentActivityToggle"); },
         [](MenuBarPopoverView& view, QSignalSpy&) {
             EXPECT_TRUE(view.recentActivityExpanded());
             int shown = 0;
             for (auto* r : view.findChildren<QAbstractButton*>("runRow"))
                 shown += r->isVisibleTo(&view);
             // All three rows (two originals plus the recorded one) must be visible to the view
             // after the toggle's release.
             EXPECT_EQ(shown, 3);
         }},
        {"a run row while the allowance drops", [](auto&) {}, [](auto& in) { in.manualPullsRemaining = 1; }, true,
         row(1),
         [runIDs](MenuBarPopoverView&, QSignalSpy& s) {
             // The press began on the second row from the top, so exactly one runClicked must name
             // that run, even though the allowance changed during the press.
             EXPECT_EQ(runIDs(s), QStringList{"00000000-0000-4000-8000-000000000002"});
         }},
        {"a run row while an older run is resent",
         [](auto& in) { in.recentRuns[1].summary = std::string(RunSummaries::deliveryUnconfirmed); },
         [](auto& in) { in.recentRuns[1].summary = "Brief delivered"; }, true, row(1),
         [runIDs](MenuBarPopoverView& view, QSignalSpy& s) {
             EXPECT_EQ(runIDs(s), QStringList{"00000000-0000-4000-8000-000000000002"});
             QStringList summaries;
             for (auto* l : view.findChildren<ElidedLabel*>("runSummary"))
                 summaries << l->fullText();
             EXPECT_EQ(summaries, (QStringList{"Brief delivered", "Brief delivered"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = signedIn();
        in.recentRuns = makeRuns(2);
        c.before(in);
        MenuBarPopoverView view;
        view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
        // Set after the model, so the expanded cases start with their rows laid out before the
        // press.
        view.setRecentActivityExpanded(c.expanded);
        view.show();
        QApplication::processEvents();
        QSignalSpy actions(&view, &MenuBarPopoverView::actionTriggered);
        QSignalSpy pauses(&view, &MenuBarPopoverView::pauseClicked);
        QSignalSpy runs(&view, &MenuBarPopoverView::runClicked);
        QPointer<QAbstractButton> button = c.control(view);
        ASSERT_TRUE(button);
        const QPoint centre = button->rect().center();
        // The global position is recorded before the change, so the later comparison shows whether
        // the control moved under a pointer that stayed still.
        const QPoint onScreen = button->mapToGlobal(centre);
        QTest::mousePress(button, Qt::LeftButton, {}, centre);

        auto changed = in;
        c.change(changed);
        const auto next = MenuBarPopoverModel::make(changed, ChannelNaming::catalogue());
        // Guards each case against sending a publication equal to the current model, which would
        // only repeat the unchanged path tested above.
        ASSERT_FALSE(next == view.model());
        view.setModel(next);
        QApplication::processEvents();
        // ADD_FAILURE with continue records the failure but still runs the remaining cases. A
        // fatal assertion would end the whole test.
        if (!button) {
            ADD_FAILURE() << "the pressed control was rebuilt under the press";
            continue;
        }
        // Nothing moved under the pointer, so the release lands where it started.
        EXPECT_EQ(button->mapToGlobal(centre), onScreen);
        QTest::mouseRelease(button, Qt::LeftButton, {}, centre);
        QApplication::processEvents();
        // The spy is picked by name prefix: "Pause…" uses pauseClicked, "a run…" uses runClicked,
        // and all others use actionTriggered. The recent-activity case gets actionTriggered but
        // its check ignores it.
        QSignalSpy& spy = QString(c.name).startsWith("Pause")   ? pauses
                          : QString(c.name).startsWith("a run") ? runs
                                                                : actions;
        c.check(view, spy);
    }
}

// Everything a view shows, in reading order, with its place: a view brought
// to a state by updates must look exactly like one built in that state.
QStringList shownWidgets(QWidget* root) {
    // isVisibleTo(root) judges visibility relative to the root. Widgets count whether or not the
    // root itself is on screen, but children of hidden parents are left out.
    QList<QWidget*> shown;
    for (auto* w : root->findChildren<QWidget*>())
        if (w->isVisibleTo(root)) shown << w;
    const auto at = [root](QWidget* w) { return w->mapTo(root, QPoint(0, 0)); };
    // Orders by top-left corner in root coordinates, y first and then x. stable_sort keeps
    // findChildren order for widgets at the same point, so equal views produce equal lists.
    std::stable_sort(shown.begin(), shown.end(), [&](QWidget* a, QWidget* b) {
        const QPoint pa = at(a), pb = at(b);
        return std::pair(pa.y(), pa.x()) < std::pair(pb.y(), pb.x());
    });
    QStringList out;
    for (auto* w : shown) {
        QString text;
        // ElidedLabel is tested before QLabel, so its elided, displayed text is recorded.
        if (auto* e = qobject_cast<ElidedLabel*>(w))
            text = e->shownText();
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            text = b->text();
        const QRect r(at(w), w->size());
        // One line per widget: class name, object name, quoted text, on/off for enabled, position
        // and size, for example `QLabel statusHeadline "…" on 16,40 288x18`. Any difference in
        // content, order, enabled state or geometry changes the dump.
        out << QStringLiteral("%1 %2 \"%3\" %4 %5,%6 %7x%8")
                   .arg(w->metaObject()->className(), w->objectName(), text, w->isEnabled() ? "on" : "off")
                   .arg(r.x())
                   .arg(r.y())
                   .arg(r.width())
                   .arg(r.height());
    }
    return out;
}

TEST_F(AppViews, PopoverUpdatedInPlaceShowsWhatAFreshOneShows) {
    std::vector<std::pair<const char*, MenuBarPopoverInputs>> states;
    RunFields report;
    report.reportText = "1. Reply to Dana before Friday.\n2. The design review moved to Thursday at 3.";
    auto in = signedIn();
    in.recentRuns = makeRuns(5, report);
    // States are built by copying and editing in. s is reused, so each one starts from whatever s
    // was last reset to.
    states.emplace_back("delivered", in);
    states.emplace_back("signed out", MenuBarPopoverInputs{});
    auto s = in;
    s.isPaused = true;
    s.manualCheckRefusalMessage = "Resume Kestrovel before checking.";
    states.emplace_back("paused by the user, refused", s);
    s = signedIn();
    states.emplace_back("first check", s);
    s = in;
    RunFields partial;
    partial.status = HeartbeatRun::Status::partial;
    partial.summary = "Partial";
    partial.failedChannelIDs = std::vector<std::string>{"apple_mail", "calendar"};
    // Replaces the newest run with a partial run whose two channels failed.
    s.recentRuns.front() = makeRun(partial);
    states.emplace_back("partial", s);
    // Keeps the partial run and also sets the coverage check.
    s.sourceCoverageCheck = true;
    states.emplace_back("partial, recovered", s);
    s = in;
    s.recentRuns.front().summary = std::string(RunSummaries::allProvidersFailed);
    s.recentRuns.front().failedChannelIDs = std::vector<std::string>{"imessage", "notifications"};
    states.emplace_back("source access", s);
    s = in;
    s.helperInFlight = true;
    s.schedulerStatusWarning = "Scheduler needs approval.";
    states.emplace_back("checking", s);
    s = in;
    s.recentRuns.front().summary = std::string(RunSummaries::deliveryUnconfirmed);
    s.testMode = true;
    states.emplace_back("delivery unknown, test mode", s);
    s = in;
    // Engages the optional kill-switch state with heartbeats disabled.
    s.killSwitch = KillSwitchState{};
    s.killSwitch->heartbeatsEnabled = false;
    s.killSwitch->killSwitchReason = "Maintenance";
    states.emplace_back("paused by the service", s);
    // s is not reset here, so "access denied" keeps the kill switch from the previous state as
    // well.
    s.accessState = ServerAccessState::notAllowlisted();
    states.emplace_back("access denied", s);
    s = in;
    // Keeps only the newest run.
    s.recentRuns.erase(s.recentRuns.begin() + 1, s.recentRuns.end());
    s.recentRuns.front().summary = "Skipped: account paused";
    s.recentRuns.front().status = HeartbeatRun::Status::skipped;
    s.iMessageDeliveryUnverified = true;
    states.emplace_back("unverified, skipped", s);
    s = in;
    s.manualPullsRemaining = 0;
    states.emplace_back("allowance used", s);

    // Forward through every state, then back, open and closed.
    std::vector<std::size_t> walk;
    for (std::size_t i = 0; i < states.size(); ++i)
        walk.push_back(i);
    for (std::size_t i = states.size(); i-- > 0;)
        walk.push_back(i);
    // The updated view persists across the whole walk, once collapsed and once expanded. Its
    // expansion is set before any model, while fresh sets it after the model.
    for (bool expanded : {false, true}) {
        MenuBarPopoverView updated;
        updated.setRecentActivityExpanded(expanded);
        updated.show();
        for (std::size_t i : walk) {
            SCOPED_TRACE(std::string(states[i].first) + (expanded ? ", expanded" : ""));
            const auto model = MenuBarPopoverModel::make(states[i].second, ChannelNaming::catalogue());
            updated.setModel(model);
            // A new view built directly in this state is the reference the updated one must match.
            MenuBarPopoverView fresh;
            fresh.setModel(model);
            fresh.setRecentActivityExpanded(expanded);
            fresh.show();
            QApplication::processEvents();
            // Joined into one std::string, so a mismatch prints both complete dumps.
            EXPECT_EQ(shownWidgets(&updated).join('\n').toStdString(), shownWidgets(&fresh).join('\n').toStdString());
            EXPECT_EQ(updated.size(), fresh.size());
        }
    }
}

// The popover's controls read at one size (the bottom row's "Paused" beside
// its buttons, "Check now" beside "What matters to you ›"), banners at 11 pt,
// and the brief preview keeps the brief's own line breaks.
TEST_F(AppViews, PopoverTextSizesAndPreviewLines) {
    auto in = signedIn();
    RunFields fields;
    fields.reportText = "1. Reply to Dana before Friday.\n2. The design review moved to Thursday at 3.\n3. More";
    in.recentRuns = {makeRun(fields)};
    // testMode is set so the popover shows a banner, which bannerText below depends on.
    in.testMode = true;
    MenuBarPopoverView view;
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    view.show();
    QApplication::processEvents();
    // Reference size: every listed control must use the body text style's point size.
    const qreal body = ViewStyle::font(ViewStyle::Text::body).pointSizeF();
    // named returns the first match, so for "action" only one action button is checked.
    for (const char* name : {"settings", "pause", "quit", "action", "whatMatters", "recentActivityToggle"}) {
        auto* control = named<QWidget>(&view, name);
        ASSERT_TRUE(control) << name;
        EXPECT_EQ(control->font().pointSizeF(), body) << name;
    }
    auto* banner = named<QLabel>(&view, "bannerText");
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->font().pointSizeF(), 11);
    auto* preview = named<ElidedLabel>(&view, "briefPreview");
    ASSERT_TRUE(preview);
    const QStringList lines = preview->shownText().split('\n');
    // A three-line report shows two lines. The first keeps the report's own line break intact, and
    // the second starts the second item and is elided.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].toStdString(), "1. Reply to Dana before Friday.");
    EXPECT_TRUE(lines[1].startsWith("2. The design")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();

    // pausedText exists only in the paused state, so its size is checked after republishing paused
    // inputs.
    in.isPaused = true;
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    EXPECT_EQ(named<QLabel>(&view, "pausedText")->font().pointSizeF(), body);
}

// Builds a controller whose dependencies run inline. send throws while fail is set, recordedKinds
// returns stored, record appends to it, both runners call their function immediately, and after
// queues callbacks in timers without running them. The lambdas capture the caller's variables by
// reference, so those must outlive the controller.
std::shared_ptr<BriefFeedbackController> syncFeedback(bool& fail, std::vector<BriefFeedbackKind>& stored,
                                                      std::vector<std::function<void()>>& timers) {
    BriefFeedbackController::Dependencies d;
    d.send = [&fail](const std::string&, BriefFeedbackKind) {
        if (fail) throw std::runtime_error("HTTP 500");
    };
    d.recordedKinds = [&stored](const std::string&) { return stored; };
    d.record = [&stored](const std::string&, BriefFeedbackKind k) { stored.push_back(k); };
    d.runInBackground = [](std::function<void()> f) { f(); };
    d.runOnUi = [](std::function<void()> f) { f(); };
    d.after = [&timers](double, std::function<void()> f) { timers.push_back(std::move(f)); };
    return std::make_shared<BriefFeedbackController>("RUN", d);
}

TEST_F(AppViews, RunDetailFeedbackAndReturnKey) {
    bool fail = true;
    // missed is already recorded, so its button starts disabled while wrong stays enabled.
    std::vector<BriefFeedbackKind> stored{BriefFeedbackKind::missed};
    std::vector<std::function<void()>> timers;
    RunFields fields;
    fields.reportText = "1. Reply to Dana";
    fields.deliveredAt = 1781510470;
    auto run = makeRun(fields);
    RunDetailView view(RunDetailModel::make(run, ChannelNaming::catalogue()), syncFeedback(fail, stored, timers));
    view.show();
    QApplication::processEvents();
    auto* controls = view.findChild<BriefFeedbackControlsView*>();
    ASSERT_TRUE(controls);
    auto* wrong = controls->button(BriefFeedbackKind::wrong);
    EXPECT_TRUE(wrong->isEnabled());
    EXPECT_FALSE(controls->button(BriefFeedbackKind::missed)->isEnabled());
    // fail is true, so send throws and the status shows the retry message.
    wrong->click();
    EXPECT_EQ(controls->statusLabel()->text(), "Couldn't send \u2014 try again");
    fail = false;
    // The second attempt succeeds, records the kind and disables the button.
    wrong->click();
    EXPECT_EQ(controls->statusLabel()->text(), "Thanks \u2014 noted.");
    EXPECT_FALSE(wrong->isEnabled());
    // Only the successful send queued a delayed callback. Running it by hand stands in for the
    // delay elapsing and hides the status line.
    ASSERT_EQ(timers.size(), 1u);
    timers[0]();
    EXPECT_FALSE(controls->statusLabel()->isVisible());

    QSignalSpy done(&view, &RunDetailView::doneClicked);
    // Return on the view must emit doneClicked once.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(done.count(), 1);
}

// A brief longer than the detail's view: the person scrolls just far enough
// to reach the feedback buttons and presses one. The line that answers
// (thanks, a failed send, a locked keyring) comes under the buttons, past
// the visible part: the detail scrolls it into view.
TEST_F(AppViews, RunDetailScrollsTheFeedbackLineIntoView) {
    bool fail = true;
    std::vector<BriefFeedbackKind> stored;
    std::vector<std::function<void()>> timers;
    RunFields fields;
    std::string brief;
    // Thirty long numbered lines make the brief taller than the detail's viewport.
    for (int i = 1; i <= 30; ++i)
        brief += std::to_string(i) + ". Reply to Dana about the design review before Friday.\n";
    fields.reportText = brief;
    fields.deliveredAt = 1781510470;
    RunDetailView view(RunDetailModel::make(makeRun(fields), ChannelNaming::catalogue()),
                       syncFeedback(fail, stored, timers));
    view.show();
    QApplication::processEvents();
    auto* scroll = view.findChild<QScrollArea*>();
    auto* controls = view.findChild<BriefFeedbackControlsView*>();
    ASSERT_TRUE(scroll && controls);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the brief fits: nothing to scroll";
    // Runs the failed send first. The button stays enabled after a failure, so the same button can
    // then be pressed for the thanks case.
    for (bool failing : {true, false}) {
        SCOPED_TRACE(failing ? "failed send" : "thanks");
        fail = failing;
        auto* wrong = controls->button(BriefFeedbackKind::wrong);
        // Back to the top, then scrolls just enough, with zero margins, that the button sits at
        // the viewport's edge and the status line below it is off screen.
        scroll->verticalScrollBar()->setValue(0);
        scroll->ensureWidgetVisible(wrong, 0, 0);
        QApplication::processEvents();
        wrong->click();
        QLabel* line = controls->statusLabel();
        QWidget* viewport = scroll->viewport();
        const auto at = [viewport](QWidget* w) { return QRect(w->mapTo(viewport, QPoint()), w->size()); };
        // qWaitFor processes events while polling for up to 5000 ms, giving deferred layout and
        // scrolling time to bring the line into view.
        const bool inView = QTest::qWaitFor(
            [&] { return line->isVisible() && viewport->rect().contains(at(line)) && at(line).height() > 0; }, 5000);
        EXPECT_TRUE(inView) << "line at " << at(line).y() << " px in a " << viewport->height() << " px viewport";
        // The line must be at least as tall as its wrapped text needs at its width, so the
        // scrolled-to line is not clipped.
        EXPECT_GE(line->height(), line->heightForWidth(line->width()));
    }
}

// No feedback factory is passed; none of these screens clicks feedback.
TEST_F(AppViews, ActivityWindowClosesOnlyWhenTheRouteIsCleared) {
    ActivityWindow window(ChannelNaming::catalogue(), nullptr);
    // With no route ever set, empty inputs show the close hint and a repeat leaves the window
    // open. Only clearing a route that was set, at the end, hides it.
    window.setInputs({});
    window.show();
    EXPECT_EQ(window.screen(), ActivityScreen::closeHint);
    window.setInputs({});
    EXPECT_TRUE(window.isVisible());

    ActivityWindowInputs in;
    in.route = ActivityRoute::signIn();
    in.signingIn = true;
    window.setInputs(in);
    EXPECT_EQ(window.screen(), ActivityScreen::signIn);
    auto* primary = named<QPushButton>(&window, "primary");
    EXPECT_EQ(primary->text(), "Signing in\u2026");
    EXPECT_FALSE(primary->isEnabled());
    QSignalSpy cancel(&window, &ActivityWindow::cancelSignInRequested);
    QSignalSpy closeRoute(&window, &ActivityWindow::closeCompanionRequested);
    // Cancel during sign-in emits both cancelSignInRequested and closeCompanionRequested, once
    // each.
    named<QPushButton>(&window, "cancel")->click();
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_EQ(closeRoute.count(), 1);

    RunFields paused;
    paused.summary = "Brief delivered";
    // The delivery-help route is keyed by the run's id, and the same run is published in
    // recentRuns.
    in.route = ActivityRoute::deliveryHelp(makeRun(paused).id);
    in.recentRuns = {makeRun(paused)};
    in.isPaused = true;
    window.setInputs(in);
    ASSERT_TRUE(named<QWidget>(&window, "troubleshooting"));
    EXPECT_EQ(named<QPushButton>(&window, "retry")->text(), "Sending\u2026");
    EXPECT_FALSE(named<QPushButton>(&window, "skip")->isEnabled());
    EXPECT_TRUE(named<QLabel>(&window, "pausedNote"));

    // Clearing the route after one was shown hides the window.
    window.setInputs({});
    EXPECT_FALSE(window.isVisible());
}

// An unchanged publication leaves the open screen as the user left it: the
// history keeps its scroll position and its rows, delivery help its form.
TEST_F(AppViews, ActivityWindowKeepsItsScreenAcrossUnchangedPublications) {
    ActivityWindow window(ChannelNaming::catalogue(), nullptr);
    ActivityWindowInputs in;
    in.route = ActivityRoute::runHistory();
    in.recentRuns = makeRuns(30);
    window.setInputs(in);
    window.show();
    QApplication::processEvents();
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    const int bottom = scroll->verticalScrollBar()->maximum();
    ASSERT_GT(bottom, 0);
    scroll->verticalScrollBar()->setValue(bottom);
    // The last row is tracked so the unchanged publication below can be checked for deleting it.
    QPointer<QAbstractButton> row = window.findChildren<QAbstractButton*>("runRow").back();
    window.setInputs(in);
    QApplication::processEvents();
    ASSERT_TRUE(row);
    // The same scroll area object must remain, not a rebuilt one that happens to have the same
    // position.
    ASSERT_EQ(window.findChild<QScrollArea*>(), scroll);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), bottom);
    // A new run shows without sending the user back to the top.
    in.recentRuns.insert(in.recentRuns.begin(), makeRuns(31).back());
    window.setInputs(in);
    QApplication::processEvents();
    ASSERT_EQ(window.findChild<QScrollArea*>(), scroll);
    EXPECT_EQ(window.findChildren<QAbstractButton*>("runRow").size(), 31);
    // Content grew above the user's position, so only "not back at the top" is required, not the
    // old maximum.
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);

    RunFields delivered;
    in.route = ActivityRoute::deliveryHelp(makeRun(delivered).id);
    in.recentRuns = {makeRun(delivered)};
    window.setInputs(in);
    // The form is tracked across an identical publication, then resending must disable retry on
    // the screen that remains.
    QPointer<QWidget> form = named<QWidget>(&window, "troubleshooting");
    ASSERT_TRUE(form);
    window.setInputs(in);
    EXPECT_TRUE(form);
    in.resending = true;
    window.setInputs(in);
    ASSERT_TRUE(named<QPushButton>(&window, "retry"));
    EXPECT_FALSE(named<QPushButton>(&window, "retry")->isEnabled());
}

// Each time the run detail comes on screen it shows the copy handed over with
// the route and feedback controls in their first state; while it stays on
// screen, publications leave both alone.
TEST_F(AppViews, ActivityWindowShowsEachOpeningOfARunFresh) {
    bool fail = true;
    std::vector<BriefFeedbackKind> stored;
    std::vector<std::function<void()>> timers;
    int made = 0;
    // The factory is called whenever a controller is needed. made counts those calls, showing
    // whether the detail was rebuilt.
    ActivityWindow window(ChannelNaming::catalogue(), [&](const HeartbeatRun&) {
        ++made;
        return syncFeedback(fail, stored, timers);
    });
    RunFields fields;
    fields.reportText = "1. Reply to Dana";
    fields.deliveredAt = 1781510470;
    ActivityWindowInputs in;
    in.route = ActivityRoute::runDetail(makeRun(fields));
    window.setInputs(in);
    window.show();
    QApplication::processEvents();
    auto status = [&] { return window.findChild<BriefFeedbackControlsView*>()->statusLabel(); };
    window.findChild<BriefFeedbackControlsView*>()->button(BriefFeedbackKind::wrong)->click();
    ASSERT_TRUE(status()->isVisibleTo(&window));
    EXPECT_EQ(status()->text(), "Couldn't send \u2014 try again");
    // A republish while the detail is open must keep its controller and status (made stays 1).
    window.setInputs(in);
    EXPECT_TRUE(status()->isVisibleTo(&window)) << "a reload while open keeps the controls' state";
    EXPECT_EQ(made, 1);

    // "Done", then the same run opened again with the same copy.
    named<QPushButton>(&window, "done")->click();
    ASSERT_FALSE(window.isVisible());
    window.setInputs(in);
    window.show();
    QApplication::processEvents();
    EXPECT_FALSE(status()->isVisibleTo(&window));
    EXPECT_TRUE(window.findChild<BriefFeedbackControlsView*>()->button(BriefFeedbackKind::wrong)->isEnabled());

    // Closed, then opened with a newer copy of the same run; and shown again
    // without a new publication.
    window.close();
    fields.reportText = "1. Reply to Dana today";
    in.route = ActivityRoute::runDetail(makeRun(fields));
    window.setInputs(in);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(named<QLabel>(&window, "briefText")->text().toStdString(), "1. Reply to Dana today");
    window.findChild<BriefFeedbackControlsView*>()->button(BriefFeedbackKind::wrong)->click();
    window.close();
    window.show();
    QApplication::processEvents();
    EXPECT_FALSE(status()->isVisibleTo(&window));
}

// Rows line up with their screen: the troubleshooting form sits on the
// screen's own margin, and the run detail's "Sent" value in the facts' column.
TEST_F(AppViews, ActivityScreensLineUpTheirRows) {
    // Left edge of w in root coordinates.
    auto left = [](QWidget* w, QWidget* root) { return w->mapTo(root, QPoint(0, 0)).x(); };
    ActivityWindow window(ChannelNaming::catalogue(), nullptr);
    ActivityWindowInputs in;
    RunFields delivered;
    in.route = ActivityRoute::deliveryHelp(makeRun(delivered).id);
    in.recentRuns = {makeRun(delivered)};
    in.isPaused = true;
    window.setInputs(in);
    window.show();
    QApplication::processEvents();
    auto* form = named<QWidget>(&window, "troubleshooting");
    ASSERT_TRUE(form);
    QWidget* firstRow = nullptr;
    // Finds the topmost label in the form by its y within the form.
    for (auto* label : form->findChildren<QLabel*>())
        if (!firstRow || label->mapTo(form, QPoint(0, 0)).y() < firstRow->mapTo(form, QPoint(0, 0)).y())
            firstRow = label;
    ASSERT_TRUE(firstRow);
    // pausedNote sits on the screen's margin, so the form's first row must start at the same x.
    EXPECT_EQ(left(firstRow, &window), left(named<QLabel>(&window, "pausedNote"), &window));

    RunFields fields;
    fields.reportText = "1. Reply to Dana";
    fields.deliveredAt = 1781510470;
    fields.channelsRead = std::vector<std::string>{"imessage"};
    // A detail built with a null controller is enough to check its layout.
    RunDetailView detail(RunDetailModel::make(makeRun(fields), ChannelNaming::catalogue()), nullptr);
    detail.show();
    QApplication::processEvents();
    auto* sent = named<QLabel>(&detail, "sentValue");
    ASSERT_TRUE(sent);
    // Every fact value label must share sentValue's left edge; the failure message names the
    // mismatched text.
    for (auto* value : detail.findChildren<QLabel*>("value"))
        EXPECT_EQ(left(sent, &detail), left(value, &detail)) << value->text().toStdString();
}

TEST_F(AppViews, ShellRefreshesOnlyWhileThePopoverShows) {
    AppShell shell(ChannelNaming::catalogue(), nullptr);
    QSignalSpy refresh(&shell, &AppShell::refreshRequested);
    // Showing the popover emits exactly one refresh right away.
    shell.showPopover();
    EXPECT_EQ(refresh.count(), 1);
    shell.hidePopover();
    EXPECT_FALSE(shell.popoverVisible());
    // Waits 50 ms while processing events. After hiding, no further refresh may arrive.
    QTest::qWait(50);
    EXPECT_EQ(refresh.count(), 1);
}

} // namespace
} // namespace kestrovel

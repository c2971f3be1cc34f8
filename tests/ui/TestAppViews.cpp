#include "app/views/ActivityWindow.h"
#include "app/views/AppShell.h"
#include "app/views/BriefFeedbackControlsView.h"
#include "app/views/ElidedLabel.h"
#include "app/views/MenuBarPopoverView.h"
#include "app/views/RunDetailView.h"
#include "app/views/Wordmark.h"
#include "ui_core/support/RunFixtures.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

using test::makeRun;
using test::makeRuns;
using test::RunFields;

// One application for the whole run, torn down before static destruction:
// Qt's input devices must not outlive it.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ui_TestAppViews";
        static char* argv[] = {name, nullptr};
        // No display in tests: draw offscreen unless told otherwise.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
[[maybe_unused]] auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class AppViews : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qApp); }
};

template <typename T> T* named(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

QStringList buttonTitles(QWidget* root, const char* name) {
    QStringList out;
    for (auto* b : root->findChildren<QPushButton*>(QString::fromLatin1(name)))
        out << b->text() + (b->isEnabled() ? "" : " [disabled]");
    return out;
}

MenuBarPopoverInputs signedIn() {
    MenuBarPopoverInputs in;
    in.isSignedIn = true;
    return in;
}

TEST_F(AppViews, PopoverDeliveredStateWiresItsLinks) {
    auto in = signedIn();
    RunFields fields;
    fields.reportText = std::string(600, 'w') + " <b>not bold</b>";
    fields.summary = "<i>markup-looking</i> summary";
    in.recentRuns = makeRuns(5, fields);
    MenuBarPopoverView view;
    view.setModel(MenuBarPopoverModel::make(in, ChannelNaming::catalogue()));
    view.show();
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

    QSignalSpy wasRight(&view, &MenuBarPopoverView::wasThisRightClicked);
    named<QPushButton>(&view, "wasThisRight")->click();
    EXPECT_EQ(wasRight.count(), 1);

    named<QToolButton>(&view, "recentActivityToggle")->click();
    QApplication::processEvents();
    auto rows = view.findChildren<QAbstractButton*>("runRow");
    ASSERT_EQ(rows.size(), 3);
    auto* summary = rows[0]->findChild<QLabel*>("runSummary");
    EXPECT_EQ(summary->textFormat(), Qt::PlainText);
    QSignalSpy opened(&view, &MenuBarPopoverView::runClicked);
    // A click between the texts and the chevron opens the run too.
    QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(rows[1]->width() - 30, rows[1]->height() / 2));
    ASSERT_EQ(opened.count(), 1);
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
    EXPECT_EQ(buttonTitles(&view, "action"), (QStringList{"Resume", "Check now [disabled]"}));
    EXPECT_TRUE(named<QLabel>(&view, "pausedText"));
    EXPECT_FALSE(named<QPushButton>(&view, "pause"));
    QSignalSpy action(&view, &MenuBarPopoverView::actionTriggered);
    view.findChildren<QPushButton*>("action").front()->click();
    ASSERT_EQ(action.count(), 1);
    EXPECT_EQ(action.at(0).at(0).value<PopoverAction>(), PopoverAction::resume);

    view.setModel(MenuBarPopoverModel::make(MenuBarPopoverInputs{}, ChannelNaming::catalogue()));
    EXPECT_EQ(buttonTitles(&view, "action"), QStringList{"Sign in"});
    EXPECT_FALSE(named<QLabel>(&view, "allowance"));
    EXPECT_FALSE(named<QLabel>(&view, "nextDailyCheck"));
}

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
    wrong->click();
    EXPECT_EQ(controls->statusLabel()->text(), "Couldn't send \u2014 try again");
    fail = false;
    wrong->click();
    EXPECT_EQ(controls->statusLabel()->text(), "Thanks \u2014 noted.");
    EXPECT_FALSE(wrong->isEnabled());
    ASSERT_EQ(timers.size(), 1u);
    timers[0]();
    EXPECT_FALSE(controls->statusLabel()->isVisible());

    QSignalSpy done(&view, &RunDetailView::doneClicked);
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(done.count(), 1);
}

TEST_F(AppViews, ActivityWindowClosesOnlyWhenTheRouteIsCleared) {
    ActivityWindow window(ChannelNaming::catalogue(), nullptr);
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
    named<QPushButton>(&window, "cancel")->click();
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_EQ(closeRoute.count(), 1);

    RunFields paused;
    paused.summary = "Brief delivered";
    in.route = ActivityRoute::deliveryHelp(makeRun(paused).id);
    in.recentRuns = {makeRun(paused)};
    in.isPaused = true;
    window.setInputs(in);
    ASSERT_TRUE(named<QWidget>(&window, "troubleshooting"));
    EXPECT_EQ(named<QPushButton>(&window, "retry")->text(), "Sending\u2026");
    EXPECT_FALSE(named<QPushButton>(&window, "skip")->isEnabled());
    EXPECT_TRUE(named<QLabel>(&window, "pausedNote"));

    window.setInputs({});
    EXPECT_FALSE(window.isVisible());
}

TEST_F(AppViews, ShellRefreshesOnlyWhileThePopoverShows) {
    AppShell shell(ChannelNaming::catalogue(), nullptr);
    QSignalSpy refresh(&shell, &AppShell::refreshRequested);
    shell.showPopover();
    EXPECT_EQ(refresh.count(), 1);
    shell.hidePopover();
    EXPECT_FALSE(shell.popoverVisible());
    QTest::qWait(50);
    EXPECT_EQ(refresh.count(), 1);
}

} // namespace
} // namespace kestrovel

// The popover on a 1280×720 screen: Qt's offscreen platform is given that
// one screen before the application starts, so the shell places the popover
// on it as it would on a small laptop display.
#include "app/views/AppShell.h"
#include "app/views/MenuBarPopoverView.h"
#include "ui_core/support/RunFixtures.h"
#include "support/SmallScreen.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>


namespace kestrovel {
namespace {

using test::makeRuns;
using test::RunFields;

[[maybe_unused]] auto* const smallScreen =
    ::testing::AddGlobalTestEnvironment(new test::SmallScreen("ui_TestPopoverOnSmallScreen"));

// Delivered, paused by the service, five runs: with "Recent activity" open
// this is taller than the screen.
MenuBarPopoverInputs tallState() {
    MenuBarPopoverInputs in;
    in.isSignedIn = true;
    RunFields fields;
    fields.reportText = "1. Reply to Dana before Friday.\n2. The design review moved to Thursday at 3.";
    in.recentRuns = makeRuns(5, fields);
    in.killSwitch = KillSwitchState{};
    in.killSwitch->heartbeatsEnabled = false;
    in.killSwitch->killSwitchReason = "Scheduled maintenance of the sorting service; checks resume after it ends.";
    in.schedulerStatusWarning = "Scheduler needs approval in System Settings.";
    in.testMode = true;
    return in;
}

// The part of `w` the user can see, in screen coordinates.
QRect seen(QWidget* w) {
    const QRect r = w->visibleRegion().boundingRect();
    return QRect(w->mapToGlobal(r.topLeft()), r.size());
}

TEST(PopoverOnSmallScreen, StaysOnTheScreenWithItsBottomRowInView) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    ASSERT_EQ(screen->geometry(), QRect(0, 0, 1280, 720)) << "the offscreen platform did not take the screen";
    const QRect area = screen->availableGeometry();

    // Laid out freely, the opened state does not fit this screen at all.
    {
        MenuBarPopoverView free;
        free.setModel(MenuBarPopoverModel::make(tallState(), ChannelNaming::catalogue()));
        free.setRecentActivityExpanded(true);
        free.adjustSize();
        ASSERT_GT(free.height(), area.height());
    }

    AppShell shell(ChannelNaming::catalogue(), nullptr);
    shell.setPopoverInputs(tallState());
    shell.showPopover();
    QApplication::processEvents();
    MenuBarPopoverView* popover = shell.popover();
    // Closed, it fits and nothing scrolls.
    EXPECT_TRUE(area.contains(popover->frameGeometry()));
    const auto* closedScroll = popover->findChild<QScrollArea*>();
    EXPECT_TRUE(!closedScroll || closedScroll->verticalScrollBar()->maximum() == 0);

    // Opening "Recent activity" while it shows.
    QTest::mouseClick(popover->findChild<QToolButton*>("recentActivityToggle"), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(popover->recentActivityExpanded());
    EXPECT_TRUE(area.contains(popover->frameGeometry()))
        << popover->frameGeometry().height() << " px tall on a " << area.height() << " px screen";

    for (const char* name : {"settings", "pause", "quit"}) {
        SCOPED_TRACE(name);
        auto* button = popover->findChild<QPushButton*>(name);
        ASSERT_TRUE(button);
        EXPECT_EQ(seen(button), QRect(button->mapToGlobal(QPoint(0, 0)), button->size())) << "clipped";
        EXPECT_TRUE(area.contains(seen(button)));
    }
    QSignalSpy quit(popover, &MenuBarPopoverView::quitClicked);
    QTest::mouseClick(popover->findChild<QPushButton*>("quit"), Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);

    // The rest is reached by scrolling: the allowance line, last in the
    // column, is hidden until then.
    auto* allowance = popover->findChild<QLabel*>("allowance");
    ASSERT_TRUE(allowance);
    auto* scroll = popover->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(allowance->visibleRegion().isEmpty());
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QApplication::processEvents();
    EXPECT_EQ(allowance->visibleRegion().boundingRect(), allowance->rect());
    // A publication while scrolled leaves the user where they were.
    auto fewer = tallState();
    fewer.manualPullsRemaining = 1;
    shell.setPopoverInputs(fewer);
    QApplication::processEvents();
    EXPECT_EQ(allowance->text(), "1 manual brief left today");
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
    EXPECT_FALSE(allowance->visibleRegion().isEmpty());
    // Nothing of the column is cut at the side by the scroll bar.
    auto* column = scroll->widget();
    EXPECT_LE(column->width() + scroll->verticalScrollBar()->width(), MenuBarPopoverView::width);
}

} // namespace
} // namespace kestrovel

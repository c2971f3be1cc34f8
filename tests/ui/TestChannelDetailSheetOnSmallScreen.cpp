// The channel detail sheet on a 1280×720 screen, given to Qt's offscreen
// platform before the application starts: a message that appears under the
// controls while the sheet shows must not squeeze what is above it, and a
// sheet taller than the screen scrolls its column instead of running off,
// bringing the message into view. Return stays "Done" wherever focus is.
#include "run/BackgroundTasks.h"
#include "settings/ChannelDescriptor.h"
#include "settings/FixtureSettingsServices.h"
#include "settings/QtViewDispatch.h"
#include "settings/views/ChannelDetailSheet.h"
#include "settings/views/ConfirmationDialog.h"
#include "support/SettingsUiKit.h"
#include "support/SmallScreen.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace kestrovel {
namespace {

[[maybe_unused]] auto* const smallScreen =
    ::testing::AddGlobalTestEnvironment(new test::SmallScreen("ui_TestChannelDetailSheetOnSmallScreen"));

QWidget* labelled(QWidget& root, const QString& text) {
    for (auto* label : root.findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

QPushButton* button(QWidget& root, const QString& text) {
    for (auto* b : root.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// The height the widget needs at the width it was given.
int neededHeight(const QWidget* w) {
    return w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
}

// Whether the user sees all of `w` once the sheet has scrolled it into view.
bool wholeInView(QScrollArea* scroll, QWidget* w) {
    if (scroll && scroll->isAncestorOf(w)) scroll->ensureWidgetVisible(w, 0, 0);
    QApplication::processEvents();
    return w->height() >= neededHeight(w) && w->visibleRegion().boundingRect() == w->rect();
}

TEST(ChannelDetailSheetOnSmallScreen, ALateRelaunchFailureLeavesEveryRowWhole) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    ASSERT_EQ(screen->geometry(), QRect(0, 0, 1280, 720)) << "the offscreen platform did not take the screen";
    const QRect area = screen->availableGeometry();

    ChannelDescriptor tall = ChannelDescriptor::allChannels()[0];
    for (int i = 0; i < 40; ++i)
        tall.detailDescription += " Every account's mail is read from the one index the Mail app keeps.";
    const struct {
        const char* name;
        ChannelDescriptor channel;
        bool scrolls;
    } cases[] = {
        {"the Mail sheet", ChannelDescriptor::allChannels()[0], false},
        {"a sheet taller than the screen", tall, true},
    };
    const QString failure = QString::fromUtf8("Couldn\u2019t relaunch. Quit and reopen Kestrovel.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        FixtureSettingsServices services(home.path());
        BackgroundTasks servicesWork;
        // The opener starts, and fails once the call has returned.
        std::function<void()> failLater;
        services.relaunch = [&failLater](std::function<void()> failed) { failLater = std::move(failed); };
        ChannelDetailSheet sheet(c.channel, services, qtViewDispatch(servicesWork));
        sheet.show();
        sheet.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
        auto* check = sheet.findChild<QPushButton*>("checkAgain");
        auto* readability = sheet.findChild<QLabel*>("permission");
        ASSERT_TRUE(check && readability);
        // The sheet starts checking its source as it opens, and "Check again"
        // is enabled until that check begins too: the row's first reading is
        // what shows it began. Only once it is over can the button take focus.
        ASSERT_TRUE(test::waitUntil([&] { return readability->text() != "Checking" && check->isEnabled(); }));
        QApplication::processEvents();

        auto* scroll = sheet.findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        auto* relaunch = button(sheet, QString::fromUtf8("I changed access \u2014 relaunch\u2026"));
        ASSERT_TRUE(relaunch);
        // The user scrolls just far enough to reach the button and presses it
        // with the mouse, which gives it focus.
        scroll->ensureWidgetVisible(relaunch, 0, 0);
        QApplication::processEvents();
        QTest::mouseClick(relaunch, Qt::LeftButton);
        QApplication::processEvents();
        auto* confirm = ui::confirmationButton(ui::shownConfirmation(&sheet), "Relaunch Kestrovel");
        ASSERT_TRUE(confirm);
        confirm->click();
        QApplication::processEvents();
        // A window manager hands activation back to the sheet once the
        // confirmation closes; the offscreen platform leaves that to us.
        sheet.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
        ASSERT_TRUE(failLater);
        failLater();
        auto* message = labelled(sheet, failure);
        ASSERT_TRUE(message);

        // The message is seen without scrolling: laid out below the controls
        // and within the stretch of the column the sheet shows.
        QWidget* viewport = scroll->viewport();
        const auto at = [viewport](QWidget* w) { return QRect(w->mapTo(viewport, QPoint()), w->size()); };
        const bool inView = test::waitUntil([&] {
            return message->isVisible() && message->height() >= neededHeight(message) &&
                   at(message).top() > at(relaunch).bottom() && viewport->rect().contains(at(message));
        });
        EXPECT_TRUE(inView) << "message at " << at(message).y() << " px in a " << viewport->height() << " px viewport";

        QWidget* permission = labelled(sheet, "Permission / readability");
        QWidget* lastRead = labelled(sheet, "Last successful read");
        ASSERT_TRUE(permission && lastRead);
        const std::pair<const char*, QWidget*> parts[] = {
            {"permission row", permission},
            {"permission value", sheet.findChild<QLabel*>("permission")},
            {"last read row", lastRead},
            {"last read value", sheet.findChild<QLabel*>("lastRead")},
            {"account hint", labelled(sheet, "Set up an account in Mail before checking again.")},
            {"failure", message},
            {"Check again", check},
            {"Done", button(sheet, "Done")},
        };
        for (const auto& [name, w] : parts)
            ASSERT_TRUE(w) << name;
        QWidget* description = labelled(sheet, QString::fromStdString(c.channel.detailDescription));
        ASSERT_TRUE(description);
        // The window system resizes the sheet in its own time.
        test::waitUntil([&] {
            for (const auto& [name, w] : parts)
                if (!w->isVisible() || w->height() < neededHeight(w)) return false;
            return description->height() >= neededHeight(description);
        });

        EXPECT_GE(description->height(), neededHeight(description));
        for (const auto& [name, w] : parts) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(w->isVisible());
            EXPECT_TRUE(wholeInView(scroll, w)) << w->height() << " px of " << neededHeight(w) << ", seen "
                                                << w->visibleRegion().boundingRect().height();
        }
        if (scroll) scroll->ensureWidgetVisible(permission, 0, 0);
        QApplication::processEvents();
        EXPECT_LE(permission->mapTo(&sheet, QPoint(0, permission->height())).y(), lastRead->mapTo(&sheet, QPoint()).y())
            << "the two rows overlap";
        EXPECT_TRUE(area.contains(sheet.frameGeometry()))
            << sheet.frameGeometry().height() << " px tall on a " << area.height() << " px screen";
        const bool scrolled = scroll && scroll->verticalScrollBar()->maximum() > 0;
        EXPECT_EQ(scrolled, c.scrolls);

        // Return is "Done" whichever button has focus: first the one the user
        // pressed, which has it back once the confirmation closed, then each
        // other button of the sheet in turn.
        auto* done = button(sheet, "Done");
        QSignalSpy doneClicks(done, &QPushButton::clicked);
        ASSERT_EQ(QApplication::focusWidget(), relaunch);
        std::vector<QPushButton*> holders{relaunch};
        for (auto* b : sheet.findChildren<QPushButton*>())
            if (b->window() == &sheet && b->isVisibleTo(&sheet) && b != relaunch && b != done) holders.push_back(b);
        for (auto* holder : holders) {
            SCOPED_TRACE(holder->text().toStdString());
            if (!sheet.isVisible()) {
                sheet.setResult(QDialog::Rejected);
                sheet.show();
                sheet.activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
                ASSERT_TRUE(holder->isEnabled()) << "a check is running";
                holder->setFocus(Qt::TabFocusReason);
            }
            ASSERT_EQ(QApplication::focusWidget(), holder);
            QTest::keyClick(holder, Qt::Key_Return);
            QApplication::processEvents();
            EXPECT_FALSE(ui::shownConfirmation(&sheet)) << "the confirmation opened again";
            EXPECT_EQ(sheet.result(), QDialog::Accepted);
            EXPECT_FALSE(sheet.isVisible());
            if (sheet.isVisible()) break;
        }
        EXPECT_EQ(doneClicks.count(), static_cast<int>(holders.size()));
        EXPECT_EQ(services.openedAnchors, std::vector<std::string>{});
    }
}

} // namespace
} // namespace kestrovel

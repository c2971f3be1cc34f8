/*
 * Qt widget tests for AppWindows, which creates and reuses the settings window and the onboarding
 * wizard. All tests share one QApplication that a gtest global environment creates before any test
 * runs. Each test builds services from the AppServicesHarness and constructs AppWindows with hooks
 * pointing settings at the harness's temporary home. It then drives the windows through the opener
 * methods and their widgets, pumping Qt's queue and the harness's ui executor until the expected
 * state shows. Every test ends the same way: process events, drain the harness, destroy the
 * windows, and process events again.
 */
#include "app/views/AppWindows.h"
#include "onboarding/views/FeedbackPane.h"
#include "onboarding/views/OnboardingWizardView.h"
#include "onboarding/views/OptionalContextSheet.h"
#include "settings/views/ConnectionsPane.h"
#include "settings/views/SettingsWindow.h"
#include "sources/CalendarProviding.h"
#include "support/AppServicesTestKit.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>

#include <nlohmann/json.hpp>

#include <atomic>

#include <gtest/gtest.h>

namespace kestrovel {
namespace {

// One application for the whole run, torn down before static destruction.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // These are static because QApplication keeps references to argc and argv, so both must
        // stay valid for as long as m_app exists.
        static int argc = 1;
        static char name[] = "ui_TestAppWindows";
        static char* argv[] = {name, nullptr};
        // Defaults to Qt's offscreen platform so the tests need no display, while a platform the
        // caller already chose is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
// gtest takes ownership of the environment, and registering it at namespace scope happens before
// RUN_ALL_TESTS starts.
[[maybe_unused]] auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class AppWindowsTest : public test::AppServicesHarness {
protected:
    // Qt's queue and the container's executor both run until `done` holds.
    bool pumpUntil(const std::function<bool()>& done, int ms = 20000) {
        // done() is checked before any pumping, so a condition that already holds returns true at
        // once. Otherwise each round processes Qt events, then runs the executor for a 0.005 slice
        // with a predicate that never holds. The loop gives up with false once more than ms
        // milliseconds (default 20000) have passed.
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms) return false;
            QApplication::processEvents();
            ui->runUntil([] { return false; }, 0.005);
        }
        return true;
    }

    // Selects every row whose text matches, so with duplicates the last one wins; an unknown title
    // leaves the selection as it was.
    static void selectRow(SettingsWindow& window, const QString& title) {
        auto* list = window.sidebar();
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text() == title) list->setCurrentRow(i);
    }
};

// Calendar access that is granted once asked for.
class GrantingCalendar final : public CalendarProviding {
public:
    std::vector<CalendarEvent> listUpcoming(double) override { return {}; }
    // Reports notDetermined until requestPermission has run, then granted.
    EventKitPermission permissionStatus() override {
        return granted ? EventKitPermission::granted : EventKitPermission::notDetermined;
    }
    // The assignment's value is returned, so every request succeeds.
    bool requestPermission() override { return granted = true; }
    std::atomic<bool> granted{false};
};

TEST_F(AppWindowsTest, SettingsOpenerMakesOneWindowOnTheRequestedPane) {
    auto services = makeSettled();
    AppWindows::Hooks hooks;
    hooks.settings.homeDirectory = home.path().string();
    auto windows = std::make_unique<AppWindows>(services, ui, hooks);
    // No window exists until the first openSettings call.
    EXPECT_EQ(windows->settingsWindow(), nullptr);

    services->setRequestedSettingsPane(SettingsPane::about);
    windows->openSettings();
    auto* window = windows->settingsWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->shownPane(), SettingsPane::about);
    // Opening consumes the requested pane, clearing the request.
    EXPECT_FALSE(services->requestedSettingsPane().has_value());

    // A second request raises the same window on the newly asked pane.
    window->hide();
    services->setRequestedSettingsPane(SettingsPane::privacy);
    windows->openSettings();
    EXPECT_EQ(windows->settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->shownPane(), SettingsPane::privacy);

    // Raised while open: the pane on screen stays as it is.
    auto* privacy = window->currentPane();
    // No request is pending now, so raising the visible window keeps its current pane object.
    windows->openSettings();
    EXPECT_EQ(window->currentPane(), privacy);
    // Closed and opened again: new content, on Connections.
    window->close();
    windows->openSettings();
    // With no request pending, a window reopened after close starts on Connections.
    EXPECT_EQ(window->shownPane(), SettingsPane::connections);
    EXPECT_EQ(window->currentPane()->objectName(), "connections");

    QApplication::processEvents();
    drainQuietly();
    windows.reset();
    QApplication::processEvents();
}

TEST_F(AppWindowsTest, OnboardingOpenerMakesOneWizard) {
    auto services = makeSettled();
    AppWindows::Hooks hooks;
    hooks.settings.homeDirectory = home.path().string();
    auto windows = std::make_unique<AppWindows>(services, ui, hooks);

    windows->openOnboarding();
    auto* wizard = windows->onboardingWindow();
    ASSERT_TRUE(wizard);
    EXPECT_TRUE(wizard->isVisible());
    wizard->hide();
    windows->openOnboarding();
    EXPECT_EQ(windows->onboardingWindow(), wizard);
    EXPECT_TRUE(wizard->isVisible());

    QApplication::processEvents();
    drainQuietly();
    windows.reset();
    QApplication::processEvents();
}

TEST_F(AppWindowsTest, FeedbackPaneSitsInTheSettingsWindowAndSendsToTheService) {
    auto services = makeSignedIn();
    // The stub server accepts the signed-in token, so the feedback request passes the bearer
    // check.
    server.acceptToken(authService->currentAccessToken());
    AppWindows::Hooks hooks;
    hooks.settings.homeDirectory = home.path().string();
    // appVersion "1.4" and buildNumber "27" are expected to join as "1.4+27", and BuildMode::pro
    // as "pro".
    hooks.settings.appVersion = "1.4";
    hooks.settings.buildNumber = "27";
    hooks.settings.buildMode = BuildMode::pro;
    auto windows = std::make_unique<AppWindows>(services, ui, hooks);
    windows->openSettings();
    auto* window = windows->settingsWindow();
    ASSERT_TRUE(window);

    selectRow(*window, "Feedback");
    EXPECT_EQ(window->shownPane(), SettingsPane::feedback);
    auto* pane = qobject_cast<FeedbackPane*>(window->currentPane());
    ASSERT_TRUE(pane);
    // The pane is shown through queued events, so the test waits for it to become visible.
    EXPECT_TRUE(pumpUntil([&] { return pane->isVisible(); }));
    EXPECT_EQ(pane->counterLabel()->text(), "0 / 5000");

    // Per the body checked below, the blank lines and surrounding spaces are trimmed before
    // sending.
    pane->messageEditor()->setPlainText(QStringLiteral("\n  The brief missed my landlord's message.  \n"));
    pane->sendButton()->click();
    EXPECT_TRUE(pumpUntil([&] { return pane->statusLabel()->text() == QStringLiteral("Sent \u2014 thanks."); }))
        << pane->statusLabel()->text().toStdString();
    // A successful send clears the editor.
    EXPECT_EQ(pane->messageEditor()->toPlainText(), "");

    const auto received = server.received("/feedback");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].bearerAccepted);
    EXPECT_EQ(received[0].signature, standin::SignatureCheck::absent);
    const auto body = nlohmann::json::parse(received[0].body);
    EXPECT_EQ(body.at("message"), "The brief missed my landlord's message.");
    EXPECT_EQ(body.at("app_version"), "1.4+27");
    EXPECT_EQ(body.at("build_mode"), "pro");
    // With no error to report, last_error_id is still sent, as an empty string.
    EXPECT_EQ(body.at("last_error_id"), "");

    // Made afresh at each selection: leaving and coming back starts empty.
    selectRow(*window, "About");
    selectRow(*window, "Feedback");
    auto* again = qobject_cast<FeedbackPane*>(window->currentPane());
    ASSERT_TRUE(again);
    EXPECT_NE(again, pane);

    QApplication::processEvents();
    drainQuietly();
    windows.reset();
    QApplication::processEvents();
}

TEST_F(AppWindowsTest, ConnectionsPaneOpensTheOptionalContextSheetAndRereadsOnClose) {
    auto calendar = std::make_shared<GrantingCalendar>();
    auto deps = dependencies();
    deps.environment.calendarProvider = calendar;
    auto services = makeSettled(std::move(deps));
    AppWindows::Hooks hooks;
    hooks.settings.homeDirectory = home.path().string();
    auto windows = std::make_unique<AppWindows>(services, ui, hooks);
    windows->openSettings();
    // Connections is the pane a first openSettings shows.
    auto* pane = qobject_cast<ConnectionsPane*>(windows->settingsWindow()->currentPane());
    ASSERT_TRUE(pane);
    auto* word = pane->findChild<QLabel*>("status-calendar");
    // Waits for the mail row to leave checking, so the pane's first reading is in before the
    // calendar word is read.
    ASSERT_TRUE(pumpUntil([&] { return pane->model().mail().state().kind != SourceRowState::Kind::checking; }));
    EXPECT_EQ(word->text(), "Optional");

    QPushButton* add = nullptr;
    for (auto* b : pane->findChildren<QPushButton*>())
        if (b->text() == "Add Calendar or Contacts") add = b;
    ASSERT_TRUE(add);
    add->click();
    auto* dialog = pane->findChild<QDialog*>("optionalContext");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    auto* sheet = dialog->findChild<OptionalContextSheet*>();
    ASSERT_TRUE(sheet);
    sheet->calendarButton()->click();
    // The sheet's calendar button leads to requestPermission, which flips granted.
    ASSERT_TRUE(pumpUntil([&] { return calendar->granted.load(); }));
    // Still the reading taken before the sheet: the pane reads again on close.
    EXPECT_EQ(word->text(), "Optional");
    dialog->reject();
    // Closing the dialog makes the pane read again, and the granted calendar now reads
    // "Connected".
    EXPECT_TRUE(pumpUntil([&] { return word->text() == "Connected"; })) << word->text().toStdString();

    QApplication::processEvents();
    drainQuietly();
    windows.reset();
    QApplication::processEvents();
}

} // namespace
// The wizard asks the user to review Privacy and Terms: its links must reach
// the desktop's opener, like the settings window's.
TEST_F(AppWindowsTest, TheWizardsLegalLinksOpenInTheDesktopsBrowser) {
    // The wizard's links must go through hooks.settings.openURL.
    auto services = makeSettled();
    std::vector<std::string> opened;
    AppWindows::Hooks hooks;
    hooks.settings.homeDirectory = home.path().string();
    // The hook holds opened by reference; windows is reset below, before opened goes out of scope.
    hooks.settings.openURL = [&opened](const std::string& url) { opened.push_back(url); };
    auto windows = std::make_unique<AppWindows>(services, ui, hooks);

    windows->openOnboarding();
    auto* wizard = windows->onboardingWindow();
    ASSERT_TRUE(wizard);
    for (const char* title : {"Privacy Policy", "Terms"}) {
        QPushButton* link = nullptr;
        for (auto* b : wizard->findChildren<QPushButton*>())
            if (b->text() == title && b->isVisible()) link = b;
        ASSERT_TRUE(link) << title;
        link->click();
    }
    // The URLs are recorded in click order: privacy, then terms.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://kestrovel.app/privacy", "https://kestrovel.app/terms"}));

    QApplication::processEvents();
    drainQuietly();
    windows.reset();
    QApplication::processEvents();
}

} // namespace kestrovel

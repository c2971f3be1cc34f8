// The settings window's widgets on the offscreen platform: sidebar rows and
// requests, the Connections pane's rows and destination controls, the
// instructions editor's cap, and the Account pane's two contents.

#include "support/SettingsUiKit.h"
#include "support/TestSupport.h"

#include "server/AccountDeletionClient.h"
#include "settings/FixtureSettingsServices.h"
#include "settings/QtViewDispatch.h"
#include "settings/views/AccountPane.h"
#include "settings/views/ChannelDetailSheet.h"
#include "settings/views/ConnectionsPane.h"
#include "settings/views/InstructionsPane.h"
#include "settings/views/SettingsWindow.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <future>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

QString labelText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

QPushButton* buttonLabelled(QWidget& root, const QString& text) {
    for (auto* b : root.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

} // namespace

TEST(SettingsWindow, SidebarRowsAndPaneRequests) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices shipped(home.path(), BuildMode::shipped);
    SettingsWindow window(shipped, qtViewDispatch());
    QStringList rows;
    for (int i = 0; i < window.sidebar()->count(); ++i)
        rows << window.sidebar()->item(i)->text();
    EXPECT_EQ(rows, (QStringList{"Connections", "What matters", "Privacy & data", "Account", "Feedback", "About"}));
    EXPECT_EQ(window.shownPane(), SettingsPane::connections);
    EXPECT_EQ(window.sidebar()->currentRow(), 0);

    shipped.requestedPane = SettingsPane::whatMatters;
    shipped.publish();
    EXPECT_EQ(window.shownPane(), SettingsPane::whatMatters);
    EXPECT_EQ(window.currentPane()->objectName(), "whatMatters");
    EXPECT_FALSE(shipped.requestedPane);

    // Diagnostics has no row in a shipped build; a request still shows it.
    shipped.requestedPane = SettingsPane::diagnostics;
    shipped.publish();
    EXPECT_EQ(window.currentPane()->objectName(), "diagnostics");
    EXPECT_TRUE(window.sidebar()->selectedItems().isEmpty());
    // Focus on the list does not switch the pane.
    window.show();
    window.sidebar()->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(window.currentPane()->objectName(), "diagnostics");

    window.sidebar()->setCurrentRow(3);
    EXPECT_EQ(window.shownPane(), SettingsPane::account);
    EXPECT_FALSE(shipped.requestedPane);

    FixtureSettingsServices debug(home.path(), BuildMode::debug);
    debug.requestedPane = SettingsPane::about;
    SettingsWindow opened(debug, qtViewDispatch());
    EXPECT_EQ(opened.sidebar()->count(), 7);
    EXPECT_EQ(opened.sidebar()->item(4)->text(), "Diagnostics");
    EXPECT_EQ(opened.shownPane(), SettingsPane::about);
    EXPECT_FALSE(debug.requestedPane);
}

TEST(ConnectionsPane, RowsRefreshAndDestinationControls) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    services.config().setUserIMessageHandle("me@example.com");
    services.config().setIMessageDeliveryUnverified(false);
    ConnectionsPane pane(services, qtViewDispatch());
    EXPECT_EQ(labelText(pane, "status-calendar"), "Optional");
    EXPECT_TRUE(waitUntil([&] { return pane.model().mail().state().kind != SourceRowState::Kind::checking; }));
    EXPECT_EQ(labelText(pane, "status-apple_mail"), "Not connected");

    auto* field = pane.findChild<QLineEdit*>("destination");
    auto* save = buttonLabelled(pane, "Save destination");
    auto* test = buttonLabelled(pane, "Test delivery");
    ASSERT_TRUE(field && save && test);
    EXPECT_EQ(field->text(), "me@example.com");
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(test->isEnabled());

    field->clear();
    pane.model().setDestination("");
    typeText(field, "new@example");
    EXPECT_FALSE(save->isEnabled());
    typeText(field, ".org");
    EXPECT_TRUE(save->isEnabled());
    save->click();
    EXPECT_EQ(services.config().userIMessageHandle(), "new@example.org");
    test->click();
    EXPECT_EQ(services.onboardingOpened, 1);
    EXPECT_TRUE(services.verifyingDeliveryOnly);
}

TEST(ChannelDetailSheet, CheckAgainIsDisabledWhileTheProbeRuns) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    std::promise<void> release;
    auto gate = release.get_future().share();
    services.automationProbe = [gate] { gate.wait(); };
    ChannelDetailSheet sheet(ChannelDescriptor::allChannels()[1], services, qtViewDispatch());
    auto* check = sheet.findChild<QPushButton*>("checkAgain");
    ASSERT_TRUE(check);
    // Opening reads the three sources once, without the probe.
    EXPECT_TRUE(waitUntil([&] { return labelText(sheet, "permission") != "Checking" && check->isEnabled(); }));
    EXPECT_EQ(labelText(sheet, "permission"), "Not Configured");
    EXPECT_EQ(services.automationProbes, 0);
    EXPECT_EQ(labelText(sheet, "lastRead"), "Unavailable");
    EXPECT_EQ(labelText(sheet, "automation"), "Unknown");
    check->click();
    EXPECT_EQ(check->text(), QStringLiteral("Checking\u2026"));
    EXPECT_FALSE(check->isEnabled());
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return check->isEnabled(); }));
    EXPECT_EQ(check->text(), "Check again");
    EXPECT_EQ(labelText(sheet, "automation"), "Granted");
}

TEST(InstructionsPane, PastingPastTheCapKeepsThreeThousandCharacters) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    InstructionsPane pane(services);
    auto* editor = pane.editor(InstructionsPaneModel::Field::alert);
    EXPECT_TRUE(pane.findChild<QLabel*>("lastUpdated")->isHidden());
    QString pasted;
    for (int i = 0; i < 3500; ++i)
        pasted += QStringLiteral("e\u0301");
    editor->insertPlainText(pasted);
    EXPECT_EQ(editor->toPlainText().size(), 6000);
    EXPECT_EQ(labelText(pane, "alertCounter"), "3000 / 3000");
    EXPECT_EQ(services.config().userInstructionsAlert().size(), 9000u);
    EXPECT_FALSE(pane.findChild<QLabel*>("lastUpdated")->isHidden());
}

TEST(AccountPane, SignedInAndOutContentsAndTheDeletionFailure) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    services.authError = "Sign-in failed.";
    AccountPane pane(services, qtViewDispatch());
    pane.show();
    EXPECT_TRUE(pane.findChild<QPushButton*>("signIn")->isVisible());
    EXPECT_TRUE(pane.findChild<QLabel*>("authError")->isVisible());
    EXPECT_FALSE(pane.findChild<QPushButton*>("deleteAccount")->isVisible());

    services.signedIn = true;
    services.email = "ana@example.com";
    services.accountDeletion = [] { throw AccountDeletionError::serverError(503); };
    services.publish();
    EXPECT_FALSE(pane.findChild<QPushButton*>("signIn")->isVisible());
    EXPECT_EQ(labelText(pane, "email"), "ana@example.com");
    pane.model().beginDelete();
    pane.model().confirmDelete();
    EXPECT_FALSE(pane.findChild<QPushButton*>("deleteAccount")->isEnabled());
    EXPECT_TRUE(waitUntil([&] { return pane.findChild<QPushButton*>("deleteAccount")->isEnabled(); }));
    EXPECT_TRUE(labelText(pane, "deleteError").startsWith("The server couldn't delete your account (error 503)."));
    buttonLabelled(pane, "Open Connections")->click();
    EXPECT_EQ(services.requestedPane, SettingsPane::connections);
}

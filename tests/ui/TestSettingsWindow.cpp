// The settings window's widgets on the offscreen platform: sidebar rows and
// requests, the Connections pane's rows and destination controls, the
// instructions editor's cap, and the Account pane's three contents.

#include "support/AppServicesTestKit.h"
#include "support/SettingsUiKit.h"
#include "support/TestSupport.h"

#include "app/MenuBarPopoverModel.h"
#include "run/BackgroundTasks.h"
#include "server/AccountDeletionClient.h"
#include "settings/ChannelDescriptor.h"
#include "settings/FixtureSettingsServices.h"
#include "settings/QtViewDispatch.h"
#include "settings/views/AccountPane.h"
#include "settings/views/ChannelDetailSheet.h"
#include "settings/views/ConfirmationDialog.h"
#include "settings/views/ConnectionsPane.h"
#include "settings/views/DiagnosticsPane.h"
#include "settings/views/InstructionsPane.h"
#include "settings/views/PrivacyPane.h"
#include "settings/views/SettingsWidgets.h"
#include "settings/views/SettingsWindow.h"
#include "uikit/views/Wordmark.h"

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string_view>

using namespace kestrovel;
using namespace kestrovel::test;

// The panes read on threads of their own. Each test's services come with the
// work those reads run on, declared after them: the reads have ended before
// the services go, however late a busy machine starts them.

namespace {

// A missing label yields a "<missing name>" text instead of null, so the mismatch shows up in the
// expectation's message rather than as a crash.
QString labelText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

// Returns the first push button whose text matches exactly, or nullptr when there is none.
QPushButton* buttonLabelled(QWidget& root, const QString& text) {
    for (auto* b : root.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Answers the confirmation the pane is showing with the button of this title.
void answer(QWidget& pane, const QString& button) {
    // The ASSERTs return from the helper early; after the click, processEvents lets the pane
    // handle the answer before the caller checks the result.
    auto* box = ui::shownConfirmation(&pane);
    ASSERT_TRUE(box) << "no confirmation showing";
    auto* b = ui::confirmationButton(box, button);
    ASSERT_TRUE(b) << button.toStdString();
    b->click();
    QApplication::processEvents();
}

} // namespace

// A shipped build lists six panes in this order. Requests arrive through requestedPane plus
// publish(): a hidden window leaves the request waiting, a shown one takes it, and taking it
// clears requestedPane.
TEST(SettingsWindow, SidebarRowsAndPaneRequests) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices shipped(home.path(), BuildMode::shipped);
    BackgroundTasks shippedWork;
    SettingsWindow window(shipped, qtViewDispatch(shippedWork));
    QStringList rows;
    for (int i = 0; i < window.sidebar()->count(); ++i)
        rows << window.sidebar()->item(i)->text();
    EXPECT_EQ(rows, (QStringList{"Connections", "What matters", "Privacy & data", "Account", "Feedback", "About"}));
    EXPECT_EQ(window.shownPane(), SettingsPane::connections);
    EXPECT_EQ(window.sidebar()->currentRow(), 0);

    // Closed, the window leaves a request waiting; shown, it takes it.
    shipped.requestedPane = SettingsPane::whatMatters;
    // Published while the window is hidden: the shown pane does not change and the request stays.
    shipped.publish();
    EXPECT_EQ(window.shownPane(), SettingsPane::connections);
    window.show();
    // Showing the window takes the waiting request and clears it.
    EXPECT_EQ(window.shownPane(), SettingsPane::whatMatters);
    EXPECT_FALSE(shipped.requestedPane);
    // A request for the pane already shown is cleared too, and the pane stays as it was.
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
    // Giving the list focus must not select a row and switch the pane back.
    window.sidebar()->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(window.currentPane()->objectName(), "diagnostics");

    // Row 3 is Account in the six-row list; choosing a row leaves no request behind.
    window.sidebar()->setCurrentRow(3);
    EXPECT_EQ(window.shownPane(), SettingsPane::account);
    EXPECT_FALSE(shipped.requestedPane);

    // A debug build adds Diagnostics as row 4 for seven rows, and a window built while a request
    // waits shows that pane from the start and clears the request.
    FixtureSettingsServices debug(home.path(), BuildMode::debug);
    BackgroundTasks debugWork;
    debug.requestedPane = SettingsPane::about;
    SettingsWindow opened(debug, qtViewDispatch(debugWork));
    EXPECT_EQ(opened.sidebar()->count(), 7);
    EXPECT_EQ(opened.sidebar()->item(4)->text(), "Diagnostics");
    EXPECT_EQ(opened.shownPane(), SettingsPane::about);
    EXPECT_FALSE(debug.requestedPane);
}

// The calendar status is there as soon as the pane is built, while the mail status arrives only
// after a background read leaves the checking state, hence the wait before reading it.
TEST(ConnectionsPane, RowsRefreshAndDestinationControls) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.config().setUserIMessageHandle("me@example.com");
    services.config().setIMessageDeliveryUnverified(false);
    ConnectionsPane pane(services, qtViewDispatch(servicesWork));
    EXPECT_EQ(labelText(pane, "status-calendar"), "Optional");
    EXPECT_TRUE(waitUntil([&] { return pane.model().mail().state().kind != SourceRowState::Kind::checking; }));
    EXPECT_EQ(labelText(pane, "status-apple_mail"), "Not connected");

    auto* field = pane.findChild<QLineEdit*>("destination");
    auto* save = buttonLabelled(pane, "Save destination");
    auto* test = buttonLabelled(pane, "Test delivery");
    ASSERT_TRUE(field && save && test);
    EXPECT_EQ(field->text(), "me@example.com");
    // Save stays disabled while the field holds the stored handle; Test delivery is enabled
    // because a verified handle is set.
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(test->isEnabled());

    // The field and the model's destination are both emptied, so the typing that follows starts
    // from an empty draft.
    field->clear();
    pane.model().setDestination("");
    // "new@example" is not yet a complete address and leaves Save disabled; ".org" completes it
    // and enables Save.
    typeText(field, "new@example");
    EXPECT_FALSE(save->isEnabled());
    typeText(field, ".org");
    EXPECT_TRUE(save->isEnabled());
    save->click();
    EXPECT_EQ(services.config().userIMessageHandle(), "new@example.org");
    // Testing delivery opens onboarding once, in the mode that only verifies delivery.
    test->click();
    EXPECT_EQ(services.onboardingOpened, 1);
    EXPECT_TRUE(services.verifyingDeliveryOnly);
}

// A request for the pane already showing must keep the same pane widget and the text typed in it;
// a request for another pane still switches.
TEST(SettingsWindow, ARequestForTheShownPaneKeepsItAndItsTypedText) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    SettingsWindow window(services, qtViewDispatch(servicesWork));
    window.show();
    QWidget* pane = window.currentPane();
    auto* field = pane->findChild<QLineEdit*>("destination");
    ASSERT_TRUE(field);
    typeText(field, "typed@example.org");

    // As the popover's "Settings…" asks while Connections is showing.
    services.requestedPane = SettingsPane::connections;
    services.publish();
    EXPECT_FALSE(services.requestedPane);
    // Compared by pointer: the pane was neither rebuilt nor replaced.
    EXPECT_EQ(window.currentPane(), pane);
    EXPECT_EQ(field->text(), "typed@example.org");

    services.requestedPane = SettingsPane::about;
    services.publish();
    EXPECT_EQ(window.currentPane()->objectName(), "about");
}

// The config's setters are called without publish(), and the open panes still follow each change:
// the unverified hint, the Test delivery button, the consent line and the test-mode checkbox.
TEST(SettingsWindow, OpenPanesFollowSettingsChangedElsewhere) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path(), BuildMode::debug);
    BackgroundTasks servicesWork;
    auto& config = services.config();
    config.setUserIMessageHandle("me@example.com");
    config.setIMessageDeliveryUnverified(false);
    SettingsWindow window(services, qtViewDispatch(servicesWork));
    window.show();
    QLabel* unverified = nullptr;
    for (auto* label : window.currentPane()->findChildren<QLabel*>())
        if (label->text() == "Delivery still needs checking") unverified = label;
    auto* test = buttonLabelled(*window.currentPane(), "Test delivery");
    ASSERT_TRUE(unverified && test);
    // Delivery starts out verified, so the hint is hidden and testing is allowed.
    EXPECT_FALSE(unverified->isVisibleTo(&window));
    EXPECT_TRUE(test->isEnabled());
    // The onboarding window's test delivery, then a handle saved elsewhere.
    config.setIMessageDeliveryUnverified(true);
    EXPECT_TRUE(unverified->isVisibleTo(&window));
    // "+12" is not a complete destination, so Test delivery becomes disabled.
    config.setUserIMessageHandle("+12");
    EXPECT_FALSE(test->isEnabled());

    window.select(SettingsPane::privacy);
    EXPECT_EQ(labelText(*window.currentPane(), "consent"),
              "Delivery is paused \u2014 you haven't acknowledged iMessage-delivery yet.");
    config.acceptLegalDisclosure();
    EXPECT_EQ(labelText(*window.currentPane(), "consent"), "You acknowledged iMessage-delivery during onboarding.");

    window.select(SettingsPane::diagnostics);
    auto* testMode = window.currentPane()->findChild<QCheckBox*>("testMode");
    ASSERT_TRUE(testMode);
    EXPECT_FALSE(testMode->isChecked());
    config.setTestMode(true);
    EXPECT_TRUE(testMode->isChecked());
}

namespace {

// The first column, from the left, where the area holds something other than
// its own background (taken at its right end).
int leftmostInk(const QImage& image, const QRect& area) {
    const QColor background = image.pixelColor(area.right(), area.center().y());
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) >
                120)
                return x;
        }
    return -1;
}

} // namespace

TEST(SettingsWindow, SidebarTitlesLineUpWithTheWordmarkAndAnUnlistedPaneHighlightsNone) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices shipped(home.path(), BuildMode::shipped);
    BackgroundTasks shippedWork;
    // The window opens on Diagnostics, which has no row in a shipped build, so no row should be
    // highlighted.
    shipped.requestedPane = SettingsPane::diagnostics;
    SettingsWindow window(shipped, qtViewDispatch(shippedWork));
    window.resize(720, 560);
    window.show();
    window.sidebar()->setFocus();
    QApplication::processEvents();
    // The whole window is rendered to an image once, and all the pixel checks read from it.
    const QImage image = window.grab().toImage();
    auto rowArea = [&](int row) {
        // Item rectangles are in viewport coordinates; they are mapped into window coordinates to
        // match the grabbed image.
        const QRect r = window.sidebar()->visualItemRect(window.sidebar()->item(row));
        return QRect(window.sidebar()->viewport()->mapTo(&window, r.topLeft()), r.size());
    };
    auto* wordmark = window.findChild<Wordmark*>();
    ASSERT_TRUE(wordmark);
    // QWidget::size is named explicitly so the widget's geometry is what gets used.
    const QRect mark(wordmark->mapTo(&window, QPoint(0, 0)), wordmark->QWidget::size());
    // Scanned from the window's left edge to the wordmark's right edge, across the wordmark's
    // rows, so the left margin counts as background.
    const int markInk = leftmostInk(image, QRect(0, mark.top(), mark.right() + 1, mark.height()));
    const int titleInk = leftmostInk(image, rowArea(1));
    // The wordmark sits at least 10 px in from the edge, and the second row's title must start
    // within 3 px of it.
    EXPECT_GE(markInk, 10);
    EXPECT_LE(std::abs(titleInk - markInk), 3) << "title at " << titleInk << ", wordmark at " << markInk;

    // Away from the title's text, the first row is drawn like any other.
    const QRect first = rowArea(0), second = rowArea(1);
    // At a point 16 px inside the right edge, away from the title text, the first row must have
    // the same colour as the second; a highlighted first row would differ.
    const int x = first.right() - 16;
    EXPECT_EQ(image.pixelColor(x, first.center().y()), image.pixelColor(x, second.center().y()));
}

// The deletion reports three removed records. The button's width must stay within 8 px of its size
// hint both before and after the outcome appears beside it, so the new text does not stretch it.
TEST(PrivacyPane, TheDeleteButtonKeepsItsOwnWidthWithOrWithoutAnOutcome) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.runDeletion = [] { return 3LL; };
    PrivacyPane pane(services, qtViewDispatch(servicesWork));
    pane.resize(600, 860);
    pane.show();
    QApplication::processEvents();
    auto* button = pane.findChild<QPushButton*>("deleteHistory");
    ASSERT_TRUE(button);
    EXPECT_LE(button->width(), button->sizeHint().width() + 8);
    // Confirmed on the model directly, without the dialog, so only the layout after the outcome is
    // tested.
    pane.model().confirmDelete();
    EXPECT_TRUE(waitUntil([&] { return pane.model().lastDeleteOutcome().has_value(); }));
    QApplication::processEvents();
    EXPECT_LE(button->width(), button->sizeHint().width() + 8);
}

TEST(ConnectionsPane, StatusWordsDrawInTheSecondaryColour) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    ConnectionsPane pane(services, qtViewDispatch(servicesWork));
    // Every free channel's status label must use the secondary emphasis colour as its foreground.
    for (const auto& channel : ChannelDescriptor::freeChannels()) {
        auto* word = pane.findChild<QLabel*>(QString::fromStdString("status-" + channel.id));
        ASSERT_TRUE(word);
        EXPECT_EQ(word->palette().color(word->foregroundRole()), ui::emphasisColor(ui::Emphasis::secondary))
            << channel.id;
    }
}

TEST(ChannelDetailSheet, CheckAgainIsDisabledWhileTheProbeRuns) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    std::promise<void> release;
    // The probe blocks on this shared future until the promise is fulfilled, keeping the check in
    // flight while the button is inspected.
    auto gate = release.get_future().share();
    services.automationProbe = [gate] { gate.wait(); };
    ChannelDetailSheet sheet(ChannelDescriptor::allChannels()[1], services, qtViewDispatch(servicesWork));
    auto* check = sheet.findChild<QPushButton*>("checkAgain");
    ASSERT_TRUE(check);
    // Opening reads the three sources once, without the probe.
    EXPECT_TRUE(waitUntil([&] { return labelText(sheet, "permission") != "Checking" && check->isEnabled(); }));
    EXPECT_EQ(labelText(sheet, "permission"), "Not Configured");
    EXPECT_EQ(services.automationProbes, 0);
    EXPECT_EQ(labelText(sheet, "lastRead"), "Unavailable");
    EXPECT_EQ(labelText(sheet, "automation"), "Unknown");
    // While the probe is blocked, the button reads "Checking…" and is disabled; releasing the
    // promise lets it finish, after which the label returns and the result shows.
    check->click();
    EXPECT_EQ(check->text(), QStringLiteral("Checking\u2026"));
    EXPECT_FALSE(check->isEnabled());
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return check->isEnabled(); }));
    EXPECT_EQ(check->text(), "Check again");
    EXPECT_EQ(labelText(sheet, "automation"), "Granted");
}

// The test-mode hint sends the user to the popover's own button.
TEST(DiagnosticsPane, TheTestModeHintNamesThePopoversCheckButton) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path(), BuildMode::debug);
    BackgroundTasks servicesWork;
    DiagnosticsPane pane(services, qtViewDispatch(servicesWork));
    std::vector<std::string> hints;
    // Every label starting with "Click " is collected and exactly one is expected. The popover's
    // delivered-state row is then checked to start with "Check now", so the hint names a button
    // that really exists there.
    for (auto* label : pane.findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("Click "))) hints.push_back(label->text().toStdString());
    EXPECT_EQ(hints, std::vector<std::string>{
                         "Click Check now in the menu bar after enabling. Toggle off to return to real data."});
    const auto row = MenuBarPopoverModel::actionRowFor(PopoverState::delivered);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.front().title, "Check now");
}

// Without a configured locale (LANG=C, LC_ALL=C, C.UTF-8) the panes' dates
// read as US English, as the popover's and the lists' do, instead of Qt's
// raw C forms ("14 Dec 2026, 06:05:56").
TEST(WindowDates, WithoutALocaleTheSettingsDatesReadAsUsEnglish) {
    ensureQApplication();
    const char* zone = std::getenv("TZ");
    // Copied at once, because the pointer getenv returns may not survive the setenv below; `zone`
    // itself is kept only to tell an unset variable from an empty one when restoring.
    const std::string savedZone = zone ? zone : "";
    // Local times are computed in UTC, so the expected strings hold on any machine; tzset applies
    // the change to the C library's time functions.
    setenv("TZ", "UTC", 1);
    tzset();
    // A default-constructed QLocale is the current default, restored after the loop.
    const QLocale saved;
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        SCOPED_TRACE(name);
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        TempHome home;
        FixtureSettingsServices services(home.path());
        auto run = makeRun("R1", 1797228356, HeartbeatRun::Status::success);
        run.scheduledSlotAt = 1797228356; // 2026-12-14 06:05:56 UTC
        run.finishedAt = 1797232885;      // 2026-12-14 07:21:25 UTC
        run.channelsRead = std::vector<std::string>{"imessage"};
        services.completedRun = run;
        services.runs = {run};
        BackgroundTasks servicesWork;
        {
            DiagnosticsPane pane(services, qtViewDispatch(servicesWork));
            std::vector<std::string> lines;
            for (auto* label : pane.findChildren<QLabel*>())
                if (label->text().startsWith(QStringLiteral("Last completed slot")))
                    lines.push_back(label->text().toStdString());
            EXPECT_EQ(lines, std::vector<std::string>{"Last completed slot: 12/14/26, 6:05:56 AM \xE2\x86\x92 "
                                                      "12/14/26, 7:21:25 AM"});
        }
        ChannelDetailSheet sheet(ChannelDescriptor::allChannels()[1], services, qtViewDispatch(servicesWork));
        // The detail sheet's last-read time leaves out the seconds, unlike the diagnostics slot
        // line.
        EXPECT_EQ(labelText(sheet, "lastRead").toStdString(), "12/14/26, 7:21 AM");
    }
    QLocale::setDefault(saved);
    if (zone)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(InstructionsPane, PastingPastTheCapKeepsThreeThousandCharacters) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    InstructionsPane pane(services);
    auto* editor = pane.editor(InstructionsPaneModel::Field::alert);
    // The last-updated line stays hidden until the first edit stores something.
    EXPECT_TRUE(pane.findChild<QLabel*>("lastUpdated")->isHidden());
    QString pasted;
    // Each piece is "e" plus a combining acute accent: two QChars that show as one character. 3500
    // of them make 7000 QChars; the editor keeps 6000 QChars, which the counter shows as 3000
    // characters. The stored text takes 3000 × 3 = 9000 UTF-8 bytes, one byte for "e" and two for
    // the accent.
    for (int i = 0; i < 3500; ++i)
        pasted += QStringLiteral("e\u0301");
    editor->insertPlainText(pasted);
    EXPECT_EQ(editor->toPlainText().size(), 6000);
    EXPECT_EQ(labelText(pane, "alertCounter"), "3000 / 3000");
    EXPECT_EQ(services.config().userInstructionsAlert().size(), 9000u);
    EXPECT_FALSE(pane.findChild<QLabel*>("lastUpdated")->isHidden());
}

// Signed out with an auth error, the pane shows sign-in and the error and hides deletion. Once
// signed in is published, a deletion that throws a 503 disables the button while it runs,
// re-enables it afterwards and shows the server's error.
TEST(AccountPane, SignedInAndOutContentsAndTheDeletionFailure) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.authError = "Sign-in failed.";
    AccountPane pane(services, qtViewDispatch(servicesWork));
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
    // beginDelete and confirmDelete go straight through the model, without the confirmation
    // dialog.
    pane.model().beginDelete();
    pane.model().confirmDelete();
    EXPECT_FALSE(pane.findChild<QPushButton*>("deleteAccount")->isEnabled());
    EXPECT_TRUE(waitUntil([&] { return pane.findChild<QPushButton*>("deleteAccount")->isEnabled(); }));
    EXPECT_TRUE(labelText(pane, "deleteError").startsWith("The server couldn't delete your account (error 503)."));
    // "Open Connections" answers by setting the services' requested pane.
    buttonLabelled(pane, "Open Connections")->click();
    EXPECT_EQ(services.requestedPane, SettingsPane::connections);
}

// A locked keyring replaces sign-in with the locked content and an "Unlock…" button. Pressing it
// counts an unlock, checked with load() because it is an atomic counter, and never a sign-in.
TEST(AccountPane, ALockedKeyringOffersUnlockInsteadOfSignIn) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.keyringIsLocked = true;
    AccountPane pane(services, qtViewDispatch(servicesWork));
    pane.show();
    auto* locked = pane.findChild<QWidget*>("keyringLocked");
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->isVisible());
    QStringList texts;
    for (auto* label : locked->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_EQ(texts, (QStringList{"Your keyring is locked.", "Unlock it so Kestrovel can read your sign-in."}));
    EXPECT_FALSE(pane.findChild<QPushButton*>("signIn")->isVisible());
    auto* unlock = pane.findChild<QPushButton*>("unlockKeyring");
    ASSERT_TRUE(unlock);
    EXPECT_TRUE(unlock->isVisible());
    EXPECT_EQ(unlock->text(), QString::fromUtf8("Unlock\u2026"));

    unlock->click();
    EXPECT_TRUE(waitUntil([&] { return services.unlocks.load() == 1; }));
    EXPECT_EQ(services.signIns, 0);

    // The keyring unlocked and the session read: the container publishes.
    services.keyringIsLocked = false;
    services.signedIn = true;
    services.email = "ana@example.com";
    services.publish();
    EXPECT_FALSE(locked->isVisible());
    EXPECT_TRUE(pane.findChild<QPushButton*>("deleteAccount")->isVisible());
}

// Signed in, but the held session cannot be renewed without the locked
// keyring: "Signed in" would be false, and "Unlock…" is what it takes.
TEST(AccountPane, AHeldSessionTheKeyringKeepsOffersUnlockInsteadOfSignedIn) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.signedIn = true;
    services.email = "ana@example.com";
    services.keyringIsLocked = true;
    AccountPane pane(services, qtViewDispatch(servicesWork));
    pane.show();
    auto* locked = pane.findChild<QWidget*>("keyringLocked");
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->isVisible());
    EXPECT_TRUE(pane.findChild<QPushButton*>("unlockKeyring")->isVisible());
    EXPECT_FALSE(pane.findChild<QLabel*>("email")->isVisible());
    EXPECT_FALSE(buttonLabelled(pane, "Sign out")->isVisible());
    EXPECT_FALSE(pane.findChild<QPushButton*>("deleteAccount")->isVisible());
    EXPECT_FALSE(pane.findChild<QPushButton*>("signIn")->isVisible());

    // Unlocking alone is enough for the signed-in content and the email to come back.
    services.keyringIsLocked = false;
    services.publish();
    EXPECT_FALSE(locked->isVisible());
    EXPECT_EQ(labelText(pane, "email"), "ana@example.com");
    EXPECT_TRUE(pane.findChild<QLabel*>("email")->isVisible());
    EXPECT_TRUE(pane.findChild<QPushButton*>("deleteAccount")->isVisible());
}

// Whoever cannot unlock the keyring (a forgotten password) can still sign
// out from the keyring-locked content. While a sign-out is under way, from
// here or another window, the pane shows that alone: nothing on it says
// "Signed in" or offers what the ended session would; once it ends, the
// content comes back with its buttons usable.
TEST(AccountPane, ALockedKeyringOffersSignOutAndASignOutShowsItIsUnderWay) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.keyringIsLocked = true;
    AccountPane pane(services, qtViewDispatch(servicesWork));
    pane.show();
    auto* signingOut = pane.findChild<QWidget*>("signingOut");
    ASSERT_TRUE(signingOut);
    EXPECT_FALSE(signingOut->isVisible());
    auto* signOut = pane.findChild<QPushButton*>("lockedSignOut");
    ASSERT_TRUE(signOut);
    EXPECT_TRUE(signOut->isVisible());
    EXPECT_EQ(signOut->text(), "Sign out");
    // Straight after the press, before the work runs, the pane shows only the signing-out block,
    // with the locked content hidden and the button disabled; it then ends with one sign-out and
    // no unlock.
    signOut->click();
    EXPECT_TRUE(signingOut->isVisible());
    EXPECT_FALSE(pane.findChild<QWidget*>("keyringLocked")->isVisible());
    EXPECT_FALSE(signOut->isEnabled());
    EXPECT_TRUE(waitUntil([&] { return !signingOut->isVisible(); }));
    EXPECT_EQ(services.signOuts, 1);
    EXPECT_EQ(services.unlocks.load(), 0);

    // Visible label texts in findChildren order, joined with " | ", so the whole screen is
    // compared as one string.
    auto visibleTexts = [&pane] {
        QStringList texts;
        for (auto* label : pane.findChildren<QLabel*>())
            if (label->isVisible()) texts << label->text();
        return texts.join(" | ").toStdString();
    };
    struct Content {
        const char* name;
        const char* widget;
        std::vector<const char*> buttons;
    };
    const Content contents[] = {
        {"keyring locked", "keyringLocked", {"unlockKeyring", "lockedSignOut"}},
        {"signed in", "signedIn", {"signOut", "deleteAccount"}},
        {"signed out here, the service not answered yet", "signedOut", {"signIn"}},
    };
    for (const auto& [name, widget, buttons] : contents) {
        SCOPED_TRACE(name);
        // The flags come from the case name; the third case sets neither, which gives the
        // signed-out content.
        services.keyringIsLocked = std::string_view(name) == "keyring locked";
        services.signedIn = std::string_view(name) == "signed in";
        services.email = "ana@example.com";
        // Whatever content the flags select, a sign-out under way shows only its own block and the
        // pane's fixed labels, and none of the account contents.
        services.signOutUnderWay = true;
        services.publish();
        EXPECT_TRUE(signingOut->isVisible());
        EXPECT_EQ(visibleTexts(), "Account | Manage your destination and test delivery in Connections | Account | "
                                  "Signing out\u2026 | Kestrovel is ending your session. Nothing is read or sent "
                                  "meanwhile.");
        for (const char* content : {"signedIn", "keyringLocked", "signedOut", "restoring"})
            EXPECT_FALSE(pane.findChild<QWidget*>(content)->isVisible()) << content;
        EXPECT_FALSE(pane.findChild<QLabel*>("email")->isVisible());

        services.signOutUnderWay = false;
        services.publish();
        EXPECT_FALSE(signingOut->isVisible());
        EXPECT_TRUE(pane.findChild<QWidget*>(widget)->isVisible());
        // "Signed in" appears among the visible texts exactly when the case's content is the
        // signed-in one.
        EXPECT_EQ(visibleTexts().find("Signed in") != std::string::npos, std::string_view(widget) == "signedIn");
        // Each case's buttons must be both visible and enabled once the sign-out has ended.
        for (const char* button : buttons) {
            auto* b = pane.findChild<QPushButton*>(button);
            ASSERT_TRUE(b) << button;
            EXPECT_TRUE(b->isVisible()) << button;
            EXPECT_TRUE(b->isEnabled()) << button;
        }
    }
}

// A double click on "Sign out" whose sign-out ends before the second press:
// that press lands on "Sign in with Google", which has taken Sign out's
// place under the pointer, and starts nothing. A single press later signs in.
TEST(AccountPane, ADoubleClickOnSignOutSignsOutAndNothingMore) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    // A manual clock starting at the epoch; the platform's double-click interval is kept and only
    // the time source is replaced, so the test decides how far apart the presses are.
    std::chrono::steady_clock::time_point now{};
    SignOut::DoubleClickTiming timing = SignOut::platformDoubleClickTiming();
    timing.now = [&now] { return now; };
    AccountPane pane(services, qtViewDispatch(servicesWork), nullptr, timing);
    pane.resize(600, 480);
    pane.show();
    QApplication::processEvents();
    auto* signIn = pane.findChild<QPushButton*>("signIn");
    ASSERT_TRUE(signIn);
    // The sign-in button's area is recorded while signed out; intersected with Sign out's area, it
    // gives a point both buttons cover, where both presses land.
    const QRect signInArea(signIn->mapTo(&pane, QPoint(0, 0)), signIn->size());
    services.signedIn = true;
    services.email = "ana@example.com";
    services.publish();
    QApplication::processEvents();
    auto* signOut = pane.findChild<QPushButton*>("signOut");
    ASSERT_TRUE(signOut);
    ASSERT_TRUE(signOut->isVisible());
    const QRect both = signInArea & QRect(signOut->mapTo(&pane, QPoint(0, 0)), signOut->size());
    ASSERT_FALSE(both.isEmpty()) << "the sign-in button takes Sign out's place";
    const QPoint pointer = both.center();

    QTest::mouseClick(signOut, Qt::LeftButton, Qt::NoModifier, signOut->mapFrom(&pane, pointer));
    // The fixture's sign-out ends at once; the container publishes its end
    // before the second press arrives.
    ASSERT_TRUE(waitUntil([&] { return !pane.model().isSigningOut(); }));
    services.signedIn = false;
    services.publish();
    QApplication::processEvents();
    auto* under = pane.childAt(pointer);
    ASSERT_EQ(under, static_cast<QWidget*>(signIn));
    // Only 50 ms on the manual clock, so the press counts as the second half of the double click
    // and must start nothing.
    now += std::chrono::milliseconds(50);
    // QTest's double click sends a press and a double-click event, then the release is sent
    // explicitly.
    QTest::mouseDClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(&pane, pointer));
    QTest::mouseRelease(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(&pane, pointer));
    QApplication::processEvents();
    // The background work is drained before counting, so a sign-in the press might have started
    // would already show in signIns.
    servicesWork.drain(false);
    EXPECT_EQ(services.signOuts, 1);
    EXPECT_EQ(services.signIns, 0) << "the double click's second press started a sign-in";

    // Five seconds later a single click is no longer part of the double click and signs in.
    now += std::chrono::seconds(5);
    QTest::mouseClick(signIn, Qt::LeftButton);
    servicesWork.drain(false);
    EXPECT_EQ(services.signIns, 1);
    EXPECT_EQ(services.signOuts, 1);
}

// A deletion the locked keyring stopped (the prompt dismissed) says so in
// the keyring-locked content on screen, not in the hidden deletion block;
// once the keyring is unlocked the words are gone.
TEST(AccountPane, ADeletionTheLockedKeyringStoppedSaysSoWhereThePersonLooks) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.signedIn = true;
    services.email = "ana@example.com";
    std::promise<void> release;
    auto answered = release.get_future().share();
    // The deletion waits until released and then fails with the keyring's message; the locked
    // keyring is published before the release, so the failure lands while the locked content is on
    // screen.
    services.accountDeletion = [answered] {
        answered.wait();
        throw std::runtime_error("Your keyring is locked. Unlock it and try again.");
    };
    AccountPane pane(services, qtViewDispatch(servicesWork));
    pane.show();
    pane.model().beginDelete();
    pane.model().confirmDelete();
    // The container publishes the locked keyring before the deletion ends.
    services.keyringIsLocked = true;
    services.publish();
    release.set_value();
    auto* locked = pane.findChild<QWidget*>("keyringLocked");
    auto* shown = pane.findChild<QLabel*>("accountDeleteError");
    auto* inBlock = pane.findChild<QLabel*>("deleteError");
    ASSERT_TRUE(locked && shown && inBlock);
    EXPECT_TRUE(waitUntil([&] { return shown->isVisible(); }));
    EXPECT_TRUE(locked->isVisible());
    EXPECT_EQ(shown->text(), "Your keyring is locked. Unlock it and try again.");
    // The message is placed below the top of the locked content, in pane coordinates.
    EXPECT_GT(shown->mapTo(&pane, QPoint()).y(), locked->mapTo(&pane, QPoint()).y());
    EXPECT_FALSE(inBlock->isVisible());

    services.keyringIsLocked = false;
    services.publish();
    // Once unlocked, neither label keeps the deletion's old message, though the delete button is
    // back.
    EXPECT_TRUE(pane.findChild<QPushButton*>("deleteAccount")->isVisible());
    EXPECT_FALSE(shown->isVisible());
    EXPECT_FALSE(inBlock->isVisible()) << "signed in again with the deletion's old words";
}

// The keyring opened and the session being read: neither "Sign in" nor
// "Unlock…", only that the sign-in is being restored.
TEST(AccountPane, ARestoreUnderWayShowsItselfOnly) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.keyringIsLocked = true;
    AccountPane pane(services, qtViewDispatch(servicesWork));
    pane.show();
    services.restoring = true;
    services.publish();
    auto* restoring = pane.findChild<QWidget*>("restoring");
    ASSERT_TRUE(restoring);
    EXPECT_TRUE(restoring->isVisible());
    QStringList texts;
    for (auto* label : restoring->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_EQ(texts, (QStringList{QString::fromUtf8("Restoring your sign-in\u2026"),
                                  "Kestrovel is reading your sign-in. This can take a moment."}));
    for (const char* hidden : {"keyringLocked", "signedIn", "signedOut"})
        EXPECT_FALSE(pane.findChild<QWidget*>(hidden)->isVisible()) << hidden;

    services.restoring = false;
    services.keyringIsLocked = false;
    services.signedIn = true;
    services.email = "ana@example.com";
    services.publish();
    EXPECT_FALSE(restoring->isVisible());
    EXPECT_TRUE(pane.findChild<QWidget*>("signedIn")->isVisible());
}

// Deletion first asks for confirmation, with the model in the confirming phase. Cancel returns to
// idle without deleting, confirming runs a deletion that fails as unauthorized, and asking again
// hides that failure at once.
TEST(SettingsConfirmations, AccountDeletionAsksFirstAndOpeningClearsTheLastFailure) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    services.signedIn = true;
    services.email = "ana@example.com";
    services.accountDeletion = [] { throw AccountDeletionError::unauthorized(); };
    AccountPane pane(services, qtViewDispatch(servicesWork));
    pane.show();
    auto* remove = pane.findChild<QPushButton*>("deleteAccount");
    auto* error = pane.findChild<QLabel*>("deleteError");

    remove->click();
    auto* box = ui::shownConfirmation(&pane);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Delete your Kestrovel account?");
    EXPECT_TRUE(box->informativeText().endsWith(
        QStringLiteral("\n\nBriefs already sent to you in Messages aren't affected \u2014 they're yours and stay "
                       "where they are.")));
    EXPECT_EQ(pane.model().phase(), AccountPaneModel::Phase::confirming);
    answer(pane, "Cancel");
    EXPECT_EQ(services.deletions, 0);
    EXPECT_EQ(pane.model().phase(), AccountPaneModel::Phase::signedInIdle);

    remove->click();
    answer(pane, "Delete account");
    EXPECT_TRUE(waitUntil([&] { return remove->isEnabled(); }));
    EXPECT_EQ(error->text(), "Your session expired. Sign in again, then retry.");
    EXPECT_TRUE(error->isVisible());

    // Asking again hides the old failure at once, also when then cancelled.
    remove->click();
    EXPECT_FALSE(error->isVisible());
    answer(pane, "Cancel");
    EXPECT_FALSE(error->isVisible());
    // Only the confirmed request deleted anything; both cancels left the count unchanged.
    EXPECT_EQ(services.deletions, 1);
}

TEST(SettingsConfirmations, HistoryRemovalKeepsTheLastOutcomeUntilANewOneIsConfirmed) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    BackgroundTasks servicesWork;
    int removals = 0;
    // The first removal reports 0 records and every later one 1, which also checks the singular
    // "record".
    services.runDeletion = [&removals] { return ++removals == 1 ? 0LL : 1LL; };
    PrivacyPane pane(services, qtViewDispatch(servicesWork));
    pane.show();
    auto* outcome = pane.findChild<QLabel*>("outcome");

    pane.findChild<QPushButton*>("deleteHistory")->click();
    EXPECT_EQ(ui::shownConfirmation(&pane)->text(), "Delete local report history?");
    answer(pane, "Delete local history");
    EXPECT_TRUE(waitUntil([&] { return outcome->text() == "Removed 0 records"; }));

    // Opening the confirmation and then cancelling leaves the previous outcome and runs no
    // removal.
    pane.findChild<QPushButton*>("deleteHistory")->click();
    EXPECT_EQ(outcome->text(), "Removed 0 records");
    answer(pane, "Cancel");
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(outcome->text(), "Removed 0 records");

    pane.findChild<QPushButton*>("deleteHistory")->click();
    answer(pane, "Delete local history");
    EXPECT_TRUE(waitUntil([&] { return outcome->text() == "Removed 1 record"; }));
}

// Cancelling an example leaves the text, the last-updated time and no pending example; accepting
// one replaces only the first text, in the config and the editor alike, and keeps the second.
TEST(SettingsConfirmations, ExampleReplacesOnlyTheFirstTextAndCancelLeavesTheTime) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices services(home.path());
    services.config().setUserInstructionsAlert("mine");
    services.config().setUserInstructionsDontAlert("keep");
    const auto stamped = services.config().userInstructionsUpdatedAt();
    InstructionsPane pane(services);
    pane.show();

    pane.pickExample(InstructionsPaneModel::familyExample);
    EXPECT_EQ(ui::shownConfirmation(&pane)->text(), "Replace these preferences?");
    answer(pane, "Cancel");
    EXPECT_EQ(services.config().userInstructionsAlert(), "mine");
    EXPECT_EQ(services.config().userInstructionsUpdatedAt(), stamped);
    EXPECT_FALSE(pane.model().pendingExample());

    pane.pickExample(InstructionsPaneModel::workExample);
    answer(pane, "Use example");
    EXPECT_EQ(services.config().userInstructionsAlert(), InstructionsPaneModel::workExample);
    EXPECT_EQ(pane.editor(InstructionsPaneModel::Field::alert)->toPlainText(), InstructionsPaneModel::workExample);
    EXPECT_EQ(services.config().userInstructionsDontAlert(), "keep");
}

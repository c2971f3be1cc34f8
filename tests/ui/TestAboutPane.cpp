// The About pane on the offscreen platform: its identity rows and links, the
// updates row in each build and updater state, and a manual check against a
// loopback update feed that only tells and links.

#include "AppcastStandIn.h"
#include "support/SettingsUiKit.h"
#include "support/TestSupport.h"

#include "settings/FixtureSettingsServices.h"
#include "settings/views/AboutPane.h"
#include "uikit/SoftwareUpdaterController.h"
#include "uikit/UpdateAlertText.h"
#include "uikit/views/UpdateAlert.h"
#include "uikit/views/Wordmark.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace kestrovel;
using namespace kestrovel::test;

namespace {

// Collects every non-empty label text and every button text, empty or not, under the root; callers
// only test membership with contains, so order and repeats do not matter.
QStringList texts(QWidget& root) {
    QStringList out;
    for (auto* label : root.findChildren<QLabel*>())
        if (!label->text().isEmpty()) out << label->text();
    for (auto* button : root.findChildren<QPushButton*>())
        out << button->text();
    return out;
}

// Returns the first visible top-level widget named "updateAlert", or null when none is visible or
// when it is not a QMessageBox; an alert that is hidden but not yet deleted does not count.
QMessageBox* shownAlert() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "updateAlert" && widget->isVisible()) return qobject_cast<QMessageBox*>(widget);
    return nullptr;
}

// Deletes every "updateAlert" window, shown or hidden, so the next waitUntil in the same test can
// only find the alert raised by the next press.
void closeAlerts() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "updateAlert") delete widget;
}

// A shipped build at host version "212", the build number the About pane is expected to show as
// "build 212" and the one the up-to-date feed item repeats.
SoftwareUpdaterController::StartInputs shippedWithFeed(const std::string& feed) {
    SoftwareUpdaterController::StartInputs in;
    in.buildMode = BuildMode::shipped;
    in.feedText = feed;
    in.hostVersion = "212";
    return in;
}

} // namespace

TEST(AboutPane, RowsLinksAndTheUpdatesRowByBuildAndUpdater) {
    ensureQApplication();
    TempHome home;
    FixtureSettingsServices shipped(home.path(), BuildMode::shipped);
    SoftwareUpdaterController updater;
    // A shipped build with a non-blank feed and no test-host mark: the one combination here whose
    // pane offers the check.
    updater.start(shippedWithFeed("https://updates.kestrovel.app/appcast.xml"));
    {
        AboutPane pane(shipped, updater);
        auto* wordmark = pane.findChild<Wordmark*>();
        ASSERT_TRUE(wordmark);
        EXPECT_EQ(wordmark->size(), 22);
        const auto shown = texts(pane);
        for (const char* expected :
             {"1.4 (build 212)", "Your Mac, working for you.", "Powered by Uvel", "Privacy Policy", "Terms of Service",
              "Support (support@kestrovel.app)", "Check for Updates\u2026"})
            EXPECT_TRUE(shown.contains(QString::fromUtf8(expected))) << expected;
        EXPECT_FALSE(shown.contains("Updates disabled in this build."));
        // The fixture records each URL it is asked to open in openedURLs, so back() holds the one
        // this click produced.
        for (auto* button : pane.findChildren<QPushButton*>())
            if (button->text() == "Terms of Service") button->click();
        ASSERT_FALSE(shipped.openedURLs.empty());
        EXPECT_EQ(shipped.openedURLs.back(), "https://kestrovel.app/terms");
    }
    // A debug build never offers the check, whatever its updater; a shipped
    // build whose updater was not started (no feed, or a test host) neither.
    FixtureSettingsServices debug(home.path(), BuildMode::debug);
    SoftwareUpdaterController notStarted;
    notStarted.start(shippedWithFeed("   "));
    auto withTestHost = shippedWithFeed("https://updates.kestrovel.app/appcast.xml");
    withTestHost.isTestHost = true;
    SoftwareUpdaterController underTestHost;
    underTestHost.start(withTestHost);
    // Each pair is one way the row ends up disabled: a debug build with the started updater, a
    // shipped build whose feed is blank, and a shipped build under a test host.
    const std::pair<SettingsServices*, SoftwareUpdaterController*> disabled[] = {
        {&debug, &updater}, {&shipped, &notStarted}, {&shipped, &underTestHost}};
    for (const auto& [services, holder] : disabled) {
        AboutPane pane(*services, *holder);
        const auto shown = texts(pane);
        EXPECT_TRUE(shown.contains("Updates disabled in this build."));
        EXPECT_FALSE(shown.contains(QString::fromUtf8("Check for Updates\u2026")));
    }
}

TEST(AboutPane, ACheckTellsAndLinksFromALoopbackFeed) {
    ensureQApplication();
    TempHome home;
    standin::AppcastStandIn feed;
    ASSERT_GT(feed.port(), 0);
    // Build "231" is newer than the host's "212", so the check reports an available update, named
    // by its display version "1.5" against "1.4".
    feed.setFeed(standin::AppcastStandIn::feedWithItem("231", "1.5", "https://kestrovel.app/releases/1.5"));
    FixtureSettingsServices shipped(home.path(), BuildMode::shipped);
    SoftwareUpdaterController updater;
    updater.start(shippedWithFeed(feed.feedURL()));
    AboutPane pane(shipped, updater);
    pane.show();
    auto* check = pane.findChild<QPushButton*>("checkForUpdates");
    ASSERT_TRUE(check);

    check->click();
    // The press returns at once; the answer arrives in a window of its own.
    ASSERT_TRUE(waitUntil([] { return shownAlert() != nullptr; }));
    QMessageBox* alert = shownAlert();
    EXPECT_EQ(alert->text(), "A new version of Kestrovel is available.");
    EXPECT_EQ(alert->informativeText(),
              QString::fromUtf8("Kestrovel 1.5 is available \u2014 you have 1.4. Its web page says what is new and "
                                "how to install it."));
    auto* open = alert->findChild<QPushButton*>("openLink");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text(), "Open Web Page");
    EXPECT_EQ(open->property("link").toString(), "https://kestrovel.app/releases/1.5");
    // One press makes exactly one feed request, carrying this Accept header.
    EXPECT_EQ(feed.requestCount(), 1);
    EXPECT_EQ(feed.lastAccept(), "application/rss+xml,*/*;q=0.1");
    closeAlerts();

    // The running build is the newest: said so, with nothing to open.
    feed.setFeed(standin::AppcastStandIn::feedWithItem("212", "1.4", "https://kestrovel.app/releases/1.4"));
    check->click();
    ASSERT_TRUE(waitUntil([] { return shownAlert() != nullptr; }));
    EXPECT_EQ(shownAlert()->text(), QString::fromUtf8("You\u2019re up to date."));
    EXPECT_FALSE(shownAlert()->findChild<QPushButton*>("openLink"));
    closeAlerts();

    // A feed that is not XML.
    feed.setFeed("<html>moved</html>");
    check->click();
    ASSERT_TRUE(waitUntil([] { return shownAlert() != nullptr; }));
    EXPECT_EQ(shownAlert()->text(), QString::fromUtf8("Couldn\u2019t check for updates."));
    EXPECT_EQ(shownAlert()->informativeText(), "The update feed could not be read.");
    closeAlerts();
}

TEST(AboutPane, ASecondPressDuringAHangingCheckIsIgnored) {
    ensureQApplication();
    TempHome home;
    standin::AppcastStandIn feed;
    // The half-second hang keeps the first check in flight while the second click arrives.
    feed.setHangSeconds(0.5);
    FixtureSettingsServices shipped(home.path(), BuildMode::shipped);
    SoftwareUpdaterController updater;
    updater.start(shippedWithFeed(feed.feedURL()));
    AboutPane pane(shipped, updater);
    auto* check = pane.findChild<QPushButton*>("checkForUpdates");
    ASSERT_TRUE(check);
    check->click();
    check->click();
    // The UI thread keeps turning while the feed hangs.
    EXPECT_TRUE(waitUntil([] { return shownAlert() != nullptr; }));
    // Running the event loop once more after the first alert lets a second alert from the second
    // press appear before the count; the count takes every "updateAlert" window, visible or not.
    QApplication::processEvents();
    int alerts = 0;
    for (auto* widget : QApplication::topLevelWidgets())
        alerts += widget->objectName() == "updateAlert" ? 1 : 0;
    EXPECT_EQ(alerts, 1);
    EXPECT_EQ(feed.requestCount(), 1);
    closeAlerts();
}

TEST(UpdateAlert, EachAnswerReadsInLinesOfAUsualWidthClearOfTheEdges) {
    ensureQApplication();
    UpdateCheckResult available;
    available.kind = UpdateCheckResult::Kind::available;
    available.item = AppcastItem{"231", "1.5", "https://kestrovel.app/releases/1.5"};
    UpdateCheckResult upToDate;
    upToDate.kind = UpdateCheckResult::Kind::upToDate;
    // Three answers go through the same layout checks: an available update, up to date, and a
    // default-constructed result.
    for (const auto& result : {available, upToDate, UpdateCheckResult{}}) {
        // "1.4" stands for the running version, the value UpdateAlertText::make receives alongside
        // the result.
        QMessageBox* box = UpdateAlert::show(UpdateAlertText::make(result, "1.4"));
        QApplication::processEvents();
        EXPECT_GE(box->width(), 320) << box->text().toStdString();
        for (auto* label : box->findChildren<QLabel*>()) {
            if (label->text().isEmpty() || !label->isVisible()) continue;
            // The label's rectangle mapped into the box's coordinates; QRect::right() is
            // inclusive, so the check below keeps a 12-pixel margin at the right as well as the
            // left.
            const QRect area(label->mapTo(box, QPoint(0, 0)), label->size());
            EXPECT_GE(area.left(), 12) << label->text().toStdString();
            EXPECT_LE(area.right(), box->width() - 12) << label->text().toStdString();
        }
        // Each box is deleted before the next answer, so windows from earlier iterations cannot
        // pile up.
        delete box;
    }
}

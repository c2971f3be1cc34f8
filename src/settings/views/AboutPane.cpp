/*
 * Builds the About pane: icon, wordmark and version line, the model's fixed text, a column of link
 * buttons, and either an update-check button or a note that updates are off. The buttons capture
 * the services and the updater by reference, so both must outlive the pane.
 */
#include "settings/views/AboutPane.h"

#include "settings/AboutPaneModel.h"
#include "settings/SettingsServices.h"
#include "settings/views/SettingsWidgets.h"
#include "uikit/ProductConstants.h"
#include "uikit/SoftwareUpdaterController.h"
#include "uikit/views/Icons.h"
#include "uikit/views/UpdateAlert.h"
#include "uikit/views/Wordmark.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;

// The one-argument form uses the shared updater holder.
AboutPane::AboutPane(SettingsServices& services, QWidget* parent)
    : AboutPane(services, SoftwareUpdaterController::shared(), parent) {}

AboutPane::AboutPane(SettingsServices& services, SoftwareUpdaterController& updater, QWidget* parent)
    : QWidget(parent) {
    auto* column = scrollingPage(this, 16, 24);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(16);
    auto* icon = new QLabel;
    // A desktop that gives the application no icon of its own shows its tray bolt.
    const QIcon appIcon = QApplication::windowIcon();
    icon->setObjectName("appIcon");
    icon->setFixedSize(64, 64);
    // With no window icon set, it draws the tray bolt in the window text colour. Either image is
    // 64 pixels square, matching the label's fixed size.
    icon->setPixmap(appIcon.isNull() ? Icons::pixmap(Icons::Name::trayBolt, 64, palette().color(QPalette::WindowText))
                                     : appIcon.pixmap(64, 64));
    identity->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    auto* wordmark = new Wordmark(22);
    wordmark->setObjectName("wordmark");
    names->addWidget(wordmark, 0, Qt::AlignLeft);
    auto* version =
        textLabel(AboutPaneModel::versionLine(services.appVersion(), services.buildNumber()), 12, Emphasis::secondary);
    version->setObjectName("version");
    names->addWidget(version);
    identity->addLayout(names, 1);
    column->addLayout(identity);

    auto* tagline = textLabel(AboutPaneModel::tagline, 13);
    tagline->setMaximumWidth(480);
    column->addWidget(tagline);
    column->addWidget(textLabel(AboutPaneModel::credit));
    column->addWidget(textLabel(AboutPaneModel::makerLine(), 0, Emphasis::secondary));

    auto* links = new QVBoxLayout;
    links->setSpacing(6);
    // Each entry pairs a button label with the URL it opens. The first entry uses the web site's
    // host name as its label.
    const std::pair<std::string, std::string_view> entries[] = {
        {std::string(product::webSiteHost), product::webSiteURL},
        {"Privacy Policy", product::privacyPolicyURL},
        {"Terms of Service", product::termsURL},
        {AboutPaneModel::supportLinkLabel(), product::supportMailtoURL},
    };
    for (const auto& [label, url] : entries) {
        auto* link = linkButton(label);
        QFont linkFont = link->font();
        linkFont.setPointSizeF(scaledPointSize(13));
        link->setFont(linkFont);
        // The view is copied into a string, so each lambda owns its address.
        const std::string address(url);
        // Clicks arrive on the UI thread, where openURL, as an application action, is called.
        connect(link, &QPushButton::clicked, this, [&services, address] { services.openURL(address); });
        links->addWidget(link);
    }
    column->addLayout(links);

    // The updates row reflects the update holder when the pane is made; a
    // press looks at it again and does nothing once it has no checker.
    if (AboutPaneModel::showsUpdateButton(services.buildMode(), updater.controller() != nullptr)) {
        // Shown only when the model allows it for this build mode and an updater controller exists
        // at construction.
        auto* check = new QPushButton(qs(AboutPaneModel::checkForUpdatesLabel));
        check->setObjectName("checkForUpdates");
        QFont font = check->font();
        font.setPointSizeF(scaledPointSize(13));
        check->setFont(font);
        check->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // The version is read once, when the pane is built, not at each click.
        const std::string version = services.appVersion();
        connect(check, &QPushButton::clicked, this,
                [&updater, version] { UpdateAlert::checkForUpdates(updater, version); });
        column->addWidget(check);
    } else {
        auto* disabled = textLabel(AboutPaneModel::updatesDisabledText, 12, Emphasis::tertiary);
        disabled->setObjectName("updatesDisabled");
        column->addWidget(disabled);
    }
    // The stretch keeps the rows packed at the top of a taller page.
    column->addStretch(1);
}

} // namespace kestrovel

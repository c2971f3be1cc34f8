#include "settings/views/AboutPane.h"

#include "app/ProductConstants.h"
#include "settings/AboutPaneModel.h"
#include "settings/SettingsServices.h"
#include "settings/views/SettingsWidgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;

AboutPane::AboutPane(SettingsServices& services, QWidget* parent) : QWidget(parent) {
    auto* column = scrollingPage(this, 16, 24);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(16);
    auto* icon = new QLabel;
    const QIcon appIcon = QApplication::windowIcon();
    icon->setFixedSize(64, 64);
    if (appIcon.isNull())
        icon->hide();
    else
        icon->setPixmap(appIcon.pixmap(64, 64));
    identity->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    auto* wordmark = textLabel(product::name, 22, Emphasis::primary, true);
    wordmark->setObjectName("wordmark");
    names->addWidget(wordmark);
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
    const std::pair<std::string, std::string_view> entries[] = {
        {std::string(product::webSiteHost), product::webSiteURL},
        {"Privacy Policy", product::privacyPolicyURL},
        {"Terms of Service", product::termsURL},
        {AboutPaneModel::supportLinkLabel(), product::supportMailtoURL},
    };
    for (const auto& [label, url] : entries) {
        auto* link = linkButton(label);
        const std::string address(url);
        connect(link, &QPushButton::clicked, this, [&services, address] { services.openURL(address); });
        links->addWidget(link);
    }
    column->addLayout(links);

    // The updates row reflects the updater when the pane is made.
    if (AboutPaneModel::showsUpdateButton(services.buildMode(), services.updatesAvailable())) {
        auto* check = new QPushButton(qs(AboutPaneModel::checkForUpdatesLabel));
        check->setObjectName("checkForUpdates");
        check->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        connect(check, &QPushButton::clicked, this, [&services] { services.checkForUpdates(); });
        column->addWidget(check);
    } else {
        auto* disabled = textLabel(AboutPaneModel::updatesDisabledText, 12, Emphasis::tertiary);
        disabled->setObjectName("updatesDisabled");
        column->addWidget(disabled);
    }
    column->addStretch(1);
}

} // namespace kestrovel

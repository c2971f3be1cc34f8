/*
 * Runs a manual update check and shows its answer in a self-deleting, non-modal message box.
 * checkForUpdates hands the checker two callbacks: one posts work onto the application's event
 * loop, and the other builds the alert text from the result and calls show.
 */
#include "uikit/views/UpdateAlert.h"

#include "uikit/SoftwareUpdaterController.h"
#include "uikit/views/ViewStyle.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QUrl>

namespace kestrovel {

namespace {

constexpr int minimumTextWidth = 340;

} // namespace

void UpdateAlert::checkForUpdates(SoftwareUpdaterController& updater, std::string currentVersion) {
    auto checker = updater.controller();
    // Without a checker there is no check and no window.
    if (!checker) return;
    checker->checkForUpdates(
        [](std::function<void()> work) {
            // Work posted while no application exists is dropped; otherwise it runs queued on the
            // application object's thread.
            if (auto* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
        },
        [currentVersion](const UpdateCheckResult& result) { show(UpdateAlertText::make(result, currentVersion)); });
}

QMessageBox* UpdateAlert::show(const UpdateAlertText& text) {
    // The box has no parent; WA_DeleteOnClose frees it when it is closed.
    auto* box = new QMessageBox;
    box->setObjectName("updateAlert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Kestrovel"));
    // The version texts come from the feed.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(text.link ? QMessageBox::Information : QMessageBox::NoIcon);
    box->setText(ViewStyle::q(text.title));
    box->setInformativeText(ViewStyle::q(text.message));
    if (text.link) {
        auto* open = box->addButton(ViewStyle::q(UpdateAlertText::openLinkLabel), QMessageBox::AcceptRole);
        open->setObjectName("openLink");
        open->setProperty("link", ViewStyle::q(*text.link));
        const QUrl url(ViewStyle::q(*text.link));
        // The page opens on the click itself, and the box then closes as it does for any of its
        // buttons.
        QObject::connect(open, &QPushButton::clicked, [url] { QDesktopServices::openUrl(url); });
        box->setDefaultButton(open);
        box->addButton(ViewStyle::q(UpdateAlertText::laterLabel), QMessageBox::RejectRole)->setObjectName("later");
    } else {
        box->setDefaultButton(box->addButton(ViewStyle::q(UpdateAlertText::okLabel), QMessageBox::AcceptRole));
        box->defaultButton()->setObjectName("ok");
    }
    // The box would size itself to its title alone and squeeze the message
    // into a narrow column against its edge: give it a usual alert's width
    // and margins.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->setContentsMargins(20, 20, 20, 16);
        // The spacer goes in a new last row spanning every column, holding the box at least
        // minimumTextWidth wide.
        grid->addItem(new QSpacerItem(minimumTextWidth, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(),
                      0, 1, grid->columnCount());
    }
    // Non-modal, so the rest of the application stays usable; raise and activateWindow bring the
    // box in front.
    box->setWindowModality(Qt::NonModal);
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

} // namespace kestrovel

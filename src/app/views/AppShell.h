#pragma once

// The application's windows around the tray icon: the popover under the icon
// and the "activity" window. It draws what it is given and reports every
// command as a signal; the binding to the service container lives elsewhere.

#include "app/ChannelNaming.h"
#include "app/MenuBarPopoverModel.h"
#include "app/views/ActivityWindow.h"
#include "app/views/MenuBarPopoverView.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QScreen;
class QSystemTrayIcon;
class QTimer;

namespace kestrovel {

class AppShell : public QObject {
    Q_OBJECT
public:
    static constexpr int refreshIntervalMs = 2000;

    AppShell(ChannelNaming naming, ActivityWindow::FeedbackFactory feedback, QObject* parent = nullptr);
    ~AppShell() override;

    // Shows the tray icon (when the desktop has a tray).
    void showTrayIcon();
    bool trayIconVisible() const;

    void setPopoverInputs(const MenuBarPopoverInputs& inputs);
    void setActivityInputs(const ActivityWindowInputs& inputs);

    void showPopover();
    void hidePopover();
    bool popoverVisible() const;
    // Opens or brings forward the "activity" window.
    void openActivityWindow();

    MenuBarPopoverView* popover() const { return m_popover; }
    ActivityWindow* activityWindow() const { return m_activity; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }

signals:
    // Each time the popover comes on screen.
    void popoverShown();
    void popoverHidden();
    // While the popover is on screen: once when it opens, then every 2 s.
    void refreshRequested();
    void popoverAction(kestrovel::PopoverAction action);
    void wasThisRightClicked();
    void whatMattersClicked();
    void settingsClicked();
    void pauseClicked();
    void quitClicked();
    void runClicked(const QString& runID);
    void showMoreClicked();
    // From the activity window.
    void closeCompanionRequested();
    void cancelSignInRequested();
    void beginSignInRequested();
    void openMessagesRequested();
    void resendRequested(const QString& runID);
    void editDestinationRequested();

private:
    QScreen* popoverScreen() const;
    // Fits the popover to its screen's free height, then moves it.
    void placePopover();
    // Puts the popover by the tray icon, within its screen's free area.
    void movePopover();

    ChannelNaming m_naming;
    QSystemTrayIcon* m_tray = nullptr;
    QPointer<MenuBarPopoverView> m_popover;
    QPointer<ActivityWindow> m_activity;
    ActivityWindow::FeedbackFactory m_feedback;
    QTimer* m_refresh = nullptr;
    MenuBarPopoverInputs m_popoverInputs;
};

} // namespace kestrovel

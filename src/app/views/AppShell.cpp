/*
 * Hosts the tray icon, the popover shown beside it and the activity window, and re-emits every
 * signal from both windows as its own. A filter on the popover turns its Show and Hide events into
 * popoverShown and popoverHidden, and starts or stops a timer that emits refreshRequested while
 * the popover is on screen. The same filter re-positions the popover when it is resized while
 * visible. Callers push data in through setPopoverInputs and setActivityInputs, and the popover's
 * model is rebuilt from each set of inputs. Placement picks the screen under the tray icon, or
 * else the primary screen, caps the popover at that screen's free height and keeps it inside the
 * free area.
 */
#include "app/views/AppShell.h"

#include "app/views/MenuBarPopoverView.h"
#include "uikit/views/Icons.h"
#include "uikit/views/ViewStyle.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace kestrovel {

namespace {

// Reports the popover's hiding (a click outside closes a popup window) and
// its changes of size (opening "Recent activity" while it shows).
class VisibilityWatch : public QObject {
public:
    // Keeps both callbacks for the filter. The parent passed in owns the watcher; the watched
    // window does not.
    VisibilityWatch(QObject* parent, std::function<void(bool)> changed, std::function<void()> resized)
        : QObject(parent), m_changed(std::move(changed)), m_resized(std::move(resized)) {}

protected:
    // Only observes the event: the base class's answer is returned, which for a plain QObject is
    // false, so the popover still handles every event itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) m_changed(true);
        if (event->type() == QEvent::Hide) m_changed(false);
        // The cast assumes the watched object is a widget. Resizes of a hidden popover are
        // ignored, because showPopover places the popover itself before showing it.
        if (event->type() == QEvent::Resize && static_cast<QWidget*>(watched)->isVisible()) m_resized();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(bool)> m_changed;
    std::function<void()> m_resized;
};

} // namespace

// Both windows are made here without a QObject parent, so they are top-level windows and the
// destructor deletes them explicitly.
AppShell::AppShell(ChannelNaming naming, ActivityWindow::FeedbackFactory feedback, QObject* parent)
    : QObject(parent), m_naming(std::move(naming)), m_feedback(std::move(feedback)) {
    m_popover = new MenuBarPopoverView;
    // Qt::Popup lets the window system close the popover on a click outside it, and that close
    // reaches the filter as a Hide event.
    m_popover->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    // Closing only hides the popover and never destroys it, so the pointer and every connection
    // below stay valid across shows.
    m_popover->setAttribute(Qt::WA_DeleteOnClose, false);

    m_refresh = new QTimer(this);
    m_refresh->setInterval(refreshIntervalMs);
    // Signal-to-signal connection: each timeout is re-emitted unchanged as refreshRequested.
    connect(m_refresh, &QTimer::timeout, this, &AppShell::refreshRequested);
    m_popover->installEventFilter(new VisibilityWatch(
        this,
        [this](bool shown) {
            if (shown) {
                emit popoverShown();
                // Emits one refresh at once, so the first update does not wait for a full
                // interval; after that the timer repeats every refreshIntervalMs.
                emit refreshRequested();
                m_refresh->start();
            } else {
                // Stopped before popoverHidden is emitted, so no refresh follows the hide.
                m_refresh->stop();
                emit popoverHidden();
            }
        },
        [this] { movePopover(); }));

    // Each control signal of the popover is forwarded to the signal of the same name on this
    // object.
    connect(m_popover, &MenuBarPopoverView::actionTriggered, this, &AppShell::popoverAction);
    connect(m_popover, &MenuBarPopoverView::wasThisRightClicked, this, &AppShell::wasThisRightClicked);
    connect(m_popover, &MenuBarPopoverView::whatMattersClicked, this, &AppShell::whatMattersClicked);
    connect(m_popover, &MenuBarPopoverView::settingsClicked, this, &AppShell::settingsClicked);
    connect(m_popover, &MenuBarPopoverView::pauseClicked, this, &AppShell::pauseClicked);
    connect(m_popover, &MenuBarPopoverView::quitClicked, this, &AppShell::quitClicked);
    connect(m_popover, &MenuBarPopoverView::runClicked, this, &AppShell::runClicked);
    connect(m_popover, &MenuBarPopoverView::showMoreClicked, this, &AppShell::showMoreClicked);

    // Takes copies of the naming and the feedback factory that were stored above.
    m_activity = new ActivityWindow(m_naming, m_feedback);
    connect(m_activity, &ActivityWindow::closeCompanionRequested, this, &AppShell::closeCompanionRequested);
    connect(m_activity, &ActivityWindow::cancelSignInRequested, this, &AppShell::cancelSignInRequested);
    connect(m_activity, &ActivityWindow::beginSignInRequested, this, &AppShell::beginSignInRequested);
    connect(m_activity, &ActivityWindow::openMessagesRequested, this, &AppShell::openMessagesRequested);
    connect(m_activity, &ActivityWindow::resendRequested, this, &AppShell::resendRequested);
    connect(m_activity, &ActivityWindow::editDestinationRequested, this, &AppShell::editDestinationRequested);
    connect(m_activity, &ActivityWindow::runClicked, this, &AppShell::runClicked);
    connect(m_activity, &ActivityWindow::showMoreClicked, this, &AppShell::showMoreClicked);

    // Draws the popover once from default-constructed inputs, so it has content before the first
    // setPopoverInputs.
    m_popover->setModel(MenuBarPopoverModel::make(m_popoverInputs, m_naming));
}

// Neither window has a parent, so both are deleted here. If something else already deleted one,
// its QPointer reads null, and deleting null does nothing.
AppShell::~AppShell() {
    delete m_popover;
    delete m_activity;
}

// The icon is created on the first call only; later calls just show it again.
void AppShell::showTrayIcon() {
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(Icons::icon(Icons::Name::trayBolt, QColor(0x30, 0x30, 0x30)), this);
        m_tray->setToolTip(QStringLiteral("Kestrovel"));
        connect(m_tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason) { popoverVisible() ? hidePopover() : showPopover(); });
    }
    m_tray->show();
}

// Returns false before the first showTrayIcon call.
bool AppShell::trayIconVisible() const {
    return m_tray && m_tray->isVisible();
}

// Keeps the inputs and rebuilds the model; the view then redraws only the parts that differ.
void AppShell::setPopoverInputs(const MenuBarPopoverInputs& inputs) {
    m_popoverInputs = inputs;
    m_popover->setModel(MenuBarPopoverModel::make(inputs, m_naming));
    // A hidden popover is not placed here; showPopover places it the next time it is shown.
    if (m_popover->isVisible()) placePopover();
}

void AppShell::setActivityInputs(const ActivityWindowInputs& inputs) {
    m_activity->setInputs(inputs);
}

// Placement comes before show, so the window appears at its final size and position.
void AppShell::showPopover() {
    placePopover();
    m_popover->show();
    m_popover->raise();
    m_popover->activateWindow();
}

void AppShell::hidePopover() {
    m_popover->hide();
}

bool AppShell::popoverVisible() const {
    return m_popover && m_popover->isVisible();
}

void AppShell::openActivityWindow() {
    hidePopover();
    m_activity->show();
    m_activity->raise();
    m_activity->activateWindow();
}

// Uses the screen under the centre of the tray icon. It falls back to the primary screen when
// there is no icon, when the icon reports an invalid rectangle, or when no screen lies at that
// point. The result can still be null.
QScreen* AppShell::popoverScreen() const {
    const QRect icon = m_tray ? m_tray->geometry() : QRect();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    return screen ? screen : QGuiApplication::primaryScreen();
}

void AppShell::placePopover() {
    QScreen* screen = popoverScreen();
    if (!screen) return;
    // Never taller than what the screen leaves free: beyond that the popover
    // scrolls its column and keeps its bottom row in view.
    m_popover->setAvailableHeight(screen->availableGeometry().height());
    // Brings the window to the layout's new fixed size before it is moved.
    m_popover->adjustSize();
    movePopover();
}

void AppShell::movePopover() {
    QScreen* screen = popoverScreen();
    if (!screen) return;
    // The window takes its layout's size; the hint is that size even before
    // the window system has confirmed it.
    const QSize size = m_popover->sizeHint();
    const QRect icon = m_tray ? m_tray->geometry() : QRect();
    const QRect area = screen->availableGeometry();
    QPoint topLeft;
    if (icon.isValid()) {
        // Under an icon at the top of the screen, above one at the bottom.
        const bool below = icon.center().y() < area.center().y();
        topLeft =
            QPoint(icon.center().x() - size.width() / 2, below ? icon.bottom() + 4 : icon.top() - 4 - size.height());
    } else {
        // Without an icon, the popover goes to the top-right corner of the free area, 8 px in from
        // each edge.
        topLeft = QPoint(area.right() - size.width() - 8, area.top() + 8);
    }
    // QRect::right is left + width - 1, hence the + 1. The max keeps the upper bound at or above
    // the lower one when the popover is wider than the area. Example: area 0 to 1919 and width 320
    // give an upper bound of 1600, so x 1640 becomes 1600.
    topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    // Moves only when the position actually changes.
    if (m_popover->pos() != topLeft) m_popover->move(topLeft);
}

} // namespace kestrovel

/*
 * Attaches itself as a child event filter of a top-level window and sets that window to stay on
 * top. On each Show event it resizes the window to its hint, centres it on its screen and raises
 * it.
 */
#include "app/views/FloatingWindowAnchor.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kestrovel {

FloatingWindowAnchor::FloatingWindowAnchor(QWidget* window) : QObject(window) {
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->installEventFilter(this);
}

FloatingWindowAnchor* FloatingWindowAnchor::attach(QWidget* window) {
    return new FloatingWindowAnchor(window);
}

void FloatingWindowAnchor::center(QWidget* window) {
    // Falls back to the primary screen, and gives up if there is none.
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The frame size includes window decorations. When it is not yet valid, the size hint is used
    // instead. Example: a 1920x1040 area has centre (959, 519); a 600x400 window then lands at
    // (659, 319).
    const QSize size = window->frameGeometry().size().isValid() ? window->frameGeometry().size() : window->sizeHint();
    window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

bool FloatingWindowAnchor::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        auto* window = static_cast<QWidget*>(watched);
        // Resized before centring, so the centring uses the current size.
        window->adjustSize();
        center(window);
        window->raise();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kestrovel

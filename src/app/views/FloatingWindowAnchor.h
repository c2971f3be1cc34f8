#pragma once

// Keeps a window above ordinary windows and centred on its screen each time
// it is shown, also after the user moved it before closing it.

#include <QObject>

class QWidget;

namespace kestrovel {

class FloatingWindowAnchor : public QObject {
    Q_OBJECT
public:
    // Attaches to `window` (a top-level widget) and lives as its child.
    static FloatingWindowAnchor* attach(QWidget* window);
    // Centres `window` on the screen it is on (or the primary one).
    static void center(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit FloatingWindowAnchor(QWidget* window);
};

} // namespace kestrovel

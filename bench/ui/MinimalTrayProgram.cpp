// The floor for the tray application's start and idle figures: a bare
// QApplication that shows a QSystemTrayIcon, prints "tray icon shown" and
// waits in its event loop, linked against the same Qt libraries.

#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    std::printf("tray icon shown\n");
    std::fflush(stdout);
    return app.exec();
}

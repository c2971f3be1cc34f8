/*
 * Creates the widget tests' single QApplication and gives them two helpers: a bounded wait that
 * keeps processing events while it polls a condition, and typing simulated as key events.
 * ensureQApplication must run before any widget is made. It hands the application to a gtest
 * global environment, and gtest deletes it in TearDown after the last test has run.
 */
#include "support/SettingsUiKit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

namespace kestrovel::test {

namespace {

// Ends the application when the tests end, while Qt's own globals still live.
class QApplicationEnvironment final : public ::testing::Environment {
public:
    explicit QApplicationEnvironment(QApplication* app) : m_app(app) {}
    // Runs once after every test has finished, so the application outlives every widget a test
    // made.
    void TearDown() override { delete m_app; }

private:
    QApplication* m_app;
};

} // namespace

void ensureQApplication() {
    // A second call, or a program that already made its own application, returns here without
    // creating another.
    if (QApplication::instance()) return;
    // Widget tests never need a display, whoever runs them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps referring to argc and argv for as long as it lives, so they are statics
    // rather than locals that would die with this call.
    static int argc = 1;
    static char name[] = "settings-ui-test";
    static char* argv[] = {name, nullptr};
    ::testing::AddGlobalTestEnvironment(new QApplicationEnvironment(new QApplication(argc, argv)));
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // The condition is tested before the deadline, so one that already holds returns true even
        // with a zero timeout.
        if (timer.elapsed() > timeout.count()) return false;
        QApplication::processEvents();
        // The 2 ms sleep keeps the poll from spinning a core between event passes.
        QThread::msleep(2);
    }
    return true;
}

void typeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace kestrovel::test

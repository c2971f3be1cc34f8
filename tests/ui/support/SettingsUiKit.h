#pragma once

// The widget tests' application and a wait that keeps the event loop turning.

#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace kestrovel::test {

// One QApplication for the test program, made on first use.
void ensureQApplication();
// Turns the event loop until `condition` holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sends the text as key presses to the widget, as typing would.
void typeText(QWidget* widget, const QString& text);

} // namespace kestrovel::test

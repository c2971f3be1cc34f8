#pragma once

// Small builders the onboarding and feedback views share.

#include <QFont>
#include <QLabel>
#include <QString>

#include <string>

namespace kestrovel::viewkit {

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

enum class Tone { primary, secondary, tertiary, red, green };

// A wrapping plain-text label (outside text never becomes markup).
QLabel* label(const std::string& text, Tone tone = Tone::primary, double pointScale = 1.0,
              QFont::Weight weight = QFont::Normal);
QLabel* title(const std::string& text, double pointScale = 1.45);
QWidget* divider();
// The text with invisible break opportunities in runs too long to wrap (a
// server's reply, an address), so a label wraps them instead of widening.
QString breakable(const QString& text, int run = 24);

} // namespace kestrovel::viewkit

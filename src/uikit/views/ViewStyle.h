#pragma once

// The few text styles and colours the application's windows share, so every
// view sizes its headline, callout and caption text the same way and draws
// its links alike.

#include <QColor>
#include <QFont>
#include <QString>

#include <string>

class QLabel;
class QPushButton;
class QWidget;

namespace kestrovel::ViewStyle {

enum class Text { title2, title3, headline, body, callout, caption, caption2 };
enum class Tone { primary, secondary, tertiary, error };

QFont font(Text text, bool bold = false);
QColor color(Tone tone);

// A label that shows its text as plain text (never as markup), word-wrapped
// unless `maxLines` is 1. `maxLines` 0 means unlimited.
QLabel* label(const std::string& text, Text style, Tone tone = Tone::primary, int maxLines = 0,
              QWidget* parent = nullptr);
// For outside texts that must show whole: wraps, breaking inside words that
// are wider than the line, so nothing is clipped.
QLabel* wrappingLabel(const std::string& text, Text style, Tone tone = Tone::primary, QWidget* parent = nullptr);
void setTone(QLabel* label, Tone tone);

// A button drawn as a link: no frame and no padding, so it lines up with the
// text around it, in the link colour, with the pointing hand. Callers set its
// font where it differs from the body text.
QPushButton* linkButton(const QString& title, QWidget* parent = nullptr);

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace kestrovel::ViewStyle

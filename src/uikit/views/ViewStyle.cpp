/*
 * Builds fonts, colours and labels from the application's font and palette, so the shared styles
 * follow the desktop's typeface and text colour.
 */
#include "uikit/views/ViewStyle.h"

#include "uikit/views/ElidedLabel.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace kestrovel::ViewStyle {

QFont font(Text text, bool bold) {
    QFont f = QApplication::font();
    // Sizes are in points around 13: title2 17, title3 15, headline and body 13, callout 12,
    // caption 10, caption2 9.
    const qreal base = 13;
    switch (text) {
    case Text::title2:
        f.setPointSizeF(base + 4);
        break;
    case Text::title3:
        f.setPointSizeF(base + 2);
        break;
    case Text::headline:
        f.setPointSizeF(base);
        f.setBold(true);
        break;
    case Text::body:
        f.setPointSizeF(base);
        break;
    case Text::callout:
        f.setPointSizeF(base - 1);
        break;
    case Text::caption:
        f.setPointSizeF(base - 3);
        break;
    case Text::caption2:
        f.setPointSizeF(base - 4);
        break;
    }
    if (bold) f.setBold(true);
    return f;
}

QColor color(Tone tone) {
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    switch (tone) {
    case Tone::primary:
        return text;
    // Secondary and tertiary are the window text at 62% and 35% opacity, so they follow the
    // palette's text colour.
    case Tone::secondary: {
        QColor c = text;
        c.setAlphaF(0.62f);
        return c;
    }
    case Tone::tertiary: {
        QColor c = text;
        c.setAlphaF(0.35f);
        return c;
    }
    case Tone::error:
        return QColor(0xD7, 0x26, 0x1E);
    }
    // Reached only for a value outside the enum.
    return text;
}

void setTone(QLabel* label, Tone tone) {
    QPalette p = label->palette();
    // ElidedLabel also paints with the palette's WindowText, so a tone applies to either kind of
    // label.
    p.setColor(QPalette::WindowText, color(tone));
    label->setPalette(p);
}

QLabel* label(const std::string& text, Text style, Tone tone, int maxLines, QWidget* parent) {
    // A positive maxLines gets an ElidedLabel holding the text itself; otherwise a word-wrapped
    // QLabel receives it through setText.
    QLabel* l = maxLines > 0 ? new ElidedLabel(q(text), maxLines, parent) : new QLabel(parent);
    if (maxLines <= 0) {
        l->setText(q(text));
        l->setWordWrap(true);
    }
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(style));
    setTone(l, tone);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

QPushButton* linkButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { color: #0a66d8; border: none; padding: 0; text-align: left; }");
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

QLabel* wrappingLabel(const std::string& text, Text style, Tone tone, QWidget* parent) {
    // Passing unlimited makes the ElidedLabel wrap as far as needed, breaking inside words that
    // are too wide for the line.
    return label(text, style, tone, ElidedLabel::unlimited, parent);
}

} // namespace kestrovel::ViewStyle

/*
 * Builds the plain-text labels, titles and divider lines the onboarding and feedback views share,
 * and inserts invisible break points into long unbroken text. label() applies scale, weight and
 * tone colour to one label; title() is label() in primary tone and bold.
 */
#include "onboarding/views/ViewKit.h"

#include <QFrame>
#include <QPalette>

namespace kestrovel::viewkit {

QLabel* label(const std::string& text, Tone tone, double pointScale, QFont::Weight weight) {
    auto* l = new QLabel(q(text));
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = l->font();
    // A font sized in pixels reports a point size of -1, so scaling is skipped for it rather than
    // producing a negative size.
    if (pointScale != 1.0 && f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * pointScale);
    f.setWeight(weight);
    l->setFont(f);
    QPalette p = l->palette();
    QColor c = p.color(QPalette::WindowText);
    switch (tone) {
    case Tone::primary:
        break;
    case Tone::secondary:
        // Secondary and tertiary keep the palette's own text colour and only lower its opacity, so
        // they follow light and dark themes.
        c.setAlphaF(0.62);
        break;
    case Tone::tertiary:
        c.setAlphaF(0.42);
        break;
    case Tone::red:
        c = QColor(0xd7, 0x26, 0x1e);
        break;
    case Tone::green:
        c = QColor(0x1f, 0x8a, 0x3b);
        break;
    }
    // Over an editor's viewport a label draws in the Text role.
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    l->setPalette(p);
    return l;
}

QLabel* title(const std::string& text, double pointScale) {
    return label(text, Tone::primary, pointScale, QFont::Bold);
}

QString breakable(const QString& text, int run) {
    QString out;
    int since = 0;
    for (const QChar c : text) {
        out += c;
        // Whitespace resets the count; with run 24, a break follows every 24th non-space
        // character.
        since = c.isSpace() ? 0 : since + 1;
        // After '@', '.' or '/' the break comes sooner, once half the run has passed: with run 24,
        // a dot that is the 12th non-space character gets a break after it.
        if (since >= run || ((c == '@' || c == '.' || c == '/') && since >= run / 2)) {
            out += QChar(0x200B);
            since = 0;
        }
    }
    return out;
}

QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace kestrovel::viewkit

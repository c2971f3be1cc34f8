/*
 * Shared building blocks for the settings panes: text conversion, point-size scaling, emphasis
 * colours, labels, status rows, dividers and scrolling pages. Labels get their colour through the
 * palette's WindowText role. setColour sets that role and ElidedLabel's own painting reads it, so
 * colour changes behave the same on both kinds of label. scrollingPage returns the inner column
 * that the panes fill, and clearLayout empties a box layout recursively.
 */
#include "settings/views/SettingsWidgets.h"

#include "uikit/views/ViewStyle.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovel::ui {

// The length is passed explicitly, so views that are not null-terminated still convert correctly.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

double scaledPointSize(int designPoints) {
    // Sizes are given against a 13-point body text; the platform's own body
    // size may differ.
    const double body = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    // Scales against a 13-point design body with a 7-point floor. With a 10-point body, 11 design
    // points give about 8.46, and 8 design points give 6.15, which is clamped to 7. A font without
    // a point size falls back to a 10-point body.
    return std::max(7.0, body * designPoints / 13.0);
}

QColor emphasisColor(Emphasis e) {
    switch (e) {
    case Emphasis::primary:
        return QColor(0x1d, 0x1d, 0x1f);
    case Emphasis::secondary:
        return QColor(0x6e, 0x6e, 0x73);
    case Emphasis::tertiary:
        return QColor(0x98, 0x98, 0x9d);
    }
    // Reached only for a value outside the enum.
    return Qt::black;
}

void setColour(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    // A label inside a button would otherwise take the button's text role
    // and draw in the button's colour.
    label->setForegroundRole(QPalette::WindowText);
}

QLabel* textLabel(std::string_view text, int pointSize, Emphasis e, bool medium) {
    auto* label = new QLabel(qs(text));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont f = label->font();
    // A size of 0 or less keeps the label's default font size.
    if (pointSize > 0) f.setPointSizeF(scaledPointSize(pointSize));
    if (medium) f.setWeight(QFont::DemiBold);
    label->setFont(f);
    setColour(label, emphasisColor(e));
    return label;
}

QLabel* colouredLabel(std::string_view text, const QColor& colour, int pointSize) {
    auto* label = textLabel(text, pointSize);
    setColour(label, colour);
    return label;
}

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode) : QLabel(text), m_mode(mode) {
    setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets layouts squeeze the label below its text width, and the
    // elision absorbs the difference.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
    // A zero minimum width keeps a long text from widening the layout.
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The label paints its own text instead of using QLabel's painting, and takes the pen from the
    // WindowText role so setColour still applies.
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    // Elision uses the current contents width, so a resize re-elides the text on the next paint.
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), m_mode, area.width()));
}

QPushButton* linkButton(std::string_view text) {
    return ViewStyle::linkButton(qs(text));
}

// The icon shows the ok mark in green or the warning mark in warnColour. With colourText false,
// the words stay in the secondary colour.
void setStatus(QLabel* icon, QLabel* text, bool ok, std::string_view words, const QColor& warnColour, bool colourText) {
    icon->setText(ok ? QStringLiteral("\u2714") : QStringLiteral("\u26A0"));
    setColour(icon, ok ? green() : warnColour);
    text->setText(qs(words));
    setColour(text, colourText ? (ok ? green() : warnColour) : emphasisColor(Emphasis::secondary));
}

QWidget* statusRow(bool ok, std::string_view words, const QColor& warnColour, QLabel** textOut, QLabel** iconOut) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel;
    icon->setTextFormat(Qt::PlainText);
    auto* text = textLabel(words);
    // The initial state is applied at once, so the row is complete before any render() updates it.
    setStatus(icon, text, ok, words, warnColour);
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addWidget(text, 1);
    // Both out-pointers are optional, and a null one is skipped.
    if (textOut) *textOut = text;
    if (iconOut) *iconOut = icon;
    return row;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, QColor(0, 0, 0, 40));
    line->setPalette(p);
    return line;
}

QVBoxLayout* scrollingPage(QWidget* owner, int spacing, int margin) {
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    // The owner gets a margin-free outer layout that holds the scroll area. widgetResizable makes
    // the content follow the viewport's width, and with horizontal scrolling off, wrapped labels
    // wrap instead of overflowing.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(spacing);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setAlignment(Qt::AlignTop);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return column;
}

void clearLayout(QBoxLayout* layout) {
    // Takes items from the front until the layout is empty. Each item's widget is deleted, nested
    // box layouts are cleared recursively, and then the item itself is deleted.
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) delete w;
        if (auto* l = item->layout())
            if (auto* box = qobject_cast<QBoxLayout*>(l)) clearLayout(box);
        delete item;
    }
}

} // namespace kestrovel::ui

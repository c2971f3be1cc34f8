/*
 * Lays the full text out with QTextLayout on every size query and paint, line by line up to the
 * line limit, and draws those lines itself rather than through QLabel's own text. layoutLines is
 * the one source for heightForWidth, shownText and paintEvent, so for a given width the height
 * asked for and the lines drawn agree.
 */
#include "uikit/views/ElidedLabel.h"

#include <QPainter>
#include <QTextLayout>

namespace kestrovel {

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), m_fullText(text), m_maxLines(std::max(1, maxLines)) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setToolTip(text.size() > 0 ? text : QString());
}

void ElidedLabel::setFullText(const QString& text) {
    m_fullText = text;
    setToolTip(text);
    // updateGeometry makes layouts ask heightForWidth again, since the line count can change with
    // the text.
    updateGeometry();
    update();
}

QStringList ElidedLabel::layoutLines(int width) const {
    QStringList lines;
    if (width <= 0) return lines;
    // The text's own line breaks start new lines (a brief is a numbered list);
    // the limit is on the lines shown, whichever way they break.
    QString text = m_fullText;
    // "\r\n" and a lone "\r" become "\n" first, so a CRLF yields one line break, not two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    // With unlimited, the loop ends when createLine finds no text left.
    for (int i = 0; i < m_maxLines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        const bool last = i == m_maxLines - 1;
        const qsizetype end = line.textStart() + line.textLength();
        QString shown = text.mid(line.textStart(), line.textLength()).trimmed();
        // With 2 lines and "a\nb\nc", the second line is "b" and text remains, so rest is cut at
        // its break to "b…" and then elided to the width.
        if (last && !text.mid(end).trimmed().isEmpty()) {
            // More follows: the last line ends in an ellipsis, whether the
            // rest was cut inside this line or after a line break.
            QString rest = text.mid(line.textStart());
            const qsizetype breakAt = rest.indexOf(QChar(QChar::LineSeparator));
            if (breakAt >= 0) rest = rest.left(breakAt).trimmed() + QChar(0x2026);
            shown = fontMetrics().elidedText(rest, Qt::ElideRight, width);
        }
        lines << shown;
    }
    layout.endLayout();
    return lines;
}

QString ElidedLabel::shownText() const {
    return layoutLines(contentsRect().width()).join(QLatin1Char('\n'));
}

QSize ElidedLabel::sizeHint() const {
    // One line as wide as the whole text plus one pixel, capped at 600; heightForWidth supplies
    // the real height.
    const int width = fontMetrics().horizontalAdvance(m_fullText) + 1;
    return QSize(std::min(width, 600), fontMetrics().lineSpacing());
}

QSize ElidedLabel::minimumSizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("M…")), fontMetrics().lineSpacing());
}

int ElidedLabel::heightForWidth(int width) const {
    const auto lines = layoutLines(width);
    // A width that lays out nothing still reserves one line.
    return std::max<qsizetype>(1, lines.size()) * fontMetrics().lineSpacing();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    const QRect area = contentsRect();
    const auto lines = layoutLines(area.width());
    int y = area.top();
    const bool rtl = m_fullText.isRightToLeft();
    for (const auto& line : lines) {
        const QRect row(area.left(), y, area.width(), fontMetrics().lineSpacing());
        painter.drawText(row, (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += fontMetrics().lineSpacing();
    }
}

} // namespace kestrovel

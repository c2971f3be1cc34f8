/*
 * Draws the two name runs side by side on one baseline, in fonts sized from m_size, and reports a
 * fixed size equal to their combined advance.
 */
#include "uikit/views/Wordmark.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace kestrovel {

Wordmark::Wordmark(double size, QWidget* parent) : QWidget(parent), m_size(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Kestrovel"));
}

QFont Wordmark::runFont(bool struck) const {
    QFont f = font();
    // The size is in the same logical units the rest of the layout uses.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(m_size))));
    f.setWeight(QFont::Medium);
    f.setStrikeOut(struck);
    return f;
}

QSize Wordmark::sizeHint() const {
    const QFontMetricsF plain(runFont(false));
    const QFontMetricsF struck(runFont(true));
    const double width =
        plain.horizontalAdvance(QString::fromUtf8(firstRun)) + struck.horizontalAdvance(QString::fromUtf8(struckRun));
    // The float metrics are rounded up and one pixel is added, so the whole advance of both runs
    // fits.
    return {static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(plain.height()))};
}

void Wordmark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(palette().color(QPalette::WindowText));
    const QFont plainFont = runFont(false);
    const QFontMetricsF plain(plainFont);
    // The baseline sits at the plain font's ascent, and the struck run starts where the first
    // run's advance ends.
    const double baseline = plain.ascent();
    p.setFont(plainFont);
    const QString first = QString::fromUtf8(firstRun);
    p.drawText(QPointF(0, baseline), first);
    p.setFont(runFont(true));
    p.drawText(QPointF(plain.horizontalAdvance(first), baseline), QString::fromUtf8(struckRun));
}

} // namespace kestrovel

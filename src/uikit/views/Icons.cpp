/*
 * Renders the bundled SVG sources to pixmaps in a chosen colour. svg gives each Name's source,
 * pixmap recolours it and draws it at the application's pixel ratio, and icon collects several
 * sizes into one QIcon.
 */
#include "uikit/views/Icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

namespace kestrovel::Icons {

namespace {

const char* svg(Name name) {
    switch (name) {
    case Name::trayBolt:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<path d="M11 2 4 13h6l-1 9 7-11h-6z" fill="currentColor"/>
<circle cx="18" cy="18" r="5" fill="none" stroke="currentColor" stroke-width="1.6"/>
<path d="M18 15.5V18l1.7 1.2" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>)";
    case Name::envelopeBadge:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<rect x="2" y="6" width="17" height="13" rx="2" fill="none" stroke="currentColor" stroke-width="1.6"/>
<path d="m2.8 7.5 7.7 6 7.7-6" fill="none" stroke="currentColor" stroke-width="1.6"/>
<circle cx="19.5" cy="5.5" r="3.5" fill="currentColor"/></svg>)";
    case Name::pauseCircle:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<circle cx="12" cy="12" r="10" fill="currentColor"/>
<rect x="8.5" y="7.5" width="2.4" height="9" rx="0.8" fill="#fff"/>
<rect x="13.1" y="7.5" width="2.4" height="9" rx="0.8" fill="#fff"/></svg>)";
    case Name::chevronRight:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<path d="m9 5 7 7-7 7" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
    case Name::checkmark:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<path d="m4 12.5 5 5L20 6.5" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
    }
    // Reached only for a value outside the enum, which yields an empty document.
    return "";
}

} // namespace

QPixmap pixmap(Name name, int size, const QColor& color) {
    QByteArray data(svg(name));
    // Every "currentColor" becomes the colour as #rrggbb; its alpha is applied separately, as
    // painter opacity below.
    data.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(data);
    // Without an application object the ratio falls back to 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // A 16-pixel icon at ratio 2 gets a 32×32 backing store, which setDevicePixelRatio makes
    // report as 16×16 logical pixels.
    QPixmap pix(QSize(size, size) * ratio);
    pix.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined, so it is cleared to transparent before drawing.
    pix.fill(Qt::transparent);
    QPainter painter(&pix);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pix;
}

QIcon icon(Name name, const QColor& color) {
    QIcon result;
    // Several sizes let the QIcon pick the closest pixmap for each place it is shown.
    for (int size : {16, 22, 32, 64})
        result.addPixmap(pixmap(name, size, color));
    return result;
}

} // namespace kestrovel::Icons

#pragma once

// The application's icons, bundled as SVG in the program (icon themes are
// absent on many desktops and offscreen).

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kestrovel::Icons {

enum class Name { trayBolt, envelopeBadge, pauseCircle, chevronRight, checkmark };

// Drawn in `color` at `size` device-independent pixels.
QPixmap pixmap(Name name, int size, const QColor& color);
QIcon icon(Name name, const QColor& color);

} // namespace kestrovel::Icons

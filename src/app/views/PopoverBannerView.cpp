/*
 * Builds and paints one popover banner of a fixed kind: an optional icon beside a wrapping caption
 * label, drawn over a rounded fill slightly darker than the window colour. The constructor lays
 * out the children once, and paintEvent reads the stored kind to pick the depth of the fill and
 * whether to stroke an orange outline. Test mode takes no icon and ignores the passed text.
 */
#include "app/views/PopoverBannerView.h"

#include "app/PopoverBanners.h"
#include "uikit/views/Icons.h"
#include "uikit/views/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace kestrovel {

namespace {
const QColor orange(0xF2, 0x8C, 0x28);
}

PopoverBannerView::PopoverBannerView(Kind kind, const std::string& text, QWidget* parent)
    : QFrame(parent), m_kind(kind) {
    setObjectName(kind == Kind::accessDenied       ? "accessDeniedBanner"
                  : kind == Kind::killSwitchPaused ? "killSwitchPausedBanner"
                                                   : "testModeBanner");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(6);
    // Only the access-denied and paused kinds get an icon, top-aligned so it stays by the first
    // line when the text wraps.
    if (kind != Kind::testMode) {
        auto* icon = new QLabel(this);
        const auto name = kind == Kind::accessDenied ? Icons::Name::envelopeBadge : Icons::Name::pauseCircle;
        const QColor tint = kind == Kind::accessDenied ? ViewStyle::color(ViewStyle::Tone::secondary) : orange;
        icon->setPixmap(Icons::pixmap(name, 14, tint));
        icon->setAlignment(Qt::AlignTop);
        row->addWidget(icon, 0, Qt::AlignTop);
    }
    // For test mode the caller's `text` is replaced by the fixed banner text.
    const std::string shown = kind == Kind::testMode ? PopoverBanners::testModeText : text;
    auto* label =
        ViewStyle::wrappingLabel(shown, ViewStyle::Text::caption,
                                 kind == Kind::testMode ? ViewStyle::Tone::secondary : ViewStyle::Tone::primary, this);
    label->setObjectName("bannerText");
    QFont f = label->font();
    f.setPointSizeF(11);
    label->setFont(f);
    row->addWidget(label, 1);
}

void PopoverBannerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps the 1-pixel antialiased outline inside the widget instead of
    // clipped at its edges.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    // The paused banner gets the deeper shade (factor 108 against 104) so it stands out more than
    // the others.
    QColor fill = palette().color(QPalette::Window).darker(m_kind == Kind::killSwitchPaused ? 108 : 104);
    p.fillPath(path, fill);
    // Only the paused kind draws a half-transparent orange border around the fill.
    if (m_kind == Kind::killSwitchPaused) {
        QColor line = orange;
        line.setAlphaF(0.5f);
        p.setPen(QPen(line, 1));
        p.drawPath(path);
    }
}

} // namespace kestrovel

#pragma once

// Building blocks the settings panes share: texts in the named sizes and
// emphasis levels, link buttons, status rows and a scrolling page.

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string>
#include <string_view>

class QBoxLayout;
class QVBoxLayout;
class QWidget;

namespace kestrovel::ui {

enum class Emphasis { primary, secondary, tertiary };

QString qs(std::string_view text);
// A size given against 13-point body text, on this platform's body size.
double scaledPointSize(int designPoints);
QColor emphasisColor(Emphasis e);
inline QColor red() {
    return QColor(0xd7, 0x26, 0x1e);
}
inline QColor green() {
    return QColor(0x2e, 0x9e, 0x44);
}
inline QColor yellow() {
    return QColor(0xc8, 0x92, 0x00);
}
inline QColor orange() {
    return QColor(0xe0, 0x6c, 0x00);
}

// A word-wrapping plain-text label.
QLabel* textLabel(std::string_view text, int pointSize = 0, Emphasis e = Emphasis::primary, bool medium = false);
QLabel* colouredLabel(std::string_view text, const QColor& colour, int pointSize = 0);
void setColour(QLabel* label, const QColor& colour);
// One line of outside text, shortened with "…" where it does not fit.
class ElidedLabel final : public QLabel {
public:
    ElidedLabel(const QString& text, Qt::TextElideMode mode);

protected:
    void paintEvent(QPaintEvent* event) override;
    QSize minimumSizeHint() const override;

private:
    Qt::TextElideMode m_mode;
};

// A button drawn as a link that calls `open` with its address.
QPushButton* linkButton(std::string_view label);
// "✔ text" in green or "⚠ text" in the given colour.
QWidget* statusRow(bool ok, std::string_view text, const QColor& warnColour, QLabel** textOut = nullptr,
                   QLabel** iconOut = nullptr);
void setStatus(QLabel* icon, QLabel* text, bool ok, std::string_view words, const QColor& warnColour,
               bool colourText = true);
QFrame* divider();
// A vertically scrolling page whose content column has `spacing` between
// blocks and `margin` around it; returns the column's layout.
QVBoxLayout* scrollingPage(QWidget* owner, int spacing, int margin);
// Removes and deletes every item of a layout.
void clearLayout(QBoxLayout* layout);

} // namespace kestrovel::ui

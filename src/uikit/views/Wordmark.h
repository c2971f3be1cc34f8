#pragma once

// The product's name drawn as its logo: two runs of text in the system font,
// medium weight, the window text colour, the second run struck through.

#include <QWidget>

namespace kestrovel {

class Wordmark final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* firstRun = "Kestro";
    static constexpr const char* struckRun = "vel";

    explicit Wordmark(double size, QWidget* parent = nullptr);

    double size() const { return m_size; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont runFont(bool struck) const;

    double m_size;
};

} // namespace kestrovel

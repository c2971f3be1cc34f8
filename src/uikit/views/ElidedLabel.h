#pragma once

// A plain-text label limited to a number of lines: text that does not fit is
// cut with an ellipsis at the end of the last line, in either direction of
// writing.

#include <QLabel>

namespace kestrovel {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    // As many lines as the text needs, breaking even inside words.
    static constexpr int unlimited = 1 << 20;

    ElidedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }
    // The text as drawn (what the user reads), for tests.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList layoutLines(int width) const;

    QString m_fullText;
    int m_maxLines;
};

} // namespace kestrovel

#pragma once

// The popover's status: a bold headline, an optional detail line and, while
// a check runs, a small busy indicator.

#include <QWidget>

#include <string>

class QLabel;
class QProgressBar;

namespace kestrovel {

class StatusBlockView : public QWidget {
    Q_OBJECT
public:
    // `detailMaxLines` 0: unlimited.
    StatusBlockView(const std::string& headline, const std::string& detail, int detailMaxLines, bool busy,
                    QWidget* parent = nullptr);

    QLabel* headlineLabel() const { return m_headline; }
    QLabel* detailLabel() const { return m_detail; }

private:
    QLabel* m_headline = nullptr;
    QLabel* m_detail = nullptr;
};

} // namespace kestrovel

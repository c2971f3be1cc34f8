/*
 * Stacks a bold headline, an optional secondary detail held to `detailMaxLines`, and an optional
 * busy indicator in one column with no outer margins, so spacing around the block is left to its
 * parent.
 */
#include "app/views/StatusBlockView.h"

#include "uikit/views/ViewStyle.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace kestrovel {

StatusBlockView::StatusBlockView(const std::string& headline, const std::string& detail, int detailMaxLines, bool busy,
                                 QWidget* parent)
    : QWidget(parent) {
    setObjectName("statusBlock");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_headline = ViewStyle::label(headline, ViewStyle::Text::title3);
    m_headline->setFont(ViewStyle::font(ViewStyle::Text::title3, true));
    m_headline->setObjectName("statusHeadline");
    column->addWidget(m_headline);
    // An empty detail adds no label at all, so no blank line sits between the headline and the
    // progress bar.
    if (!detail.empty()) {
        m_detail = ViewStyle::label(detail, ViewStyle::Text::callout, ViewStyle::Tone::secondary, detailMaxLines);
        m_detail->setObjectName("statusDetail");
        column->addWidget(m_detail);
    }
    if (busy) {
        auto* progress = new QProgressBar(this);
        progress->setObjectName("statusProgress");
        // A 0..0 range makes QProgressBar show an indeterminate busy animation rather than a
        // percentage.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(60, 6);
        column->addWidget(progress);
    }
}

} // namespace kestrovel

#pragma once

// The compact list of past checks: one clickable row per run (summary, finish
// time, chevron), the empty note, and "Show more…" when the list is cut.

#include "app/RecentReportsListModel.h"

#include <QWidget>

#include <optional>

namespace kestrovel {

class RecentReportsListView : public QWidget {
    Q_OBJECT
public:
    explicit RecentReportsListView(QWidget* parent = nullptr);
    void setModel(const RecentReportsListModel& model);

signals:
    void runClicked(const QString& runID);
    void showMoreClicked();

private:
    void clear();

    std::optional<RecentReportsListModel> m_model;
};

} // namespace kestrovel

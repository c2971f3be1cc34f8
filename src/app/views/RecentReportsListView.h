#pragma once

// The compact list of past checks: one clickable row per run (summary, finish
// time, chevron), the empty note, and "Show more…" when the list is cut.

#include "app/RecentReportsListModel.h"

#include <QWidget>

#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;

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
    std::optional<RecentReportsListModel> m_model;
    QLabel* m_emptyNote = nullptr;
    QPushButton* m_showMore = nullptr;
    std::vector<QAbstractButton*> m_rows; // in the model's order
};

} // namespace kestrovel

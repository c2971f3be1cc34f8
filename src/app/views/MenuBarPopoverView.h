#pragma once

// The menu-bar popover: one column drawn from a MenuBarPopoverModel. It only
// shows; every command leaves through a signal to whoever binds it to the
// service container.

#include "app/MenuBarPopoverModel.h"

#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace kestrovel {

class RecentReportsListView;

class MenuBarPopoverView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 360;

    explicit MenuBarPopoverView(QWidget* parent = nullptr);
    void setModel(const MenuBarPopoverModel& model);
    const MenuBarPopoverModel& model() const { return m_model; }
    bool recentActivityExpanded() const { return m_expanded; }
    void setRecentActivityExpanded(bool expanded);

signals:
    void actionTriggered(kestrovel::PopoverAction action);
    void wasThisRightClicked();
    void whatMattersClicked();
    void settingsClicked();
    void pauseClicked();
    void quitClicked();
    void runClicked(const QString& runID);
    void showMoreClicked();

private:
    void rebuild();
    void showExpansion();
    void fitHeight();

    MenuBarPopoverModel m_model;
    bool m_expanded = false;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_column = nullptr;
    QToolButton* m_toggle = nullptr;
    RecentReportsListView* m_recentActivity = nullptr;
};

} // namespace kestrovel

#pragma once

// The menu-bar popover: one column drawn from a MenuBarPopoverModel. It only
// shows; every command leaves through a signal to whoever binds it to the
// service container.

#include "app/MenuBarPopoverModel.h"

#include <QWidget>

#include <array>
#include <functional>
#include <vector>

class QPushButton;
class QScrollArea;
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
    // The most the popover may take of its screen's height; beyond it the
    // column scrolls above a bottom row that always shows. 0: no limit.
    void setAvailableHeight(int height);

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
    // The column's children, top to bottom. A child the model leaves out has
    // no widget at all.
    enum Child {
        header,
        banner,
        status,
        skipExplanation,
        historyLine,
        briefPreview,
        wasThisRight,
        lastCheck,
        schedulerWarning,
        topDivider,
        nextDailyCheck,
        sources,
        whatMatters,
        recentActivityToggle,
        recentActivity,
        testModeBanner,
        fixAccess,
        actionRow,
        refusal,
        allowance,
        childCount
    };

    void present(const MenuBarPopoverModel& m, const MenuBarPopoverModel* shown);
    QWidget* place(Child child, bool wanted, const std::function<QWidget*()>& make, Qt::Alignment align = {});
    void remove(Child child);
    void showText(Child child, const std::optional<std::string>& text, const std::function<QWidget*()>& make);
    void showActionRow(const std::vector<PopoverControl>& controls);
    void showBottomRow(bool paused);
    void showExpansion();
    void fitHeight();

    MenuBarPopoverModel m_model;
    bool m_built = false;
    bool m_expanded = false;
    int m_availableHeight = 0;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_content = nullptr;
    QWidget* m_bottomRow = nullptr;
    QVBoxLayout* m_column = nullptr;
    std::array<QWidget*, childCount> m_children{};
    std::vector<QPushButton*> m_actions;
    QToolButton* m_toggle = nullptr;
    RecentReportsListView* m_recentActivity = nullptr;
};

} // namespace kestrovel

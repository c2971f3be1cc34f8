#pragma once

#include "settings/SettingsPane.h"
#include "settings/ViewDispatch.h"
#include "settings/views/ConnectionsPane.h"

#include <QWidget>

#include <functional>
#include <memory>

class QListWidget;
class QVBoxLayout;

namespace kestrovel {

class SettingsServices;
class ServicesSubscription;

// The settings window's content: the pane list in a sidebar and the selected
// pane, made afresh at each selection. A pane requested through the services
// is selected and the request cleared.
class SettingsWindow final : public QWidget {
    Q_OBJECT
public:
    // What the onboarding part of the application draws inside this window:
    // the Feedback pane (made afresh at each selection, like every pane) and
    // the Connections pane's optional Calendar and Contacts sheet.
    struct Hosted {
        std::function<QWidget*()> feedbackPane;
        ConnectionsPane::OptionalContextPresenter optionalContext;
    };

    SettingsWindow(SettingsServices& services, ViewDispatch dispatch, Hosted hosted = {}, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    SettingsPane shownPane() const { return m_selection.shownPane(); }
    QWidget* currentPane() const { return m_current; }
    QListWidget* sidebar() const { return m_sidebar; }
    void select(SettingsPane pane);
    void takeRequest();
    // New content, as when the window is opened again after being closed:
    // Connections selected and its pane made anew.
    void startAfresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showPane();
    QWidget* makePane(SettingsPane pane);

    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    Hosted m_hosted;
    SettingsSelection m_selection;
    std::vector<SettingsPane> m_visible;
    QListWidget* m_sidebar = nullptr;
    QVBoxLayout* m_detail = nullptr;
    QWidget* m_current = nullptr;
    std::unique_ptr<ServicesSubscription> m_subscription;
    bool m_syncing = false;
};

} // namespace kestrovel

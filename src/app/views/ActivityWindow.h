#pragma once

// The "activity" window: one screen at a time, chosen by the container's
// route: sign-in, delivery help, the run history, or one run's details. It
// closes itself whenever the route is cleared.

#include "app/ActivityWindowModel.h"
#include "app/ChannelNaming.h"
#include "onboarding/SystemSettings.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

class BriefFeedbackController;
class RecentReportsListView;

// The published values the window reads.
struct ActivityWindowInputs {
    std::optional<ActivityRoute> route;
    bool signingIn = false;
    std::optional<std::string> authErrorMessage;
    std::vector<HeartbeatRun> recentRuns;
    bool resending = false;
    std::optional<std::string> resendError;
    bool isPaused = false;
    std::string userIMessageHandle;
};

class ActivityWindow : public QWidget {
    Q_OBJECT
public:
    using FeedbackFactory = std::function<std::shared_ptr<BriefFeedbackController>(const HeartbeatRun&)>;

    ActivityWindow(ChannelNaming naming, FeedbackFactory feedback, QWidget* parent = nullptr);

    // Redraws for new values; a route that changed to absent closes the window.
    void setInputs(const ActivityWindowInputs& inputs);
    ActivityScreen screen() const { return m_screen; }

signals:
    // The window's own actions; whoever binds them clears the route.
    void closeCompanionRequested();
    void cancelSignInRequested();
    void beginSignInRequested();
    void openMessagesRequested();
    void resendRequested(const QString& runID);
    void editDestinationRequested();
    void runClicked(const QString& runID);
    void showMoreClicked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    QWidget* signInScreen();
    QWidget* deliveryHelpScreen(const std::string& runID);
    QWidget* historyScreen();

    ChannelNaming m_naming;
    FeedbackFactory m_feedback;
    ActivityWindowInputs m_inputs;
    // The desktop has no handler for the Messages and privacy-settings
    // addresses the troubleshooting form opens: they are logged.
    RecordingWorkspace m_workspace;
    ActivityWindowModel::RouteWatcher m_watcher{false};
    bool m_seen = false;
    ActivityScreen m_screen = ActivityScreen::closeHint;
    QWidget* m_content = nullptr;
    QPointer<RecentReportsListView> m_history;
    // Hidden since the screen was built: it is built again when shown.
    bool m_staleOnShow = false;
};

} // namespace kestrovel

#pragma once

// The settings window's feedback page: the message editor with its counter,
// the editable log preview, the status line and the buttons. The send and
// the log read run off the UI thread.

#include "foundation/BuildMode.h"
#include "onboarding/FeedbackPaneModel.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QProgressBar;

namespace kestrovel {

class AppServices;
class UiTaskRunner;

class FeedbackPane final : public QWidget {
    Q_OBJECT
public:
    struct Services {
        // Sends one report (a fresh client each time); throws FeedbackClientError.
        std::function<FeedbackClient::Response(const FeedbackClient::Request&)> send;
        // The last lines of today's log.
        std::function<std::string()> readExcerpt;
        std::string appVersion;
        std::string buildMode;
    };

    // Bound to the application's container: reports go out through its
    // session (a fresh client over the server address at send time), the
    // excerpt comes from this application's log folder. The version is
    // "<short version>+<build number>"; the mode is the build's raw value.
    static Services servicesFor(std::weak_ptr<AppServices> services, std::string appVersion, BuildMode buildMode);

    FeedbackPane(Services services, UiTaskRunner& runner, QWidget* parent = nullptr);
    ~FeedbackPane() override;

    FeedbackPaneModel& model() { return m_model; }
    QPlainTextEdit* messageEditor() const { return m_message; }
    QPlainTextEdit* excerptEditor() const { return m_excerpt; }
    QPushButton* sendButton() const { return m_send; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* retryButton() const { return m_retry; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* counterLabel() const { return m_counter; }
    // Refreshes every control from the model.
    void render();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void submit();
    void loadExcerpt(std::uint64_t ticket);

    Services m_services;
    UiTaskRunner& m_runner;
    FeedbackPaneModel m_model;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QPlainTextEdit* m_message = nullptr;
    QLabel* m_placeholder = nullptr;
    QLabel* m_counter = nullptr;
    QToolButton* m_logToggle = nullptr;
    QWidget* m_logBox = nullptr;
    QPlainTextEdit* m_excerpt = nullptr;
    QProgressBar* m_busy = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_retry = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_send = nullptr;
    bool m_rendering = false;
};

} // namespace kestrovel

/*
 * Builds the feedback form's widgets and keeps them in step with a FeedbackPaneModel, which holds
 * the message, log excerpt, status and button states. User edits go into the model, and render()
 * copies the model back into every widget; m_rendering marks those programmatic writes so the
 * text-change handlers ignore them. Reading the log excerpt and sending run through the task
 * runner, each tagged with a ticket from the model. Their continuations act only while m_alive
 * still holds true. servicesFor builds the send and excerpt functions around a weakly held
 * application container.
 */
#include "onboarding/views/FeedbackPane.h"

#include "onboarding/AppServicesOnboarding.h"
#include "onboarding/FeedbackLogReader.h"
#include "onboarding/OnboardingServices.h"
#include "onboarding/views/ViewKit.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace viewkit;

// The container is held weakly, so a send after it is gone throws a transport error instead of
// reaching it. The excerpt reader needs no container: it reads the model's fixed line count from
// FeedbackLogReader's default base.
FeedbackPane::Services FeedbackPane::servicesFor(std::weak_ptr<AppServices> services, std::string appVersion,
                                                 BuildMode buildMode) {
    Services out;
    out.send = [services](const FeedbackClient::Request& request) -> FeedbackClient::Response {
        const auto container = services.lock();
        if (!container) throw FeedbackClientError::transport("the application is shutting down");
        return AppServicesOnboarding::feedbackSender(*container)(request);
    };
    out.readExcerpt = [] {
        return FeedbackLogReader::lastLines(FeedbackPaneModel::logExcerptLineCount,
                                            FeedbackLogReader::defaultBaseURL());
    };
    out.appVersion = std::move(appVersion);
    out.buildMode = std::string(rawValue(buildMode));
    return out;
}

FeedbackPane::FeedbackPane(Services services, UiTaskRunner& runner, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_runner(runner),
      m_model(m_services.appVersion, m_services.buildMode) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);

    column->addWidget(label("Help make it better.", Tone::primary, 1.2, QFont::Medium));
    column->addWidget(label("What happened, and what did you expect?", Tone::secondary));
    column->addWidget(label("What happened?", Tone::primary, 1.0, QFont::Medium));

    m_message = new QPlainTextEdit;
    m_message->setMinimumHeight(120);
    // The placeholder is a label placed on the editor's viewport and ignores the mouse, so clicks
    // still reach the editor; render() shows it only when the model asks.
    m_placeholder = label("What happened? What did you expect?", Tone::tertiary);
    m_placeholder->setParent(m_message->viewport());
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_placeholder->move(4, 4);
    m_placeholder->setWordWrap(false);
    m_placeholder->adjustSize();
    column->addWidget(m_message);
    m_counter = label("", Tone::tertiary);
    m_counter->setAlignment(Qt::AlignRight);
    m_counter->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    column->addWidget(m_counter);

    m_logToggle = new QToolButton;
    m_logToggle->setText(q(FeedbackPaneModel::logPreviewLabel()));
    m_logToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_logToggle->setArrowType(Qt::RightArrow);
    m_logToggle->setAutoRaise(true);
    QFont toggleFont = m_logToggle->font();
    toggleFont.setWeight(QFont::Medium);
    m_logToggle->setFont(toggleFont);
    column->addWidget(m_logToggle, 0, Qt::AlignLeft);
    m_logBox = new QWidget;
    auto* logColumn = new QVBoxLayout(m_logBox);
    logColumn->setContentsMargins(0, 0, 0, 0);
    logColumn->addWidget(label("Already redacted at write time. Edit before sending if anything looks sensitive.",
                               Tone::tertiary, 0.85));
    m_excerpt = new QPlainTextEdit;
    m_excerpt->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_excerpt->setMinimumHeight(140);
    m_excerpt->setLineWrapMode(QPlainTextEdit::NoWrap);
    logColumn->addWidget(m_excerpt);
    column->addWidget(m_logBox);

    auto* statusRow = new QHBoxLayout;
    m_busy = new QProgressBar;
    // A range of 0 to 0 makes the bar an indeterminate busy indicator.
    m_busy->setRange(0, 0);
    m_busy->setMaximumWidth(60);
    m_busy->setMaximumHeight(10);
    statusRow->addWidget(m_busy);
    m_status = label("");
    statusRow->addWidget(m_status, 1);
    m_retry = new QPushButton("Retry");
    statusRow->addWidget(m_retry);
    column->addLayout(statusRow);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton("Cancel");
    m_send = new QPushButton("Send Feedback");
    m_send->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_send);
    column->addLayout(buttons);
    column->addStretch(1);

    connect(m_message, &QPlainTextEdit::textChanged, this, [this] {
        // Writes made by render() or by this handler itself run under m_rendering, so they are not
        // fed back into the model as typing.
        if (m_rendering) return;
        const std::string typed = m_message->toPlainText().toStdString();
        m_model.setMessage(typed);
        if (m_model.message() != typed) {
            // Over the limit: the editor shows what the model kept.
            m_rendering = true;
            m_message->setPlainText(q(m_model.message()));
            // setPlainText resets the cursor, so it is moved back to the end for typing to
            // continue there.
            m_message->moveCursor(QTextCursor::End);
            m_rendering = false;
        }
        render();
    });
    connect(m_excerpt, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_rendering) m_model.setLogExcerpt(m_excerpt->toPlainText().toStdString());
    });
    connect(m_logToggle, &QToolButton::clicked, this, [this] {
        m_model.setLogExpanded(!m_model.logExpanded());
        render();
    });
    connect(m_send, &QPushButton::clicked, this, [this] { submit(); });
    connect(m_retry, &QPushButton::clicked, this, [this] { submit(); });
    // Ctrl+Return submits like Send; submit() returns at once when the model will not begin a
    // submission, so the shortcut needs no enabled check of its own.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    connect(shortcut, &QShortcut::activated, this, [this] { submit(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_model.isCancelDisabled()) return;
        // resetForm hands back a ticket for a fresh excerpt load, so cancelling clears the form
        // and reads the log again.
        loadExcerpt(m_model.resetForm());
        render();
    });
    render();
}

// Clearing the flag makes any continuation still queued on the runner return without touching this
// widget.
FeedbackPane::~FeedbackPane() {
    *m_alive = false;
}

void FeedbackPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The excerpt is read when the pane is shown, and only when the model hands out a ticket for a
    // load it still needs.
    if (auto ticket = m_model.excerptLoadIfNeeded()) loadExcerpt(*ticket);
}

// The text is read on the worker into a shared string that both closures keep alive. The ticket
// travels back with it, so the model can match the result to the load that asked for it. With no
// reader, the text stays empty.
void FeedbackPane::loadExcerpt(std::uint64_t ticket) {
    auto text = std::make_shared<std::string>();
    std::weak_ptr<bool> alive = m_alive;
    auto read = m_services.readExcerpt;
    m_runner.run(
        [read, text] {
            if (read) *text = read();
        },
        [this, alive, ticket, text] {
            // expired() covers the flag already freed; the value check covers the destructor
            // having cleared it first.
            if (alive.expired() || !*alive.lock()) return;
            m_model.excerptLoaded(ticket, *text);
            render();
        });
}

void FeedbackPane::submit() {
    // beginSubmit yields nothing when the model will not start a send; otherwise it returns the
    // request and its ticket. The render that follows shows the model's new state before the work
    // starts.
    auto submission = m_model.beginSubmit();
    if (!submission) return;
    render();
    struct Outcome {
        std::optional<FeedbackClient::Response> response;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto send = m_services.send;
    std::weak_ptr<bool> alive = m_alive;
    const auto ticket = submission->ticket;
    m_runner.run(
        [send, request = submission->request, outcome] {
            // Any exception from send is kept in the outcome rather than escaping the worker, so
            // submitFinished receives either the response or the error.
            try {
                outcome->response = send(request);
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, alive, ticket, outcome] {
            if (alive.expired() || !*alive.lock()) return;
            m_model.submitFinished(ticket, outcome->response, outcome->error);
            // On success, a one-shot timer owned by this widget waits successDisplaySeconds (2.5
            // would become 2500 ms). It then renders only if the model says that ticket's success
            // display has elapsed.
            if (m_model.status() == FeedbackPaneModel::Status::success) {
                QTimer::singleShot(static_cast<int>(FeedbackPaneModel::successDisplaySeconds * 1000), this,
                                   [this, ticket] {
                                       if (m_model.successDisplayElapsed(ticket)) render();
                                   });
            }
            render();
        });
}

// Texts are written only when they differ, and under m_rendering, so rendering neither resets the
// cursor needlessly nor triggers the change handlers. Visibility, colours and enabled states all
// follow from the model.
void FeedbackPane::render() {
    m_rendering = true;
    if (m_message->toPlainText().toStdString() != m_model.message()) m_message->setPlainText(q(m_model.message()));
    if (m_excerpt->toPlainText().toStdString() != m_model.logExcerpt())
        m_excerpt->setPlainText(q(m_model.logExcerpt()));
    m_rendering = false;

    m_placeholder->setVisible(m_model.showsPlaceholder());
    m_counter->setText(q(m_model.counterText()));
    QPalette p = m_counter->palette();
    QColor c = palette().color(QPalette::WindowText);
    // The counter turns red at the limit; otherwise it uses the window text colour at 42% opacity.
    if (m_model.counterAtLimit())
        c = QColor(0xd7, 0x26, 0x1e);
    else
        c.setAlphaF(0.42);
    p.setColor(QPalette::WindowText, c);
    m_counter->setPalette(p);

    m_logToggle->setArrowType(m_model.logExpanded() ? Qt::DownArrow : Qt::RightArrow);
    m_logBox->setVisible(m_model.logExpanded());

    using Status = FeedbackPaneModel::Status;
    const Status s = m_model.status();
    m_busy->setVisible(s == Status::sending);
    m_status->setVisible(s != Status::idle);
    m_status->setText(breakable(q(m_model.statusText())));
    QPalette sp = m_status->palette();
    QColor sc = palette().color(QPalette::WindowText);
    // Red for failure, green for success, and the text colour at 62% opacity while sending; plain
    // otherwise.
    if (s == Status::failure) sc = QColor(0xd7, 0x26, 0x1e);
    if (s == Status::success) sc = QColor(0x1f, 0x8a, 0x3b);
    if (s == Status::sending) sc.setAlphaF(0.62);
    sp.setColor(QPalette::WindowText, sc);
    m_status->setPalette(sp);
    m_retry->setVisible(m_model.showsRetry());
    m_cancel->setEnabled(!m_model.isCancelDisabled());
    m_send->setEnabled(!m_model.isSendDisabled());
}

} // namespace kestrovel

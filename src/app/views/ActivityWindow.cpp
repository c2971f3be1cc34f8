/*
 * Shows one screen at a time inside a window sized to it, picked by ActivityWindowModel::screenFor
 * from the published route, and turns each screen's buttons into the window's signals. setInputs
 * stores every publication and decides whether the current screen must be torn down and built
 * again. rebuild does that rebuilding: it deletes the old content widget and asks one of the
 * screen builders for a new one. A route watcher, armed by the first publication, closes the
 * window whenever its update reports true. showEvent and hideEvent track visibility so that a
 * screen left standing while hidden is rebuilt when the window next appears.
 */
#include "app/views/ActivityWindow.h"

#include "app/RecentReportsListModel.h"
#include "app/views/FloatingWindowAnchor.h"
#include "app/views/RecentReportsListView.h"
#include "app/views/RunDetailView.h"
#include "onboarding/views/IMessageTroubleshootingView.h"
#include "uikit/views/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

namespace kestrovel {

using ViewStyle::Text;
using ViewStyle::Tone;

namespace {

// Headings of the sign-in, delivery-help and history screens all come from here: a bold
// second-level title label named "title".
QLabel* titleLabel(const std::string& text) {
    auto* l = ViewStyle::label(text, Text::title2);
    l->setFont(ViewStyle::font(Text::title2, true));
    l->setObjectName("title");
    return l;
}

// Creates a screen widget whose column has a 24-pixel margin and returns that column through the
// reference parameter. A height of zero or less fixes only the width, so the screen grows with its
// content: sign-in and delivery help pass 0, and history passes 500.
QWidget* screenFrame(int spacing, int width, int height, QVBoxLayout*& column) {
    auto* screen = new QWidget;
    if (height > 0)
        screen->setFixedSize(width, height);
    else
        screen->setFixedWidth(width);
    column = new QVBoxLayout(screen);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(spacing);
    return screen;
}

// Both the main Return key and the keypad Enter key click the button while the window holding
// owner is active. The shortcuts are children of owner, so they are deleted with the screen.
void returnClicks(QWidget* owner, QPushButton* button) {
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), owner);
        QObject::connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
    }
}

} // namespace

// The outer layout has no margin and a fixed-size constraint, so the window takes exactly the size
// of whichever screen rebuild puts in it. No screen exists until the first setInputs, which always
// rebuilds because m_content is still null.
ActivityWindow::ActivityWindow(ChannelNaming naming, FeedbackFactory feedback, QWidget* parent)
    : QWidget(parent), m_naming(std::move(naming)), m_feedback(std::move(feedback)) {
    setObjectName("activityWindow");
    setWindowTitle(QStringLiteral("Kestrovel"));
    FloatingWindowAnchor::attach(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSizeConstraint(QLayout::SetFixedSize);
}

void ActivityWindow::setInputs(const ActivityWindowInputs& inputs) {
    const bool present = inputs.route.has_value();
    // The first publication only arms the watcher with whether a route is present, so it can never
    // close the window.
    if (!m_seen) {
        m_watcher = ActivityWindowModel::RouteWatcher(present);
        m_seen = true;
    } else if (m_watcher.update(present)) {
        m_inputs = inputs;
        close();
        return;
    }
    // The old inputs are kept in previous so that each on-screen case below can compare what it
    // shows before and after.
    const ActivityWindowInputs previous = std::exchange(m_inputs, inputs);
    // Off screen nothing is being looked at: the next appearance starts fresh.
    if (!m_content || !isVisible() || ActivityWindowModel::screenFor(inputs.route) != m_screen) return rebuild();
    // On screen, a publication that changes nothing the screen shows (the
    // history reload publishes every 2 s) must leave the user's scroll
    // position, focus and selection alone.
    switch (m_screen) {
    // The close hint's text does not depend on the inputs, so it is left as it is.
    case ActivityScreen::closeHint:
        return;
    // Only the two fields the sign-in model reads are compared, through the model's equality.
    case ActivityScreen::signIn:
        if (SignInScreenModel::make(previous.signingIn, previous.authErrorMessage) !=
            SignInScreenModel::make(inputs.signingIn, inputs.authErrorMessage))
            rebuild();
        return;
    case ActivityScreen::deliveryHelp: {
        auto help = [](const ActivityWindowInputs& in) {
            return DeliveryHelpModel::make(in.route->runID, in.recentRuns, in.resending, in.isPaused, in.resendError);
        };
        // A new run, a new destination handle or any change in the help model rebuilds. The handle
        // is compared on its own because the troubleshooting form reads it straight from m_inputs,
        // not through the model.
        if (previous.route->runID != inputs.route->runID || previous.userIMessageHandle != inputs.userIMessageHandle ||
            help(previous) != help(inputs))
            rebuild();
        return;
    }
    case ActivityScreen::runHistory:
        // The history list gets its new model in place and the screen is not rebuilt, so the
        // scroll area keeps its position. m_history is a QPointer, so it is null once the list's
        // screen has been deleted.
        if (m_history) m_history->setModel(RecentReportsListModel::make(inputs.recentRuns, std::nullopt));
        return;
    case ActivityScreen::runDetail:
        // The detail shows the copy handed over with the route, not the
        // history's later state; the feedback controls keep theirs while
        // the same copy stays on screen.
        if (*previous.route->run != *inputs.route->run) rebuild();
        return;
    }
}

void ActivityWindow::showEvent(QShowEvent* event) {
    // Shown again without a publication in between (the route stayed set):
    // the run detail's feedback controls start over as on any appearance.
    if (m_staleOnShow) rebuild();
    QWidget::showEvent(event);
}

void ActivityWindow::hideEvent(QHideEvent* event) {
    // The base handler runs first. The flag is then set only when the window is no longer visible,
    // and rebuild clears it again.
    QWidget::hideEvent(event);
    // Minimising hides spontaneously but the window stays open.
    if (!isVisible()) m_staleOnShow = true;
}

// The sign-in model of signingIn and authErrorMessage decides whether the continue note and the
// error text appear. It also sets the primary button's title and enabled state.
QWidget* ActivityWindow::signInScreen() {
    QVBoxLayout* column = nullptr;
    QWidget* screen = screenFrame(20, 440, 0, column);
    const auto m = SignInScreenModel::make(m_inputs.signingIn, m_inputs.authErrorMessage);
    column->addWidget(titleLabel(SignInScreenModel::title));
    column->addWidget(ViewStyle::label(SignInScreenModel::note, Text::body));
    if (m.showsContinueNote) {
        auto* note = ViewStyle::label(SignInScreenModel::continueNote, Text::body, Tone::secondary);
        note->setObjectName("continueNote");
        column->addWidget(note);
    }
    if (m.errorText) {
        auto* error = ViewStyle::wrappingLabel(*m.errorText, Text::body, Tone::error);
        error->setObjectName("errorText");
        column->addWidget(error);
    }
    auto* row = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), screen);
    cancel->setObjectName("cancel");
    // Cancel emits two signals in this order: the sign-in is cancelled first, then the companion
    // is asked to close.
    connect(cancel, &QPushButton::clicked, this, [this] {
        emit cancelSignInRequested();
        emit closeCompanionRequested();
    });
    auto* primary = new QPushButton(ViewStyle::q(m.primaryTitle), screen);
    primary->setObjectName("primary");
    primary->setEnabled(m.primaryEnabled);
    primary->setDefault(true);
    connect(primary, &QPushButton::clicked, this, &ActivityWindow::beginSignInRequested);
    row->addWidget(cancel);
    row->addWidget(primary);
    // The trailing stretch keeps both buttons at the left of the row.
    row->addStretch(1);
    column->addLayout(row);
    return screen;
}

// One of two bodies fills the screen: an unconfirmed delivery gets its own title, note and three
// buttons, and every other state embeds the troubleshooting form. The paused note and the error
// text follow either body when the model asks for them.
QWidget* ActivityWindow::deliveryHelpScreen(const std::string& runID) {
    QVBoxLayout* column = nullptr;
    QWidget* screen = screenFrame(14, 470, 0, column);
    const auto m = DeliveryHelpModel::make(runID, m_inputs.recentRuns, m_inputs.resending, m_inputs.isPaused,
                                           m_inputs.resendError);
    // The run id is converted once and captured by value in the resend lambdas, so they do not
    // depend on runID's storage after this call returns.
    const QString id = ViewStyle::q(runID);
    if (m.unconfirmed) {
        column->addWidget(titleLabel(DeliveryHelpModel::unconfirmedTitle));
        column->addWidget(ViewStyle::label(DeliveryHelpModel::unconfirmedNote, Text::body));
        auto* open = new QPushButton(QStringLiteral("Open Messages"), screen);
        open->setObjectName("openMessages");
        connect(open, &QPushButton::clicked, this, &ActivityWindow::openMessagesRequested);
        auto* resend = new QPushButton(QStringLiteral("Resend anyway"), screen);
        resend->setObjectName("resendAnyway");
        resend->setEnabled(m.resendEnabled);
        connect(resend, &QPushButton::clicked, this, [this, id] { emit resendRequested(id); });
        auto* done = new QPushButton(QStringLiteral("Done"), screen);
        done->setObjectName("done");
        connect(done, &QPushButton::clicked, this, &ActivityWindow::closeCompanionRequested);
        // The three buttons stack left-aligned in the order open, resend, done.
        for (auto* b : {open, resend, done})
            column->addWidget(b, 0, Qt::AlignLeft);
    } else {
        IMessageTroubleshootingView::Config cfg;
        cfg.retrying = m.retrying;
        cfg.destination = m_inputs.userIMessageHandle;
        cfg.retryLabel = DeliveryHelpModel::retryLabel;
        cfg.skipLabel = DeliveryHelpModel::skipLabel;
        cfg.onRetry = [this, id] { emit resendRequested(id); };
        cfg.onSkip = [this] { emit closeCompanionRequested(); };
        cfg.onEdit = [this] { emit editDestinationRequested(); };
        // The form gets m_workspace for the addresses it opens.
        auto* form = new IMessageTroubleshootingView(cfg, m_workspace, screen);
        form->setObjectName("troubleshooting");
        // The screen's own margin places the form: its rows start where the
        // screen's other rows do.
        form->layout()->setContentsMargins(0, 0, 0, 0);
        form->retryButton()->setObjectName("retry");
        form->skipButton()->setObjectName("skip");
        column->addWidget(form);
    }
    if (m.showsPausedNote) {
        auto* paused = ViewStyle::label(DeliveryHelpModel::pausedNote, Text::body, Tone::secondary);
        paused->setObjectName("pausedNote");
        column->addWidget(paused);
    }
    if (m.errorText) {
        auto* error = ViewStyle::wrappingLabel(*m.errorText, Text::body, Tone::error);
        error->setObjectName("errorText");
        column->addWidget(error);
    }
    return screen;
}

// The history screen alone has a fixed height, 520 by 500. Its list scrolls with the vertical bar
// always shown and no horizontal bar, and the holder's 12-pixel right margin keeps the rows clear
// of the bar.
QWidget* ActivityWindow::historyScreen() {
    QVBoxLayout* column = nullptr;
    QWidget* screen = screenFrame(16, 520, 500, column);
    column->addWidget(titleLabel(ActivityWindowModel::historyTitle));
    auto* scroll = new QScrollArea(screen);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* holder = new QWidget(scroll);
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 0, 12, 0);
    auto* list = new RecentReportsListView(holder);
    // The list is remembered so that setInputs can hand it new models without rebuilding the
    // screen.
    m_history = list;
    list->setObjectName("history");
    list->setModel(RecentReportsListModel::make(m_inputs.recentRuns, std::nullopt));
    connect(list, &RecentReportsListView::runClicked, this, &ActivityWindow::runClicked);
    connect(list, &RecentReportsListView::showMoreClicked, this, &ActivityWindow::showMoreClicked);
    holderColumn->addWidget(list);
    // The stretch below the list keeps a short list at the top of the resizable holder.
    holderColumn->addStretch(1);
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);
    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), screen);
    done->setObjectName("done");
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &ActivityWindow::closeCompanionRequested);
    // Return and Enter also click Done through window shortcuts owned by the screen.
    returnClicks(screen, done);
    bar->addWidget(done);
    column->addLayout(bar);
    return screen;
}

// Deleting the current content also deletes every widget and shortcut it owns and drops their
// connections. The screen for the stored route is then built and added to the outer layout.
void ActivityWindow::rebuild() {
    delete m_content;
    m_content = nullptr;
    // Once the flag is cleared, a later appearance rebuilds only if the window is hidden again
    // first.
    m_staleOnShow = false;
    // m_screen is set before building, so setInputs compares later publications against the screen
    // actually shown.
    m_screen = ActivityWindowModel::screenFor(m_inputs.route);
    switch (m_screen) {
    case ActivityScreen::closeHint: {
        auto* hint = ViewStyle::label(ActivityWindowModel::closeHintText, Text::body);
        hint->setObjectName("closeHint");
        // The hint stays on one line and carries its own 24-pixel margin, the same margin the
        // screen frames use.
        hint->setWordWrap(false);
        hint->setContentsMargins(24, 24, 24, 24);
        m_content = hint;
        break;
    }
    case ActivityScreen::signIn:
        m_content = signInScreen();
        break;
    case ActivityScreen::deliveryHelp:
        m_content = deliveryHelpScreen(m_inputs.route->runID);
        break;
    case ActivityScreen::runHistory:
        m_content = historyScreen();
        break;
    case ActivityScreen::runDetail: {
        const HeartbeatRun& run = *m_inputs.route->run;
        auto model = RunDetailModel::make(run, m_naming);
        // Feedback controls are made only when the model shows brief feedback and a factory was
        // given; otherwise the view gets null. Every rebuild calls the factory again, which gives
        // the detail fresh controls.
        auto* detail = new RunDetailView(model, model.showsBriefFeedback && m_feedback ? m_feedback(run) : nullptr);
        // "Done" closes the window and leaves the route as it is.
        connect(detail, &RunDetailView::doneClicked, this, &QWidget::close);
        m_content = detail;
        break;
    }
    }
    // Reparenting makes the window own the content, so the next rebuild's delete also removes it
    // from the layout.
    m_content->setParent(this);
    layout()->addWidget(m_content);
    // A widget added to an already visible parent stays hidden until it is shown, hence the
    // explicit show.
    m_content->show();
}

} // namespace kestrovel

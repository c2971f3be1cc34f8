/*
 * Turns OnboardingWizardModel into a fixed-size window with a header of step titles, a scroll area
 * holding notices and the current step's screen, and a footer of buttons. The constructor
 * registers render as the model's change callback, so every model change tears down and rebuilds
 * the header, content and footer, and the destructor unregisters it. Each render ends in
 * presentPending, which shows at most one modal alert or sheet the model asks for and tracks it in
 * m_presented. Show and hide events that are not spontaneous tell the model the window appeared or
 * went away, and hiding also drops any open dialog.
 */
#include "onboarding/views/OnboardingWizardView.h"

#include "foundation/AppConfig.h"
#include "onboarding/SystemSettings.h"
#include "onboarding/views/IMessageTroubleshootingView.h"
#include "onboarding/views/ViewKit.h"
#include "sources/MessagesSender.h"
#include "uikit/views/ViewStyle.h"
#include "uikit/views/Wordmark.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kestrovel {

using namespace viewkit;
using Phase = TestDeliveryState::Phase;

namespace {

// Gives every screen the same padded column. Top alignment keeps short screens at the top of the
// scroll area instead of centring them.
QVBoxLayout* column(QWidget* w) {
    auto* c = new QVBoxLayout(w);
    c->setContentsMargins(24, 16, 24, 16);
    c->setSpacing(10);
    c->setAlignment(Qt::AlignTop);
    return c;
}

// The button is the context object of the connection, so the action goes away with the button when
// a render deletes it.
QPushButton* pushButton(const std::string& text, std::function<void()> action, bool enabled = true) {
    auto* b = new QPushButton(q(text));
    b->setEnabled(enabled);
    QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
    return b;
}

// Word wrap is off so the value stays on one line, pushed right by the stretch.
QWidget* valueRow(const std::string& name, const std::string& value) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(label(name));
    row->addStretch(1);
    auto* v = label(value, Tone::secondary);
    v->setWordWrap(false);
    row->addWidget(v);
    return w;
}

// Widgets go through deleteLater, not delete, because one of them may be the button whose click
// caused this render. The layout items themselves, including stretches, are freed at once.
void clearLayout(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
}

} // namespace

OnboardingWizardView::OnboardingWizardView(OnboardingWizardModel& model, Workspace& workspace,
                                           std::vector<LegalLink> legalLinks, QWidget* parent)
    : QWidget(parent), m_model(model), m_workspace(workspace), m_legalLinks(std::move(legalLinks)) {
    // The size is fixed, so long content scrolls vertically in m_scroll; horizontal scrolling is
    // turned off below.
    setFixedSize(640, 600);
    setWindowTitle("Onboarding");
    setAutoFillBackground(true);
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    auto* headerBox = new QWidget;
    m_header = new QHBoxLayout(headerBox);
    m_header->setContentsMargins(24, 12, 24, 12);
    frame->addWidget(headerBox);
    frame->addWidget(divider());
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame->addWidget(m_scroll, 1);
    frame->addWidget(divider());
    auto* footerBox = new QWidget;
    m_footer = new QHBoxLayout(footerBox);
    m_footer->setContentsMargins(24, 12, 24, 12);
    frame->addWidget(footerBox);
    // Registering the callback and rendering once fills the window before it is first shown. From
    // then on, every model change rebuilds it.
    m_model.setOnChange([this] { render(); });
    render();
}

OnboardingWizardView::~OnboardingWizardView() {
    // Cleared so the model never calls render on a destroyed view.
    m_model.setOnChange({});
}

// Minimising and restoring the window (spontaneous events) neither closes
// nor reopens its content.
void OnboardingWizardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Calls to restoreOnAppear come only from explicit shows.
    if (!event->spontaneous()) m_model.restoreOnAppear();
}

void OnboardingWizardView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising sends a spontaneous hide, which leaves any alert and the model's state alone.
    if (event->spontaneous()) return;
    // The dialog is dropped before the model hears of the hide, so its answered callback cannot
    // run against content that is going away.
    dismissPresented();
    m_model.disappeared();
}

// An alert or sheet is part of the window's content and goes with it,
// unanswered: a window of its own would stay on screen after the wizard has
// closed, its "Try again" or "Relaunch" still live for content that is gone,
// and nothing else could be presented until someone answered it.
void OnboardingWizardView::dismissPresented() {
    if (QDialog* dialog = m_presented.data()) {
        // m_presented is cleared first so presentPending may present again at once.
        m_presented.clear();
        // Cutting the finished connection means the dialog's answered callback never runs; it is
        // closed unanswered.
        disconnect(dialog, nullptr, this, nullptr);
        dialog->hide();
        // hide does not close the dialog, so WA_DeleteOnClose never fires; deleteLater frees it
        // instead.
        dialog->deleteLater();
    }
}

// Until `dialog` is answered, nothing else is presented; `answered` runs once
// it has been, and may present the next.
void OnboardingWizardView::present(QDialog* dialog, std::function<void()> answered) {
    // open() is window-modal and returns at once. The finished connection below is the only way
    // the answer comes back.
    m_presented = dialog;
    connect(dialog, &QDialog::finished, this, [this, answered = std::move(answered)] {
        // m_presented is cleared before answered runs. Answered usually changes the model, which
        // renders and calls presentPending, and that would show nothing while m_presented still
        // pointed here.
        m_presented.clear();
        answered();
    });
    dialog->open();
}

// Buttons from earlier renders stay children until their deleteLater runs, so two "Switch account"
// buttons can exist at once. Every render marks the existing buttons "retired", and only the
// newest copy lacks the flag.
QPushButton* OnboardingWizardView::button(const QString& text) const {
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == text && !b->property("retired").toBool()) return b;
    return nullptr;
}

// Rebuilds the header, content and footer from the model on every change, then offers any pending
// alert or sheet.
void OnboardingWizardView::render() {
    // Header.
    clearLayout(m_header);
    for (const auto& h : m_model.header()) {
        auto* l = label(h.title, h.current ? Tone::primary : Tone::secondary, 0.85,
                        h.current ? QFont::DemiBold : QFont::Normal);
        l->setWordWrap(false);
        m_header->addWidget(l);
        // A stretch after each title spaces the step titles evenly across the header.
        m_header->addStretch(1);
    }

    // Content: notices, then the step's screen. The old screen may be the
    // sender of the signal that brought us here, so it goes later.
    const bool typing = m_destination && m_destination->hasFocus();
    // Every keystroke in the destination field reaches the model and rebuilds this screen. Focus
    // and cursor are saved so typing can continue. For example, after typing "a@b" with the cursor
    // at 3, the new field gets "a@b" from the draft and the cursor goes back to 3.
    const int cursor = m_destination ? m_destination->cursorPosition() : 0;
    // Marks every existing push button so that button() skips them while they wait for deletion.
    for (auto* b : findChildren<QPushButton*>())
        b->setProperty("retired", true);
    // Only deliveryScreen sets m_destination again, so on any other step the focus restore below
    // is skipped.
    m_destination = nullptr;
    // takeWidget hands ownership back, and deleteLater defers the delete because the old screen
    // may hold the sender that triggered this render.
    if (auto* old = m_scroll->takeWidget()) old->deleteLater();
    auto* content = new QWidget;
    auto* c = new QVBoxLayout(content);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(0);
    const auto notices = m_model.notices();
    // The notice box is added only when there are notices, so an empty list leaves no blank
    // padding.
    if (!notices.empty()) {
        auto* box = new QWidget;
        auto* nc = column(box);
        for (const auto& n : notices)
            nc->addWidget(label(n, Tone::secondary));
        c->addWidget(box);
    }
    switch (m_model.step()) {
    case OnboardingStep::welcome:
        c->addWidget(welcomeScreen());
        break;
    case OnboardingStep::delivery:
        c->addWidget(deliveryScreen());
        break;
    case OnboardingStep::permissions:
        c->addWidget(permissionsScreen());
        break;
    case OnboardingStep::test:
        c->addWidget(testScreen());
        break;
    case OnboardingStep::ready:
    // The ready and done steps share one screen.
    case OnboardingStep::done:
        c->addWidget(readyScreen());
        break;
    }
    c->addStretch(1);
    m_scroll->setWidget(content);
    // Restored only when the delivery screen is still showing and the field had focus before.
    if (typing && m_destination) {
        m_destination->setFocus();
        m_destination->setCursorPosition(cursor);
    }

    // Footer.
    clearLayout(m_footer);
    // The leading button, Back or Quit per the header comment, takes its text and enabled state
    // from the model.
    auto* leading = pushButton(
        m_model.leadingLabel(), [this] { m_model.leadingPressed(); }, m_model.leadingEnabled());
    m_footer->addWidget(leading);
    m_footer->addStretch(1);
    for (const auto& b : m_model.footerButtons()) {
        // Each footer button captures its own copy of the action, so a click triggers that
        // button's action even after the model's list changes.
        const auto action = b.action;
        auto* w = pushButton(
            b.label, [this, action] { m_model.trigger(action); }, b.enabled);
        // The prominent button becomes the default and answers Return.
        if (b.prominent) w->setDefault(true);
        m_footer->addWidget(w);
    }
    // Runs last, so any dialog opens over content that is already current.
    presentPending();
}

// Builds a fresh row on each call, because the welcome, delivery and test screens each need their
// own. Each link opens its address through Workspace.
QWidget* OnboardingWizardView::legalRow() {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    for (const auto& link : m_legalLinks) {
        auto* b = ViewStyle::linkButton(q(link.title));
        connect(b, &QPushButton::clicked, this, [this, url = link.url] { m_workspace.open(url); });
        row->addWidget(b);
    }
    row->addStretch(1);
    return w;
}

QWidget* OnboardingWizardView::welcomeScreen() {
    // The account parts are checked one by one, so signing-out, signed-in, signing-in and error
    // lines can show together.
    const auto account = m_model.welcomeAccount();
    auto* w = new QWidget;
    auto* c = column(w);
    c->addWidget(new Wordmark(24), 0, Qt::AlignLeft);
    c->addWidget(title("Your Mac, working for you."));
    c->addWidget(label("A small agent follows what matters in your communications and sends you a brief in Messages."));
    c->addWidget(label("One daily check. Two manual briefs."));
    c->addWidget(label("Free \u00B7 Powered by Uvel", Tone::primary, 1.0, QFont::DemiBold));
    c->addWidget(label("Message excerpts and selected bodies are processed by hosted services. Review Privacy and "
                       "Terms before continuing.",
                       Tone::secondary, 0.9));
    c->addWidget(legalRow());
    if (account.signingOut) {
        auto* row = new QHBoxLayout;
        auto* headline = label(SignOut::headline, Tone::primary, 1.0, QFont::DemiBold);
        headline->setWordWrap(false);
        row->addWidget(headline);
        auto* busy = new QProgressBar;
        // A range of 0 to 0 makes the bar an endless busy indicator.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setMaximumSize(60, 12);
        row->addWidget(busy, 0, Qt::AlignVCenter);
        row->addStretch(1);
        c->addLayout(row);
        c->addWidget(label(SignOut::detail, Tone::secondary));
    }
    if (account.signedInAs) {
        auto* row = new QHBoxLayout;
        row->addWidget(label(*account.signedInAs));
        row->addWidget(pushButton("Switch account", [this] { m_model.switchAccount(); }));
        row->addStretch(1);
        c->addLayout(row);
    }
    if (account.signingIn) {
        auto* row = new QHBoxLayout;
        auto* hint = label("Continue in your browser", Tone::secondary);
        hint->setWordWrap(false);
        row->addWidget(hint);
        row->addWidget(pushButton("Cancel sign-in", [this] { m_model.cancelSignIn(); }));
        row->addStretch(1);
        c->addLayout(row);
    }
    if (account.authError) c->addWidget(label(*account.authError, Tone::red));
    return w;
}

QWidget* OnboardingWizardView::deliveryScreen() {
    auto* w = new QWidget;
    auto* c = column(w);
    c->addWidget(title("Where should your brief arrive?", 1.3));
    c->addWidget(label("Use the email or phone number you use with Messages on this Mac.", Tone::secondary));
    m_destination = new QLineEdit(q(m_model.destinationDraft()));
    m_destination->setPlaceholderText("iMessage destination");
    m_destination->setMinimumWidth(320);
    // textEdited fires only for user edits, not for the setText a render does, so rebuilding the
    // field does not write the draft back.
    connect(m_destination, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_model.setDestinationDraft(text.toStdString()); });
    c->addWidget(m_destination);
    // The hint appears only when the model decides the draft needs it.
    if (m_model.showsDestinationHint())
        c->addWidget(label("Enter a complete email or a phone number with country code.", Tone::red, 0.85));
    c->addWidget(label(OnboardingWizardModel::deliveryDisclosure(), Tone::secondary, 0.9));
    c->addWidget(legalRow());
    auto* consent = new QCheckBox("I understand how my briefs are delivered.");
    // The checkbox reflects the model's stored answer, so it survives rebuilds.
    consent->setChecked(m_model.accepted());
    connect(consent, &QCheckBox::toggled, this, [this](bool on) { m_model.setAccepted(on); });
    c->addWidget(consent);
    return w;
}

QWidget* OnboardingWizardView::permissionsScreen() {
    auto* w = new QWidget;
    auto* c = column(w);
    c->addWidget(title("Connect the sources you use.", 1.3));
    c->addWidget(label("Allow access in macOS. Kestrovel checks that a source can actually be read.", Tone::secondary));

    auto* fda = new QGroupBox("Full Disk Access");
    auto* fc = new QVBoxLayout(fda);
    // One row per readable-source entry, its name on the left and its status on the right.
    for (const auto& [name, value] : m_model.sourceRows())
        fc->addWidget(valueRow(name, value));
    auto* fdaButtons = new QHBoxLayout;
    fdaButtons->addWidget(pushButton("Open Full Disk Access", [this] { m_model.openFullDiskAccess(); }));
    // The relaunch button appears only once the model reports checked().
    if (m_model.checked())
        fdaButtons->addWidget(
            pushButton("I changed access \u2014 relaunch\u2026", [this] { m_model.noteAccessChanged(); }));
    fdaButtons->addStretch(1);
    fc->addLayout(fdaButtons);
    c->addWidget(fda);

    auto* send = new QGroupBox("Send through Messages");
    auto* sc = new QVBoxLayout(send);
    sc->addWidget(valueRow("Automation", m_model.automationValue()));
    if (m_model.showsAutomationInstruction())
        sc->addWidget(label(OnboardingWizardModel::automationInstruction, Tone::primary, 0.9));
    sc->addWidget(pushButton("Open Automation settings", [this] { m_model.openAutomationSettings(); }), 0,
                  Qt::AlignLeft);
    c->addWidget(send);

    // A permission error and a relaunch error can both show at once.
    if (m_model.permissionError()) c->addWidget(label(*m_model.permissionError(), Tone::red, 0.85));
    if (m_model.relaunchError()) c->addWidget(label(*m_model.relaunchError(), Tone::red));
    c->addWidget(label("At least one communication source must be readable. Calendar and Contacts can be added after "
                       "setup.",
                       Tone::secondary, 0.85));
    return w;
}

QWidget* OnboardingWizardView::testScreen() {
    auto* w = new QWidget;
    auto* c = column(w);
    const auto& delivery = m_model.delivery();
    // The consent card stays on top of the test screen until the disclosure is accepted.
    if (!m_model.deliveryConsentAccepted()) {
        auto* card = new QGroupBox;
        auto* cc = new QVBoxLayout(card);
        cc->addWidget(label(OnboardingWizardModel::deliveryDisclosure(), Tone::primary, 0.9));
        cc->addWidget(legalRow());
        cc->addWidget(pushButton("I understand and agree", [this] { m_model.acceptDisclosure(); }), 0, Qt::AlignLeft);
        c->addWidget(card);
    }
    if (m_model.paused()) c->addWidget(label("Resume Kestrovel from the menu bar before sending a test."));
    c->addWidget(title(m_model.testTitle(), 1.3));
    // Each delivery phase gets its own body and buttons.
    switch (delivery.phase) {
    case Phase::idle:
        c->addWidget(label(m_model.testBody()));
        c->addWidget(pushButton("Delivery help", [this] { m_model.showDeliveryHelp(); }), 0, Qt::AlignLeft);
        break;
    case Phase::sending: {
        auto* bar = new QProgressBar;
        // A 0 to 0 range makes the bar an endless busy indicator while sending.
        bar->setRange(0, 0);
        bar->setMaximumWidth(200);
        c->addWidget(bar, 0, Qt::AlignLeft);
        c->addWidget(label(m_model.testBody()));
        break;
    }
    case Phase::awaitingReceipt:
    case Phase::confirmed: {
        c->addWidget(label(m_model.testBody()));
        auto* box = new QFrame;
        box->setFrameShape(QFrame::StyledPanel);
        box->setAutoFillBackground(true);
        QPalette p = box->palette();
        // The panel holding the test message's text is filled slightly darker than the window so
        // it stands apart from the labels around it.
        p.setColor(QPalette::Window, p.color(QPalette::Window).darker(106));
        box->setPalette(p);
        auto* bc = new QVBoxLayout(box);
        bc->addWidget(label(MessagesSender::onboardingTestBody));
        c->addWidget(box);
        c->addWidget(pushButton("It didn\u2019t arrive", [this] { m_model.showDeliveryHelp(); }), 0, Qt::AlignLeft);
        break;
    }
    case Phase::unknown: {
        c->addWidget(label(m_model.testBody()));
        auto* row = new QHBoxLayout;
        // Resend is disabled while the model is cancelling.
        row->addWidget(pushButton(
            "Resend test message", [this] { m_model.sendTest(); }, !m_model.cancelling()));
        row->addWidget(pushButton("Delivery help", [this] { m_model.showDeliveryHelp(); }));
        row->addStretch(1);
        c->addLayout(row);
        break;
    }
    case Phase::failed:
        c->addWidget(pushButton("Delivery help", [this] { m_model.showDeliveryHelp(); }), 0, Qt::AlignLeft);
        break;
    }
    // The destination cannot be changed while a test is sending.
    if (delivery.phase != Phase::sending)
        c->addWidget(pushButton("Change destination", [this] { m_model.changeDestination(); }), 0, Qt::AlignLeft);
    return w;
}

QWidget* OnboardingWizardView::readyScreen() {
    auto* w = new QWidget;
    auto* c = column(w);
    // Title, body, next check time and allowance text all come from the model.
    c->addWidget(title(m_model.readyTitle(), 1.3));
    c->addWidget(label(m_model.readyBody()));
    c->addWidget(valueRow("Next daily check", m_model.nextDailyCheckText()));
    c->addWidget(label("Your Mac must be awake. A missed check can catch up after wake.", Tone::secondary, 0.85));
    c->addWidget(label(m_model.allowanceText()));
    c->addWidget(label("A manual check only uses your allowance if a brief is delivered.", Tone::primary, 0.85));
    c->addWidget(label("\u26A1 Look for Kestrovel in your Mac\u2019s menu bar."));
    auto* extras = new QHBoxLayout;
    extras->addWidget(pushButton("Add Calendar or Contacts", [this] { m_model.showOptionalContext(); }));
    extras->addWidget(pushButton("What matters to you", [this] { m_model.openWhatMatters(); }));
    extras->addStretch(1);
    c->addLayout(extras);
    c->addWidget(pushButton(
                     m_model.checkNowLabel(), [this] { m_model.runReadyCheck(); }, m_model.checkNowEnabled()),
                 0, Qt::AlignLeft);
    // The last-check line appears only when the model has one.
    if (auto line = m_model.lastCheckLine()) c->addWidget(label(*line, Tone::secondary, 0.85));
    return w;
}

// Shows at most one dialog, in a fixed order: sign-in failure, relaunch, delivery help, optional
// context. It returns while a dialog is up or the window is hidden. Because every render calls it,
// the next pending dialog opens once the current one is answered.
void OnboardingWizardView::presentPending() {
    if (m_presented || !isVisible()) return;
    if (m_model.signInFailureShown()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8("We couldn\u2019t finish signing in."),
                                    q(m_model.signInFailureMessage()), QMessageBox::NoButton, this);
        // Plain text keeps the model's message from being read as rich text.
        box->setTextFormat(Qt::PlainText);
        auto* again = box->addButton("Try again", QMessageBox::AcceptRole);
        box->addButton("Cancel", QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        present(box, [this, box, again] {
            // The choice is read before the model is told, since dismissing changes the model and
            // rebuilds the view.
            const bool retry = box->clickedButton() == again;
            m_model.dismissSignInFailure();
            if (retry) m_model.tryAgainPressed();
        });
        return;
    }
    if (m_model.needsRelaunch()) {
        auto* box = new QMessageBox(QMessageBox::Information, "Apply your new permission.",
                                    "If you enabled Full Disk Access, relaunch to apply it. Setup will return to this "
                                    "step.",
                                    QMessageBox::NoButton, this);
        auto* check = box->addButton("Check again", QMessageBox::ActionRole);
        auto* relaunch = box->addButton("Relaunch Kestrovel", QMessageBox::AcceptRole);
        box->addButton("Cancel", QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        present(box, [this, box, check, relaunch] {
            auto* clicked = box->clickedButton();
            // Any close other than Check again or Relaunch, such as Cancel or Escape, only
            // dismisses the alert.
            m_model.dismissRelaunchAlert();
            if (clicked == check) m_model.checkPermissions();
            if (clicked == relaunch) m_model.relaunch();
        });
        return;
    }
    if (m_model.helpShown()) {
        IMessageTroubleshootingView::Config cfg;
        cfg.failure = m_model.failure();
        // Retrying mirrors the sending phase, which disables both of the checklist's buttons.
        cfg.retrying = m_model.delivery().phase == Phase::sending;
        cfg.destination = m_model.handle();
        cfg.retryLabel = "Send another test";
        cfg.skipLabel = "Finish unverified";
        auto* dialog = new QDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        // accept emits finished at once, so the answered callback below runs before helpRetry and
        // dismisses the help if it is still shown.
        cfg.onRetry = [this, dialog] {
            dialog->accept();
            m_model.helpRetry();
        };
        cfg.onSkip = [this, dialog] {
            dialog->accept();
            m_model.helpSkip();
        };
        cfg.onEdit = [this, dialog] {
            dialog->accept();
            m_model.helpEdit();
        };
        layout->addWidget(new IMessageTroubleshootingView(cfg, m_workspace));
        present(dialog, [this] {
            // The check keeps a sheet closed by one of its own buttons, which may already have
            // changed the model, from being dismissed twice.
            if (m_model.helpShown()) m_model.dismissDeliveryHelp();
        });
        return;
    }
    // Without an optionalContextSheet factory, the model's request to show the sheet is not
    // presented.
    if (m_model.optionalContextShown() && optionalContextSheet) {
        auto* dialog = new QDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        // The sheet gets a function that accepts the dialog, which runs the answered callback and
        // tells the model the sheet closed.
        layout->addWidget(optionalContextSheet([dialog] { dialog->accept(); }));
        present(dialog, [this] { m_model.dismissOptionalContext(); });
    }
}

} // namespace kestrovel

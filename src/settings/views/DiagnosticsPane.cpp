/*
 * Builds the diagnostics page once from a model and keeps it in step by re-rendering. The
 * constructor makes a scrolling column, and when the model has nothing to show it stops there and
 * leaves the page empty. Otherwise build() creates every widget and wires the buttons to model
 * actions, and render() copies the model's current state into those widgets. The model's observer
 * and a services subscription both call render(), so a change from either side repaints the whole
 * page. The widgets from build() are kept as members so render() can reach them, and render()
 * assumes build() has already run.
 */
#include "settings/views/DiagnosticsPane.h"

#include "settings/SettingsServices.h"
#include "settings/views/SettingsWidgets.h"
#include "uikit/RunDateText.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;

namespace {

// Time formatter handed to the model, so the model's lines show times in RunDateText's
// numeric-with-seconds form.
std::string formatted(double t) {
    return RunDateText::numericWithSeconds(t);
}

// Small tertiary label switched to a monospaced family, so the plist lines read as code.
QLabel* mono(std::string_view text) {
    auto* label = textLabel(text, 11, Emphasis::tertiary);
    QFont f = label->font();
    f.setFamily(QStringLiteral("DejaVu Sans Mono"));
    label->setFont(f);
    return label;
}

QLabel* heading(std::string_view text) {
    return textLabel(text, 13, Emphasis::primary, true);
}

} // namespace

// With no clock supplied, m_now falls back to wall-clock seconds since the epoch as a double; 1500
// ms gives 1.5. Tests can pass their own clock instead. The model receives the dispatch and the
// formatted helper above.
DiagnosticsPane::DiagnosticsPane(SettingsServices& services, ViewDispatch dispatch, Now now, QWidget* parent)
    : QWidget(parent), m_services(services), m_model(services, std::move(dispatch), formatted),
      m_now(now ? std::move(now) : [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }) {
    m_column = scrollingPage(this, 12, 24);
    // A model with nothing to show leaves an empty scrolling page. No widgets are built and no
    // observer or subscription is installed, so render() never runs on null widget pointers.
    if (!m_model.showsAnything()) return;
    build();
    // The observer and subscription are installed only after build(), because render()
    // dereferences every widget pointer that build() sets.
    m_model.addObserver([this] { render(); });
    m_subscription = std::make_unique<ServicesSubscription>(services, [this] { render(); });
    // The first render fills the labels before the contacts authorization is refreshed.
    render();
    m_model.refreshContactsAuthorization();
}

void DiagnosticsPane::build() {
    auto* c = m_column;
    c->addWidget(textLabel("Diagnostics", 16, Emphasis::primary, true));
    c->addWidget(textLabel("Tools for evaluating prompt behavior end-to-end against a known input set.", 0,
                           Emphasis::secondary));

    m_testMode = new QCheckBox(QStringLiteral("Test Mode"));
    m_testMode->setObjectName("testMode");
    // The guard keeps render()'s setChecked from writing the model's own value back to it, so only
    // a real user change reaches setTestMode.
    connect(m_testMode, &QCheckBox::toggled, this, [this](bool on) {
        if (on != m_model.testMode()) m_model.setTestMode(on);
    });
    c->addWidget(m_testMode);
    c->addWidget(textLabel("Replaces real Apple Mail / iMessage / Notifications / Calendar with a built-in set of fake "
                           "items. Use this to evaluate prompt behavior end-to-end. Reports in this mode are prefixed "
                           "with \xF0\x9F\xA7\xAA TEST MODE.",
                           0, Emphasis::secondary));
    c->addWidget(textLabel("Click Check now in the menu bar after enabling. Toggle off to return to real data.", 0,
                           Emphasis::tertiary));
    c->addWidget(divider());

    c->addWidget(heading("Scheduler"));
    // statusRow returns its text and icon labels through the pointers, and render() later updates
    // them through setStatus.
    c->addWidget(statusRow(true, "", yellow(), &m_statusText, &m_statusIcon));
    m_statusText->setObjectName("schedulerStatus");
    c->addWidget(textLabel(m_model.scheduleLine(), 0, Emphasis::secondary));
    c->addWidget(mono(DiagnosticsPaneModel::activePlistLine));
    c->addWidget(mono(DiagnosticsPaneModel::inactivePlistLine));
    m_fire = textLabel("", 0, Emphasis::secondary);
    m_fire->setObjectName("fire");
    m_slot = textLabel("", 0, Emphasis::tertiary);
    m_completed = textLabel("", 0, Emphasis::secondary);
    m_warning = textLabel("", 0, Emphasis::secondary);
    m_warning->setObjectName("warning");
    // These four labels start empty. render() fills them and hides the optional ones whenever the
    // model has no line for them.
    for (auto* l : {m_fire, m_slot, m_completed, m_warning})
        c->addWidget(l);
    auto* schedulerButtons = new QHBoxLayout;
    auto* retry = new QPushButton(QStringLiteral("Retry scheduler registration"));
    auto* run = new QPushButton(QStringLiteral("Run scheduler helper now"));
    connect(retry, &QPushButton::clicked, this, [this] { m_model.retryRegistration(); });
    connect(run, &QPushButton::clicked, this, [this] { m_model.runHelperNow(); });
    schedulerButtons->addWidget(retry);
    schedulerButtons->addWidget(run);
    schedulerButtons->addStretch(1);
    c->addLayout(schedulerButtons);
    c->addWidget(divider());

    c->addWidget(heading("iMessage names"));
    m_contacts = textLabel("");
    m_contacts->setObjectName("contacts");
    m_cached = textLabel("", 0, Emphasis::secondary);
    m_resolved = textLabel("", 0, Emphasis::tertiary);
    for (auto* l : {m_contacts, m_cached, m_resolved})
        c->addWidget(l);
    auto* names = new QPushButton(QStringLiteral("Refresh iMessage names"));
    names->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(names, &QPushButton::clicked, this, [this] { m_model.refreshNames(); });
    c->addWidget(names);
    c->addWidget(divider());

    c->addWidget(heading("Send test event to Sentry"));
    c->addWidget(textLabel("Captures a one-line event tagged with the build version. Use after each release to confirm "
                           "the integration end-to-end. The Reset Onboarding button below quits the app, so test "
                           "Sentry first.",
                           0, Emphasis::secondary));
    m_sendEvent = new QPushButton(QStringLiteral("Send test event to Sentry"));
    m_sendEvent->setObjectName("sendEvent");
    m_sendEvent->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The click stamps the event with m_now(), so a test clock controls the time the model
    // receives.
    connect(m_sendEvent, &QPushButton::clicked, this, [this] { m_model.sendTestEvent(m_now()); });
    c->addWidget(m_sendEvent);
    // Takes the place of a usable button: render() shows it exactly when the button is disabled.
    m_notConfigured = textLabel("Sentry not configured.", 0, Emphasis::tertiary);
    c->addWidget(m_notConfigured);

    // The reset section lives in its own widget so render() can hide the divider, heading, text
    // and button together when the model says not to show it.
    m_reset = new QWidget;
    auto* reset = new QVBoxLayout(m_reset);
    reset->setContentsMargins(0, 0, 0, 0);
    reset->addWidget(divider());
    reset->addWidget(heading("Reset onboarding"));
    reset->addWidget(
        textLabel("Clears the wizard state and quits Kestrovel. The next launch shows the first-run wizard "
                  "from the beginning. Useful for screenshot iteration; testers will not normally see "
                  "this.",
                  0, Emphasis::secondary));
    auto* resetButton = new QPushButton(QStringLiteral("Reset onboarding and quit"));
    resetButton->setStyleSheet("QPushButton { color: #d7261e; }");
    resetButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(resetButton, &QPushButton::clicked, this, [this] { m_model.resetOnboardingAndQuit(); });
    reset->addWidget(resetButton);
    c->addWidget(m_reset);

    // The toggle's leading glyph marks the collapsed state, and setFixturesExpanded swaps it for
    // the expanded one.
    m_fixturesToggle = new QPushButton(QStringLiteral("\u25B8 Fixture set"));
    m_fixturesToggle->setFlat(true);
    m_fixturesToggle->setStyleSheet("QPushButton { text-align: left; border: none; font-weight: 600; }");
    m_fixturesToggle->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    c->addWidget(m_fixturesToggle);
    m_fixtures = new QWidget;
    auto* list = new QVBoxLayout(m_fixtures);
    list->setContentsMargins(12, 0, 0, 0);
    // Lists the model's fixture groups once, at build time; render() never touches this list.
    for (const auto& group : DiagnosticsPaneModel::fixtureGroups()) {
        // Uppercased through QString so that non-ASCII letters convert too; a heading "Mail"
        // becomes "MAIL".
        auto* title =
            textLabel(QString::fromStdString(group.heading).toUpper().toStdString(), 11, Emphasis::secondary, true);
        list->addWidget(title);
        for (const auto& row : group.rows) {
            // The first line joins id and channel with a separator and appends the sender only
            // when the row has one. Middle elision keeps both ends visible in narrow widths.
            std::string first = row.id + "  \xC2\xB7  " + row.channel;
            if (row.sender) first += "  \xC2\xB7  " + *row.sender;
            auto* line = new ElidedLabel(qs(first), Qt::ElideMiddle);
            QFont small = line->font();
            small.setPointSizeF(scaledPointSize(11));
            line->setFont(small);
            setColour(line, emphasisColor(Emphasis::secondary));
            list->addWidget(line);
            auto* summary = new ElidedLabel(qs(row.summary), Qt::ElideRight);
            list->addWidget(summary);
            list->addWidget(textLabel(row.expectedBehavior, 10, Emphasis::tertiary));
            list->addSpacing(6);
        }
    }
    // The list starts collapsed, and the toggle connected below flips it.
    m_fixtures->setVisible(false);
    c->addWidget(m_fixtures);
    connect(m_fixturesToggle, &QPushButton::clicked, this, [this] { setFixturesExpanded(!m_fixtures->isVisible()); });
    c->addStretch(1);
}

// Returns early when the page was never built, so callers may use it on an empty pane.
void DiagnosticsPane::setFixturesExpanded(bool expanded) {
    if (!m_fixtures) return;
    m_fixtures->setVisible(expanded);
    m_fixturesToggle->setText(expanded ? QStringLiteral("\u25BE Fixture set") : QStringLiteral("\u25B8 Fixture set"));
}

// Rewrites every dynamic widget from the model on each call, so it can run any number of times
// without building up state.
void DiagnosticsPane::render() {
    m_testMode->setChecked(m_model.testMode());
    // A healthy scheduler shows the ok mark. Otherwise both the icon and the text use yellow.
    setStatus(m_statusIcon, m_statusText, m_model.schedulerHealthy(), m_model.schedulerStatusText(), yellow());
    m_fire->setText(qs(m_model.lastFireLine()));
    // The fire line stays dimmed to tertiary until the model has a recorded fire.
    setColour(m_fire, emphasisColor(m_model.hasFire() ? Emphasis::secondary : Emphasis::tertiary));
    const auto slot = m_model.selectedSlotLine();
    // An optional line is hidden when the model returns none, and its text is cleared at the same
    // time.
    m_slot->setVisible(slot.has_value());
    m_slot->setText(qs(slot.value_or("")));
    const auto completed = m_model.lastCompletedSlotLine();
    m_completed->setVisible(completed.has_value());
    m_completed->setText(qs(completed.value_or("")));
    const auto warning = m_model.warningLine();
    m_warning->setVisible(warning.has_value());
    m_warning->setText(qs(warning.value_or("")));
    m_contacts->setText(qs(m_model.contactsAccessLine()));
    // The contacts line turns yellow while access is not authorized.
    setColour(m_contacts, m_model.contactsAuthorized() ? emphasisColor(Emphasis::secondary) : yellow());
    m_cached->setText(qs(m_model.cachedNamesLine()));
    const auto resolved = m_model.lastResolvedLine();
    m_resolved->setVisible(resolved.has_value());
    m_resolved->setText(qs(resolved.value_or("")));
    // The same model flag enables the send button and hides the not-configured note, so exactly
    // one of the two is active.
    m_sendEvent->setEnabled(m_model.canSendTestEvent());
    m_notConfigured->setVisible(!m_model.canSendTestEvent());
    m_reset->setVisible(m_model.showsResetOnboarding());
}

} // namespace kestrovel

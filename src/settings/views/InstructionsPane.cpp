/*
 * Lays out the two instruction editors, each with a placeholder and a counter, and pushes every
 * keystroke into the model, which stores the text and may cap its length. fieldBlock builds one
 * editor block and wires its textChanged signal to edited(). edited() saves the text, shows any
 * truncation back in the editor, and calls render() to update the placeholders, counters and
 * last-updated line. Every setPlainText call made by the pane itself is wrapped in m_rendering, so
 * it does not loop back through edited(). The example buttons go through pickExample, which stages
 * an example in the model and applies it only after the user confirms.
 */
#include "settings/views/InstructionsPane.h"

#include "foundation/AppConfig.h"
#include "settings/SettingsServices.h"
#include "settings/views/ConfirmationDialog.h"
#include "settings/views/SettingsWidgets.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace kestrovel {

using namespace ui;
using Field = InstructionsPaneModel::Field;

// The default clock is wall-clock seconds since the epoch. render() passes it to the model to
// phrase the last-updated line.
InstructionsPane::InstructionsPane(SettingsServices& services, Now now, QWidget* parent)
    : QWidget(parent), m_model(services.config()),
      m_now(now ? std::move(now) : [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }) {
    auto* column = scrollingPage(this, 24, 24);
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(textLabel("What matters to you?", 16, Emphasis::primary, true));
    header->addWidget(
        textLabel("These preferences guide your brief. They don\xE2\x80\x99t guarantee every item will be "
                  "caught or excluded.",
                  12, Emphasis::secondary));
    column->addLayout(header);
    // Both blocks must exist before render() runs, because render() touches both sets of widgets.
    column->addWidget(fieldBlock("Bring these to my attention", Field::alert, m_alert));
    column->addWidget(fieldBlock("Usually leave these out", Field::dontAlert, m_dontAlert));
    column->addWidget(textLabel("Saved automatically \xC2\xB7 next check", 11, Emphasis::tertiary));
    // Created before the closing render() call, which sets its text and visibility.
    m_lastUpdated = textLabel("", 11, Emphasis::tertiary);
    m_lastUpdated->setObjectName("lastUpdated");
    column->addWidget(m_lastUpdated);

    auto* templates = new QVBoxLayout;
    templates->setSpacing(8);
    auto* label = textLabel("SUGGESTED TEMPLATES", 11, Emphasis::secondary);
    QFont f = label->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    label->setFont(f);
    templates->addWidget(label);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* work = new QPushButton(QStringLiteral("Work example"));
    auto* family = new QPushButton(QStringLiteral("Family example"));
    buttons->addWidget(work);
    buttons->addWidget(family);
    buttons->addStretch(1);
    templates->addLayout(buttons);
    column->addLayout(templates);
    column->addStretch(1);
    connect(work, &QPushButton::clicked, this, [this] { pickExample(InstructionsPaneModel::workExample); });
    connect(family, &QPushButton::clicked, this, [this] { pickExample(InstructionsPaneModel::familyExample); });

    render();
}

QWidget* InstructionsPane::fieldBlock(const char* title, Field field, FieldWidgets& out) {
    auto* block = new QWidget;
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(textLabel(title, 13, Emphasis::primary, true));

    // The editor and the placeholder share one grid cell, so the placeholder sits over the empty
    // editor like hint text.
    auto* area = new QWidget;
    auto* stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);
    out.editor = new QPlainTextEdit;
    out.editor->setObjectName(field == Field::alert ? "alert" : "dontAlert");
    QFont f = out.editor->font();
    f.setPointSizeF(scaledPointSize(12));
    out.editor->setFont(f);
    out.editor->setMinimumHeight(100);
    out.editor->setStyleSheet("QPlainTextEdit { background: rgba(0,0,0,0.04); border: 1px solid rgba(0,0,0,0.08); "
                              "border-radius: 6px; padding: 4px; }");
    out.placeholder = textLabel(InstructionsPaneModel::placeholder(field), 12, Emphasis::tertiary);
    // Clicks pass through the placeholder to the editor beneath it.
    out.placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    out.placeholder->setContentsMargins(8, 8, 8, 8);
    out.placeholder->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    stack->addWidget(out.editor, 0, 0);
    stack->addWidget(out.placeholder, 0, 0, Qt::AlignTop);
    // Raised so it draws above the editor, which was added to the cell first.
    out.placeholder->raise();
    layout->addWidget(area);

    out.counter = textLabel("", 11, Emphasis::tertiary);
    out.counter->setObjectName(field == Field::alert ? "alertCounter" : "dontAlertCounter");
    out.counter->setAlignment(Qt::AlignRight);
    QFont mono = out.counter->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
    out.counter->setFont(mono);
    layout->addWidget(out.counter);

    // The text is loaded before textChanged is connected, so the initial text is not saved back or
    // rendered while the other block's widgets and m_lastUpdated may still be null.
    out.editor->setPlainText(QString::fromStdString(m_model.text(field)));
    connect(out.editor, &QPlainTextEdit::textChanged, this, [this, field] { edited(field); });
    return block;
}

QPlainTextEdit* InstructionsPane::editor(Field field) const {
    return field == Field::alert ? m_alert.editor : m_dontAlert.editor;
}

void InstructionsPane::edited(Field field) {
    // Skips the textChanged signal that this pane's own setPlainText calls fire.
    if (m_rendering) return;
    auto* editor = this->editor(field);
    const std::string typed = editor->toPlainText().toStdString();
    m_model.edit(field, typed);
    const std::string& stored = m_model.text(field);
    if (stored != typed) {
        // The cap cut the text: the editor shows what was kept.
        m_rendering = true;
        // The guard stops this replacement from re-entering edited() and storing the text a second
        // time.
        editor->setPlainText(QString::fromStdString(stored));
        // The cursor moves to the end so typing continues after the kept text instead of jumping
        // to the start.
        editor->moveCursor(QTextCursor::End);
        m_rendering = false;
    }
    render();
}

void InstructionsPane::pickExample(const char* example) {
    // Stages the example in the model before asking. The callback then either applies or cancels
    // it, so exactly one of the two follows each call.
    m_model.pickExample(example);
    askConfirmation(
        this,
        {InstructionsPaneModel::confirmationTitle, InstructionsPaneModel::confirmationMessage, "Use example", false},
        [this](bool confirmed) {
            if (confirmed) {
                m_model.applyPendingExample();
                m_rendering = true;
                // Only the alert editor is refreshed from the model here. The guard stops edited()
                // from storing the same text again.
                m_alert.editor->setPlainText(QString::fromStdString(m_model.text(Field::alert)));
                m_rendering = false;
            } else {
                m_model.cancelPendingExample();
            }
            // Runs on both answers, so counters and placeholders match the model either way.
            render();
        });
}

void InstructionsPane::render() {
    for (auto* f : {&m_alert, &m_dontAlert}) {
        // The field is recovered from which member the pointer addresses.
        const Field field = f == &m_alert ? Field::alert : Field::dontAlert;
        // The placeholder shows only while the stored text is empty.
        f->placeholder->setVisible(m_model.text(field).empty());
        f->counter->setText(qs(m_model.counterText(field)));
        // The counter turns red once the model reports the field at its limit.
        setColour(f->counter, m_model.counterAtLimit(field) ? red() : emphasisColor(Emphasis::tertiary));
    }
    // The line is hidden when the model has no last-updated text for the current time.
    const auto updated = m_model.lastUpdatedText(m_now());
    m_lastUpdated->setVisible(updated.has_value());
    m_lastUpdated->setText(qs(updated.value_or("")));
}

} // namespace kestrovel

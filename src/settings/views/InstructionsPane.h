/*
 * Declares the instruction pane. The pane owns its model and a clock used to phrase the
 * last-updated time, and gives each field an editor, an overlaid placeholder and a counter, all
 * built by fieldBlock.
 */
#pragma once

#include "settings/InstructionsPaneModel.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;

namespace kestrovel {

class SettingsServices;

// "What matters": the two instruction texts, stored at every edit.
class InstructionsPane final : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<double()>;
    InstructionsPane(SettingsServices& services, Now now = {}, QWidget* parent = nullptr);

    InstructionsPaneModel& model() { return m_model; }
    QPlainTextEdit* editor(InstructionsPaneModel::Field field) const;
    // Asks before replacing the first text with an example.
    void pickExample(const char* example);

private:
    // Widgets for one field, filled in by fieldBlock; all three stay null until that call.
    struct FieldWidgets {
        QPlainTextEdit* editor = nullptr;
        QLabel* placeholder = nullptr;
        QLabel* counter = nullptr;
    };
    QWidget* fieldBlock(const char* title, InstructionsPaneModel::Field field, FieldWidgets& out);
    void edited(InstructionsPaneModel::Field field);
    void render();

    InstructionsPaneModel m_model;
    Now m_now;
    FieldWidgets m_alert;
    FieldWidgets m_dontAlert;
    QLabel* m_lastUpdated = nullptr;
    // True while the pane itself sets editor text, so edited() ignores the textChanged signal that
    // results.
    bool m_rendering = false;
};

} // namespace kestrovel

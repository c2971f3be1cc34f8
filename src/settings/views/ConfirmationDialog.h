#pragma once

// The question a settings pane asks before an action: a title that always
// shows, a message, the action's button and "Cancel". It is shown without a
// nested event loop, so the pane stays live behind it; the answer arrives
// once, when the dialog closes (any way other than the action is a cancel).

#include <QMessageBox>

#include <functional>
#include <string_view>

namespace kestrovel::ui {

struct Confirmation {
    std::string_view title;
    std::string_view message;
    std::string_view actionLabel;
    // Drawn and placed as a destructive action.
    bool destructive = false;
};

// The dialog deletes itself after answering. `answered(true)` for the action.
QMessageBox* askConfirmation(QWidget* parent, const Confirmation& question, std::function<void(bool)> answered);

// The dialog a pane is showing, if any.
QMessageBox* shownConfirmation(QWidget* parent);
// The dialog's button with this title.
QAbstractButton* confirmationButton(QMessageBox* box, const QString& text);

} // namespace kestrovel::ui

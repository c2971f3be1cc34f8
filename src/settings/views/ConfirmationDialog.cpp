/*
 * Builds the settings panes' confirmation dialogs, and lets code find an open one and press its
 * buttons by title. askConfirmation tags each dialog with the object name that shownConfirmation
 * searches for; confirmationButton then looks up a button by its exact text.
 */
#include "settings/views/ConfirmationDialog.h"

#include "settings/views/SettingsWidgets.h"

#include <QAbstractButton>
#include <QPushButton>

namespace kestrovel::ui {

QMessageBox* askConfirmation(QWidget* parent, const Confirmation& question, std::function<void(bool)> answered) {
    auto* box = new QMessageBox(parent);
    // The box frees itself once closed, so the returned pointer must not be used after the answer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("confirmation"));
    box->setIcon(question.destructive ? QMessageBox::Warning : QMessageBox::Question);
    box->setWindowTitle(qs(question.title));
    box->setText(qs(question.title));
    box->setInformativeText(qs(question.message));
    box->setTextFormat(Qt::PlainText);
    auto* action = box->addButton(qs(question.actionLabel),
                                  question.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    if (question.destructive) action->setStyleSheet(QStringLiteral("QPushButton { color: #d7261e; }"));
    auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return never confirms a destructive action by accident.
    box->setDefaultButton(question.destructive ? cancel : static_cast<QPushButton*>(action));
    box->setEscapeButton(cancel);
    // finished fires for every way of closing. Escape or closing the window therefore gives
    // answered(false), because the clicked button is not the action.
    QObject::connect(box, &QMessageBox::finished, box, [box, action, answered = std::move(answered)] {
        if (answered) answered(box->clickedButton() == action);
    });
    // open shows the box window-modal and returns at once, with no nested event loop.
    box->open();
    return box;
}

QMessageBox* shownConfirmation(QWidget* parent) {
    for (auto* box : parent->findChildren<QMessageBox*>(QStringLiteral("confirmation")))
        if (box->isVisible()) return box;
    return nullptr;
}

QAbstractButton* confirmationButton(QMessageBox* box, const QString& text) {
    if (!box) return nullptr;
    for (auto* button : box->buttons())
        if (button->text() == text) return button;
    return nullptr;
}

} // namespace kestrovel::ui

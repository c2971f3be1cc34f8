#pragma once

#include "settings/ChannelDetailSheetModel.h"

#include <QDialog>

#include <memory>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kestrovel {

// One local source: whether it can be read, when a run last read it, and the
// controls that lead to the access it needs.
class ChannelDetailSheet final : public QDialog {
    Q_OBJECT
public:
    ChannelDetailSheet(const ChannelDescriptor& descriptor, SettingsServices& services, ViewDispatch dispatch,
                       std::unique_ptr<ChannelDetailSheetModel> model = nullptr, QWidget* parent = nullptr);
    ~ChannelDetailSheet() override;

    ChannelDetailSheetModel& model() { return *m_model; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void askRelaunch();
    void revealError();
    void fitHeight();
    void keepOnScreen();

    std::unique_ptr<ChannelDetailSheetModel> m_model;
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_footer = nullptr;
    QLabel* m_permission = nullptr;
    QLabel* m_lastRead = nullptr;
    QWidget* m_mailHint = nullptr;
    QLabel* m_automation = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_checkAgain = nullptr;
};

} // namespace kestrovel

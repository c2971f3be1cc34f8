#pragma once

#include "settings/ChannelDetailSheetModel.h"

#include <QDialog>

#include <memory>

class QLabel;
class QPushButton;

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

private:
    void render();
    void askRelaunch();

    std::unique_ptr<ChannelDetailSheetModel> m_model;
    QLabel* m_permission = nullptr;
    QLabel* m_lastRead = nullptr;
    QWidget* m_mailHint = nullptr;
    QLabel* m_automation = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_checkAgain = nullptr;
};

} // namespace kestrovel

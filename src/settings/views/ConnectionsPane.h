#pragma once

#include "settings/ConnectionsPaneModel.h"
#include "settings/ViewDispatch.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrovel {

class SettingsServices;
class ChannelDetailSheet;

// The sources read on this machine with a status word each, the delivery
// destination, and the optional Calendar and Contacts sheet.
class ConnectionsPane final : public QWidget {
    Q_OBJECT
public:
    // Shows the optional-context sheet and calls `closed` when it goes away.
    using OptionalContextPresenter = std::function<void(QWidget* parent, std::function<void()> closed)>;

    ConnectionsPane(SettingsServices& services, ViewDispatch dispatch,
                    std::unique_ptr<ConnectionsPaneModel> model = nullptr,
                    OptionalContextPresenter optionalContext = {}, QWidget* parent = nullptr);
    ~ConnectionsPane() override;

    ConnectionsPaneModel& model() { return *m_model; }
    // The sheet currently shown, if any.
    ChannelDetailSheet* detailSheet() const { return m_sheet; }
    void openDetail(const ChannelDescriptor& channel);

private:
    void render();

    SettingsServices& m_services;
    ViewDispatch m_dispatch;
    std::unique_ptr<ConnectionsPaneModel> m_model;
    OptionalContextPresenter m_optionalContext;
    std::vector<QLabel*> m_statusWords;
    QLineEdit* m_destination = nullptr;
    QLabel* m_invalid = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_test = nullptr;
    QWidget* m_unverified = nullptr;
    ChannelDetailSheet* m_sheet = nullptr;
};

} // namespace kestrovel

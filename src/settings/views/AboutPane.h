#pragma once

#include <QWidget>

namespace kestrovel {

class SettingsServices;
class SoftwareUpdaterController;

// What the product is, which build runs, its links and the update check.
// The updates row reads the update holder when the pane is made: the
// process's own unless another is given.
class AboutPane final : public QWidget {
    Q_OBJECT
public:
    explicit AboutPane(SettingsServices& services, QWidget* parent = nullptr);
    AboutPane(SettingsServices& services, SoftwareUpdaterController& updater, QWidget* parent = nullptr);
};

} // namespace kestrovel

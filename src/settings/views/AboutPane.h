#pragma once

#include <QWidget>

namespace kestrovel {

class SettingsServices;

// What the product is, which build runs, its links and the update check.
class AboutPane final : public QWidget {
    Q_OBJECT
public:
    explicit AboutPane(SettingsServices& services, QWidget* parent = nullptr);
};

} // namespace kestrovel

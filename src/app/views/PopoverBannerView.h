#pragma once

// One banner of the popover: access denied, paused by the service, or test
// mode. Service texts wrap onto as many lines as they need.

#include <QFrame>

#include <string>

namespace kestrovel {

class PopoverBannerView : public QFrame {
    Q_OBJECT
public:
    enum class Kind { accessDenied, killSwitchPaused, testMode };
    PopoverBannerView(Kind kind, const std::string& text, QWidget* parent = nullptr);

    Kind kind() const { return m_kind; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind m_kind;
};

} // namespace kestrovel

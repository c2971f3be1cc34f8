#pragma once

// The desktop's double-click interval for the sign-out press guard.

#include "uikit/SignOut.h"

#include <QGuiApplication>
#include <QStyleHints>

namespace kestrovel::SignOut {

inline DoubleClickTiming platformDoubleClickTiming() {
    DoubleClickTiming timing;
    timing.doubleClickInterval = [] {
        return std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    };
    return timing;
}

} // namespace kestrovel::SignOut

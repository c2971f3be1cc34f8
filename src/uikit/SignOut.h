#pragma once

// What every window that offers Sign out shares: the words it shows while a
// sign-out runs, and what a press of the sign-in button that takes Sign
// out's place is taken for.

#include <chrono>
#include <functional>
#include <optional>

namespace kestrovel::SignOut {

// From the press of Sign out until it ends, in the popover, Settings →
// Account and the wizard alike.
inline constexpr const char* headline = "Signing out\u2026";
inline constexpr const char* detail = "Kestrovel is ending your session. Nothing is read or sent meanwhile.";

// Qt's own default; the views pass the desktop's setting.
inline constexpr std::chrono::milliseconds defaultDoubleClickInterval{400};

struct DoubleClickTiming {
    // Monotonic: a wall clock set back would refuse every sign-in for as long.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Asked at each press: the setting may change while a window is open.
    std::function<std::chrono::milliseconds()> doubleClickInterval = [] { return defaultDoubleClickInterval; };
};

// A sign-out that ends at once puts a sign-in button where Sign out was, and
// the second press of a double click on Sign out lands on it. A sign-in
// press that comes within the double-click interval of a Sign out press is
// taken for that second press: a double click on Sign out signs out and
// nothing more. A press after the interval signs in. "Cancel sign-in" is
// such a press too: the alert it opens puts "Try again" near the pointer.
class PressGuard {
public:
    PressGuard() = default;
    explicit PressGuard(DoubleClickTiming timing) : m_timing(std::move(timing)) {}

    void signOutPressed() { m_endingPressAt = m_timing.now(); }
    void cancelSignInPressed() { m_endingPressAt = m_timing.now(); }
    bool admitsSignIn() const {
        return !m_endingPressAt || m_timing.now() - *m_endingPressAt >= m_timing.doubleClickInterval();
    }

private:
    DoubleClickTiming m_timing;
    // The last press that ended a session or a sign-in.
    std::optional<std::chrono::steady_clock::time_point> m_endingPressAt;
};

} // namespace kestrovel::SignOut

#pragma once

// Which screen the "activity" window shows for the container's route, and
// what the sign-in and delivery-help screens say and allow.

#include "foundation/store/HeartbeatRun.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

// The container's companion route as the window reads it.
struct ActivityRoute {
    enum class Kind { deliveryHelp, runDetail, signIn, runHistory };
    Kind kind;
    std::string runID;               // deliveryHelp
    std::optional<HeartbeatRun> run; // runDetail

    static ActivityRoute signIn() { return {Kind::signIn, {}, std::nullopt}; }
    static ActivityRoute runHistory() { return {Kind::runHistory, {}, std::nullopt}; }
    static ActivityRoute deliveryHelp(std::string id) { return {Kind::deliveryHelp, std::move(id), std::nullopt}; }
    static ActivityRoute runDetail(HeartbeatRun run) { return {Kind::runDetail, run.id, std::move(run)}; }
};

enum class ActivityScreen { closeHint, signIn, deliveryHelp, runHistory, runDetail };

struct SignInScreenModel {
    static constexpr const char* title = "Reconnect your account.";
    static constexpr const char* note = "Your permissions and delivery destination are already saved.";
    static constexpr const char* continueNote = "Continue in your browser";
    bool showsContinueNote = false;
    std::optional<std::string> errorText;
    std::string primaryTitle;
    bool primaryEnabled = true;

    bool operator==(const SignInScreenModel&) const = default;

    static SignInScreenModel make(bool signingIn, const std::optional<std::string>& authErrorMessage);
};

struct DeliveryHelpModel {
    static constexpr const char* unconfirmedTitle = "We couldn't confirm your brief was sent";
    static constexpr const char* unconfirmedNote =
        "Check Messages before resending — a resend could deliver a second brief.";
    static constexpr const char* pausedNote = "Resume Kestrovel before resending.";
    static constexpr const char* retryLabel = "Resend brief";
    static constexpr const char* skipLabel = "Done";

    // True: the unconfirmed-delivery form; false: the troubleshooting form.
    bool unconfirmed = false;
    bool resendEnabled = true; // "Resend anyway" in the unconfirmed form
    bool retrying = false;     // the troubleshooting form's retrying flag
    bool showsPausedNote = false;
    std::optional<std::string> errorText;

    bool operator==(const DeliveryHelpModel&) const = default;

    static DeliveryHelpModel make(const std::string& runID, const std::vector<HeartbeatRun>& recentRuns, bool resending,
                                  bool isPaused, const std::optional<std::string>& resendError);
};

namespace ActivityWindowModel {

inline constexpr const char* closeHintText = "You can close this window.";
inline constexpr const char* historyTitle = "Recent activity";

ActivityScreen screenFor(const std::optional<ActivityRoute>& route);

// Closes the window when the route changes to absent; the value at first
// appearance never closes it.
class RouteWatcher {
public:
    explicit RouteWatcher(bool routePresent) : m_present(routePresent) {}
    // True when the window must close now.
    bool update(bool routePresent) {
        const bool close = m_present && !routePresent;
        m_present = routePresent;
        return close;
    }

private:
    bool m_present;
};

} // namespace ActivityWindowModel

} // namespace kestrovel

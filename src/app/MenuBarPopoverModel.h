#pragma once

// What the menu-bar popover shows, child by child, for one reading of the
// container's published values. The popover widget draws exactly this; every
// decision about presence, wording and enablement is made here.

#include "app/ChannelNaming.h"
#include "app/PopoverBanners.h"
#include "app/PopoverState.h"
#include "app/RecentReportsListModel.h"
#include "foundation/store/HeartbeatRun.h"
#include "server/KillSwitchState.h"

#include <QLocale>

#include <optional>
#include <string>
#include <vector>

namespace kestrovel {

// The published values the popover reads, by their container names.
struct MenuBarPopoverInputs {
    bool isSignedIn = false;
    bool keyringLocked = false;
    bool restoringSession = false;
    bool signingOut = false;
    ServerAccessState accessState = ServerAccessState::allowed();
    std::optional<KillSwitchState> killSwitch;
    bool isHeartbeatInFlight = false;
    bool helperInFlight = false;
    bool iMessageDeliveryUnverified = false;
    bool imessageDeliveryConsentAccepted = true;
    long long manualPullsRemaining = 2;
    std::vector<HeartbeatRun> recentRuns; // newest first
    bool isPaused = false;
    bool testMode = false;
    std::optional<std::string> schedulerStatusWarning;
    double nextScanAt = 0;
    std::optional<std::string> manualCheckRefusalMessage;
    // The coverage refresh finished and found every local source connected.
    bool sourceCoverageCheck = false;
};

enum class PopoverAction {
    openMessages,
    resendAnyway,
    resume,
    checkNow,
    resolveDelivery,
    verifyDelivery,
    signIn,
    unlockKeyring,
    fixAccess, // opens Connections
};

struct PopoverControl {
    PopoverAction action;
    std::string title;
    bool enabled = true;
    bool linkStyle = false;
    bool fillsWidth = false;
    bool operator==(const PopoverControl&) const = default;
};

struct MenuBarPopoverModel {
    PopoverState state = PopoverState::firstCheck;
    std::optional<PopoverBanner> banner;
    std::string headline;
    std::string detail;     // empty: no detail line
    int detailMaxLines = 0; // 0: unlimited
    bool showsProgress = false;
    std::optional<std::string> skipExplanation;
    std::optional<std::string> historyLine;
    std::optional<std::string> briefPreview; // at most 2 lines
    bool showsWasThisRight = false;
    std::optional<std::string> lastCheckLine;
    std::optional<std::string> schedulerWarning;
    std::optional<std::string> nextDailyCheck;
    struct Source {
        std::string shortName;
        bool failed = false;
        bool operator==(const Source&) const = default;
    };
    std::vector<Source> sources;
    RecentReportsListModel recentActivity;
    bool showsTestModeBanner = false;
    std::optional<PopoverControl> fixControl;
    std::vector<PopoverControl> actionRow;
    std::optional<std::string> refusalText;
    std::optional<std::string> allowanceLine;
    bool showsPausedText = false; // instead of the "Pause" button

    static constexpr int recentActivityLimit = 3;

    bool operator==(const MenuBarPopoverModel&) const = default;

    static MenuBarPopoverModel make(const MenuBarPopoverInputs& in, const ChannelNaming& naming,
                                    const QLocale& locale = QLocale());

    static PopoverState stateFor(const MenuBarPopoverInputs& in);
    static std::vector<PopoverControl> actionRowFor(PopoverState state);
};

} // namespace kestrovel

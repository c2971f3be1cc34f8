#pragma once

// One running application per user. A launch either becomes the running
// instance, listening on the single-instance channel, or hands its request
// (a sign-in callback URL, or "show") to the instance that runs and ends.

#include "auth/SignInCallbackChannel.h"
#include "onboarding/SystemSettings.h"
#include "sources/MessagesSender.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrovel {

class AppInstance {
public:
    static constexpr const char* showRequest = "show";

    struct Claim {
        // Set: this launch handed its request over (0) or could not (1) and
        // ends with this status. Absent: this launch is the running instance.
        std::optional<int> exitStatus;
        // The instance runs without a channel, for this reason.
        std::optional<std::string> channelError;
    };

    // How long a launch keeps asking an instance that holds the channel but
    // does not answer (it is starting, or stuck): longer than a relaunch's
    // opener may run.
    static constexpr double defaultWaitSeconds = 30;
    // How long a launch waits for an instance that answered "wait": it is
    // ending, after a quit or a relaunch's opener. Its quit may wait for a
    // brief handed to Messages as long as the send may take and the script's
    // kill grace; the margin covers the opener before it and the run's record
    // and the rest of the teardown after it.
    static constexpr double endingMarginSeconds = 30;
    static constexpr double defaultEndingWaitSeconds =
        MessagesSender::liveProductionTimeout + MessagesSender::killGraceSeconds + endingMarginSeconds;

    struct Waits {
        double unanswered;
        double ending;
    };

    AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler);
    AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler, Waits waits);
    ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // `message`: the URL this launch was given, or "show". While another
    // instance holds the channel but answers "wait" (it is quitting or
    // relaunching) or not at all (it is starting, or has all but gone), the
    // launch asks again until it is heard or can take the channel itself; it
    // never runs beside another. It gives up (status 1, logged with the
    // reason) after `ending` once the other said it is ending, else after
    // `unanswered`.
    Claim claim(const std::string& message);
    // What a relaunch does with the channel while the opener runs: the
    // channel stays, and tells new launches to wait.
    InstanceHandover handover();
    // Stops listening; the next launch becomes the running instance.
    void close();

private:
    std::unique_ptr<SignInCallbackChannel> listen();

    std::filesystem::path m_path;
    SignInCallbackChannel::Handler m_handler;
    Waits m_waits;
    std::unique_ptr<SignInCallbackChannel> m_channel;
};

} // namespace kestrovel

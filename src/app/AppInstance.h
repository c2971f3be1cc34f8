#pragma once

// One running application per user. A launch either becomes the running
// instance, listening on the single-instance channel, or hands its request
// (a sign-in callback URL, or "show") to the instance that runs and ends.

#include "auth/SignInCallbackChannel.h"
#include "onboarding/SystemSettings.h"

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
    // does not take its request: longer than a relaunch's opener may run.
    static constexpr double defaultWaitSeconds = 30;

    AppInstance(std::filesystem::path channelPath, SignInCallbackChannel::Handler handler,
                double waitSeconds = defaultWaitSeconds);
    ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // `message`: the URL this launch was given, or "show". While another
    // instance holds the channel but answers "wait" (it is relaunching) or
    // not at all (it is starting or ending), the launch asks again until it
    // is heard or can take the channel itself; it never runs beside another.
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
    double m_waitSeconds;
    std::unique_ptr<SignInCallbackChannel> m_channel;
};

} // namespace kestrovel
